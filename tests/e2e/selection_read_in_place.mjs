// With a snippet that uses the selection, each dictation reads what is
// selected in the focused field from the field itself, through the
// accessibility helper: no copy chord reaches the application, whether
// something is selected or not.
//  - the GTK entry fixture: a dictation with nothing selected is pasted as
//    said; with its text selected, the snippet's trigger pastes the snippet
//    around that text;
//  - the same in an input of a page in Debian's Chromium.
//   node selection_read_in_place.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { EntryFixture, run, runWithin, startChromium, stopProcess } from './lib/desktop.mjs';
import { FakeService } from './lib/fakes.mjs';
import { Checks, Program, dictateThroughPage, freshHome, sleep, until } from './lib/program.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node selection_read_in_place.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

// The page tells the test its field's value and every key and copy it sees.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Notes</title></head>
<body>
  <input id="field" autofocus>
  <script>
    const field = document.getElementById('field');
    const tell = (what, body) => fetch(what, { method: 'POST', body });
    field.addEventListener('input', () => tell('/value', field.value));
    field.addEventListener('focus', () => tell('/focused', ''));
    document.addEventListener('keydown', (e) => tell('/key', (e.ctrlKey ? 'ctrl+' : '') + e.key));
    document.addEventListener('copy', () => tell('/copy', ''));
    field.focus();
    if (document.activeElement === field) tell('/focused', '');
  </script>
</body></html>`;

const checks = new Checks();
let transcript = '';
const relay = await FakeService.start();
relay.on('/transcribe', () => ({ json: { transcript } }));
const site = await FakeService.start();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
for (const route of ['/value', '/focused', '/key', '/copy']) site.on(route, { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await freshHome();
const browserProfile = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-chromium-'));
let program = null;
let fixture = null;
let browser = null;

/** One dictation into whatever has the focus; the microphone hears the private server's silence. */
async function dictate(said) {
  transcript = said;
  await program.switchTo(program.mainHandle);
  await dictateThroughPage(program, relay, () => sleep(300));
}

const keysIn = (lines) => lines.filter((line) => line.startsWith('key ') && !/(Control|Shift|Alt|Meta|Super)_[LR]$/.test(line));
const fieldValue = () => site.requestsTo('/value').at(-1)?.body.toString();
/** The keys the page saw from request `from` on, less the lone Control. */
const pageKeys = (from) => site.requestsTo('/key').slice(from).map((r) => r.body.toString()).filter((k) => !k.endsWith('Control'));
const newestDictation = () =>
  run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'), 'SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1');

try {
  program = await Program.start(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await program.waitForLog('Whisper model pre-warmed');
  // The private server's null sink hands a stream that has just opened its
  // first buffer about a second later; a recording before then hears nothing.
  await sleep(1500);
  const saved = await program.invoke('save_snippet',
    { snippet: { trigger: 'quote it', expansion: '"{{selection}}" she said', is_dynamic: true } });
  if (!saved.ok) throw new Error(`save_snippet: ${saved.error}`);

  // ---- the GTK entry --------------------------------------------------------------------
  fixture = await EntryFixture.start(fixtureBinary, ['--report-keys']);
  fixture.activate();
  let from = fixture.lines.length;
  await dictate('plain words');
  const pasted = await until('the dictation in the entry', () => fixture.nameText?.includes('lain words') && fixture.nameText, 20000);
  checks.check('with nothing selected, the entry gets the dictation and no key but the paste',
    [pasted, keysIn(fixture.lines.slice(from))], [newestDictation(), ['key ctrl+v']]);

  fixture.send('select');
  await until("the entry's selection", () => run('xclip', '-o', '-selection', 'primary') === pasted, 10000);
  from = fixture.lines.length;
  await dictate('quote it');
  const quoted = `"${pasted}" she said`;
  await until('the snippet in the entry', () => fixture.nameText === quoted, 20000).catch(() => {});
  checks.check('with its text selected, the snippet is pasted around that text, and no key but the paste',
    [fixture.nameText, keysIn(fixture.lines.slice(from))], [quoted, ['key ctrl+v']]);
  await fixture.stop();
  fixture = null;

  // ---- Chromium -------------------------------------------------------------------------
  browser = startChromium(browserProfile, site.url('/'), profile.env);
  await site.waitForRequests('/focused', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  await sleep(2000);  // the helper greets the browser, which then builds its tree
  let keysFrom = site.requestsTo('/key').length;
  await dictate('plain words');
  const inPage = await until("the dictation in the page's field", () => fieldValue()?.includes('lain words') && fieldValue(), 20000);
  checks.check("with nothing selected, the page's field gets the dictation and sees no key but the paste",
    [inPage, pageKeys(keysFrom)], [newestDictation(), ['ctrl+v']]);

  run('xdotool', 'key', '--clearmodifiers', 'ctrl+a');
  await until('the select-all in the page', () => pageKeys(keysFrom).includes('ctrl+a'), 10000);
  keysFrom = site.requestsTo('/key').length;
  await dictate('quote it');
  const quotedInPage = `"${inPage}" she said`;
  await until('the snippet in the page', () => fieldValue() === quotedInPage, 20000).catch(() => {});
  checks.check("with the field's text selected, the snippet is pasted around it, and no key but the paste",
    [fieldValue(), pageKeys(keysFrom)], [quotedInPage, ['ctrl+v']]);
  checks.check('nothing was ever copied in the page', site.requestsTo('/copy').length, 0);
  if (checks.failed) console.log(`the program said:\n${program.log}`);
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
  if (browser) console.log(`the browser said:\n${browser.log.slice(-3000)}`);
} finally {
  if (fixture) await fixture.stop();
  if (browser) await stopProcess(browser);
  if (program) await program.stopAndCheck(checks);
  await relay.close();
  await site.close();
  await profile.remove();
  await fs.rm(browserProfile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
process.exitCode = checks.failed ? 1 : 0;
