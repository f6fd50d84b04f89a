// Form-aware dictation in the browsers of this desktop, with the setting on:
// the transcript "asha at example dot com" lands as the address
//  - in Debian's Chromium, started as a user starts it (no accessibility
//    flag), in a page served on 127.0.0.1 whose focused field is an e-mail
//    input labelled Email;
//  - after Chromium was closed, in a GTK entry labelled Email of a program
//    whose executable is named firefox-esr (a copy of the entry fixture).
// In between, a snippet pasted into a text area of the page above a line that
// resembles it teaches auto-learn nothing.
//   node form_aware_browsers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { copyAs, greetedByHelper } from './lib/accessibility.mjs';
import { run, runWithin, startChromium } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node form_aware_browsers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const SPOKEN = 'asha at example dot com';
const ADDRESS = 'asha@example.com';
const SIGNATURE = 'Best regards, Ada';
const OLD_SIGNATURE = 'Best regards, Ann';
// The page tells the test what its fields hold and when the e-mail field has
// the focus; once the address is in, the notes take the focus, the caret on
// their empty first line.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Sign up</title></head>
<body>
  <form><label for="email">Email</label> <input type="email" id="email" autofocus>
    <label for="notes">Notes</label> <textarea id="notes" rows="4"></textarea></form>
  <script>
    const field = document.getElementById('email');
    const notes = document.getElementById('notes');
    notes.value = '\\n${OLD_SIGNATURE}';
    const tell = (what, body) => fetch(what, { method: 'POST', body });
    field.addEventListener('input', () => {
      tell('/value', field.value);
      if (field.value !== '${ADDRESS}') return;
      notes.focus();
      notes.setSelectionRange(0, 0);
    });
    notes.addEventListener('input', () => tell('/notes', notes.value));
    field.addEventListener('focus', () => tell('/focused', ''));
    field.focus();
    if (document.activeElement === field) tell('/focused', '');
  </script>
</body></html>`;

const test = new Scenario();
const { checks } = test;
const relay = await test.relay(SPOKEN);
const site = await test.service();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/value', { body: '' });
site.on('/focused', { body: '' });
site.on('/notes', { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await test.home();
const browserProfile = await test.folder('velmora-chromium-');
const clip = path.join(await test.folder('velmora-clip-'), 'clip.wav');
let program = null;

/** One dictation into whatever has the focus, with a short clip in the microphone. */
async function dictate() {
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
}

const fieldValue = () => site.requestsTo('/value').at(-1)?.body.toString();
const notesValue = () => site.requestsTo('/notes').at(-1)?.body.toString();
test.logOf('the page', () => JSON.stringify(site.requests.map((r) => [r.path, r.body.toString()])));

/** Closes the browser's window as a user does, by its close shortcut; waits until it is gone. */
async function closeBrowser(window) {
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', '--clearmodifiers', 'ctrl+shift+w');
  await until('the browser window to close', () => searchWindows('--onlyvisible', '--class', 'chromium').length === 0, 30000);
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ formAwareDictation: true }));
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);

  // ---- Chromium, as a user starts it ------------------------------------------------------
  const browser = test.process(startChromium(browserProfile, site.url('/'), profile.env), 'the browser');
  await site.waitForRequests('/focused', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  await greetedByHelper(program, browser.pid);
  await dictate();
  const inChromium = await until('the address in the page\'s field', () => fieldValue() === ADDRESS && fieldValue(), 15000)
    .catch(() => fieldValue());
  checks.check('Chromium\'s e-mail field labelled Email receives the address', inChromium, ADDRESS);
  checks.check('the program formatted it for an e-mail field', program.log.includes('form-aware: kind=email'), true);

  // ---- a snippet above a line that resembles it -------------------------------------------------
  const saved = await program.invoke('save_snippet',
    { snippet: { id: 0, trigger: 'insert my signature', expansion: SIGNATURE, is_dynamic: false, created_at: 0 } });
  checks.check('the snippet is saved', saved.ok, true);
  relay.transcript = 'insert my signature';
  const fromSnippet = program.log.length;
  await dictate();
  await until('the snippet in the notes', () => notesValue() === `${SIGNATURE}\n${OLD_SIGNATURE}`, 15000)
    .catch(() => {});
  checks.check('the notes receive the snippet above the old signature', notesValue(), `${SIGNATURE}\n${OLD_SIGNATURE}`);
  // An edit of the user's that leaves the text as it was (a letter typed and
  // taken back): without one the watcher takes no change for the user's and
  // never compares the lines.
  await until('the watcher to start', () => program.log.slice(fromSnippet).includes('[autolearn] start:'), 15000);
  run('xdotool', 'key', 'x', 'BackSpace');
  await until('the watcher to settle', () => program.log.slice(fromSnippet).includes('idle threshold reached'), 30000)
    .catch(() => checks.fail('the auto-learn watcher did not settle on the notes'));
  checks.check('the old signature was passed over, not learned from',
    [program.log.slice(fromSnippet).includes('that stood in the field before'),
      run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'), 'SELECT count(*) FROM corrections')],
    [true, '0']);

  // ---- Chromium closed; a GTK entry in a program named like Debian's Firefox ------------------
  await closeBrowser(window);
  relay.transcript = SPOKEN;
  const fromEntry = program.log.length;
  const firefoxEsr = await copyAs(fixtureBinary, 'firefox-esr');
  test.atEnd(() => firefoxEsr.remove());
  const fixture = await test.fixture(firefoxEsr.path, ['--label', '_Email']);
  fixture.activate();
  const linesBefore = fixture.lines.length;
  await dictate();
  await until('the paste into the entry', () => fixture.lines.slice(linesBefore).includes(`name=${ADDRESS}`), 15000)
    .catch(() => {});
  checks.check('a GTK entry labelled Email in firefox-esr receives the address', fixture.nameText, ADDRESS);
  checks.check('its field was found and formatted for an e-mail field',
    program.log.slice(fromEntry).includes('form-aware: kind=email'), true);
});
