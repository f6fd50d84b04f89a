// With a snippet that uses the selection, each dictation takes what is
// selected at the press, and nothing else: what the focused field tells of
// itself through the accessibility helper (no copy chord reaches the
// application), else what the application's copy chord copies; never the
// application's current selection, which a browser serves still once the
// user has cleared it.
//  - the GTK entry fixture: a dictation with nothing selected is pasted as
//    said; with its text selected, the snippet's trigger pastes the snippet
//    around that text;
//  - the same in an input of a page in Debian's Chromium; then a word of the
//    page double-clicked and the selection cleared by a click into an
//    editable box of the page: the snippet comes in its no-selection form; a
//    word double-clicked in that box: the snippet around that word;
//  - Debian's firefox-esr, started as a user starts it on a fresh profile: a
//    dictation into a text area, that line selected with the keyboard, and the
//    fix-up shortcut: the fix-up window shows that line, matched.
// (A line selected in xterm and pasted back: terminals_and_selection.)
//   node selection_read_in_place.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { greetedByHelper } from './lib/accessibility.mjs';
import { run, runWithin, startChromium, startFirefox, stopProcess } from './lib/desktop.mjs';
import { fixUp } from './lib/fixup.mjs';
import { dictateThroughPage, sleep, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node selection_read_in_place.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

// The page tells the test its fields' values, every key and copy it sees, and
// where its viewport is on the screen. Its word and its editable box stand at
// fixed places of the viewport, to be double-clicked.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Notes</title>
<style>body { margin: 0; font: 24px sans-serif; } #word { position: fixed; left: 10px; top: 10px; margin: 0; }
  #box { position: fixed; left: 10px; top: 60px; width: 600px; } #field { position: fixed; left: 10px; top: 120px; width: 600px; }</style></head>
<body>
  <p id="word">stalewords</p>
  <div id="box" contenteditable="true">the kettle is on</div>
  <input id="field" autofocus>
  <script>
    const field = document.getElementById('field');
    const box = document.getElementById('box');
    const tell = (what, body) => fetch(what, { method: 'POST', body });
    field.addEventListener('input', () => tell('/value', field.value));
    box.addEventListener('input', () => tell('/box', box.textContent));
    field.addEventListener('focus', () => tell('/focused', ''));
    document.addEventListener('keydown', (e) => tell('/key', (e.ctrlKey ? 'ctrl+' : '') + e.key));
    document.addEventListener('copy', () => tell('/copy', ''));
    document.addEventListener('selectionchange', () => tell('/selected', String(getSelection())));
    const place = () => tell('/viewport', JSON.stringify({ x: screenX + (outerWidth - innerWidth) / 2, y: screenY + outerHeight - innerHeight }));
    addEventListener('resize', place);
    place();
    field.focus();
    if (document.activeElement === field) tell('/focused', '');
  </script>
</body></html>`;

// A text area whose first line is written; the caret on the empty second.
const FIREFOX_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Letter</title></head>
<body>
  <textarea id="letter" rows="6" cols="60"></textarea>
  <script>
    const letter = document.getElementById('letter');
    letter.value = 'Dear team,\\n';
    letter.addEventListener('input', () => fetch('/letter', { method: 'POST', body: letter.value }));
    letter.focus();
    letter.setSelectionRange(letter.value.length, letter.value.length);
    fetch('/letter-focused', { method: 'POST', body: '' });
  </script>
</body></html>`;

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const site = await test.service();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/letter.html', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: FIREFOX_PAGE });
for (const route of ['/value', '/box', '/focused', '/key', '/copy', '/selected', '/viewport', '/letter', '/letter-focused'])
  site.on(route, { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await test.home();
const browserProfile = await test.folder('velmora-chromium-');
const firefoxProfile = await test.folder('velmora-firefox-');
let program = null;

/** One short dictation into whatever has the focus: 300 ms of the private server's silence. */
async function dictate(said) {
  relay.transcript = said;
  await program.switchTo(program.mainHandle);
  await dictateThroughPage(program, relay, () => sleep(300));
}

const keysIn = (lines) => lines.filter((line) => line.startsWith('key ') && !/(Control|Shift|Alt|Meta|Super)_[LR]$/.test(line));
const fieldValue = () => site.requestsTo('/value').at(-1)?.body.toString();
/** The keys the page saw from request `from` on, less the lone Control. */
const pageKeys = (from) => site.requestsTo('/key').slice(from).map((r) => r.body.toString()).filter((k) => !k.endsWith('Control'));
const last = (route) => site.requestsTo(route).at(-1)?.body.toString();
const doubleClickAt = (viewport, x, y) =>
  run('xdotool', 'mousemove', String(Math.round(viewport.x + x)), String(Math.round(viewport.y + y)),
    'click', '--repeat', '2', '--delay', '80', '1');

const newestDictation = () =>
  run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'), 'SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1');

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const saved = await program.invoke('save_snippet',
    { snippet: { trigger: 'quote it', expansion: '"{{selection}}" she said', is_dynamic: true } });
  if (!saved.ok) throw new Error(`save_snippet: ${saved.error}`);

  // ---- the GTK entry --------------------------------------------------------------------
  const fixture = await test.fixture(fixtureBinary, ['--report-keys']);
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

  // ---- Chromium -------------------------------------------------------------------------
  const browser = test.process(startChromium(browserProfile, site.url('/'), profile.env), 'the browser');
  await site.waitForRequests('/focused', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  await greetedByHelper(program, browser.pid);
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
  checks.check('nothing was ever copied from the input', site.requestsTo('/copy').length, 0);

  // A word of the page selected, then the selection cleared by a click into
  // the page's editable box, whose own text tells of no selection: the
  // browser still serves the word as its current selection.
  const viewport = JSON.parse(last('/viewport'));
  doubleClickAt(viewport, 40, 25);
  await until('the word selected in the page', () => last('/selected') === 'stalewords', 10000);
  run('xdotool', 'mousemove', String(Math.round(viewport.x + 500)), String(Math.round(viewport.y + 75)), 'click', '1');
  await until('the selection cleared', () => last('/selected') === '', 10000);
  checks.check('the browser still serves the cleared selection', run('xclip', '-o', '-selection', 'primary'), 'stalewords');
  await dictate('quote it');
  await until('the snippet in the box', () => last('/box')?.includes('she said'), 20000).catch(() => {});
  checks.check('a selection cleared before the press is not pasted: the snippet comes without it',
    [last('/box'), newestDictation()], ['the kettle is on"{{selection}}" she said', '"{{selection}}" she said']);

  // A word of the box selected: copied with the copy chord, the snippet around it replaces it.
  doubleClickAt(viewport, 70, 75);
  await until('the word selected in the box', () => last('/selected') === 'kettle', 10000);
  await dictate('quote it');
  await until('the second snippet in the box', () => last('/box')?.startsWith('the "kettle"'), 20000).catch(() => {});
  checks.check('a word selected in the editable box: the snippet around that word replaces it',
    last('/box'), 'the "kettle" she said is on"{{selection}}" she said');
  await stopProcess(browser);

  // ---- firefox-esr ----------------------------------------------------------------------
  const firefox = test.process(await startFirefox(firefoxProfile, site.url('/letter.html'), profile.env), 'firefox');
  await site.waitForRequests('/letter-focused', 1, 90000);
  const firefoxWindow = await until('the firefox window', () => searchWindows('--onlyvisible', '--pid', String(firefox.pid)).at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', firefoxWindow);
  await dictate('words for the letter');
  const letter = await until('the dictation in the letter', () => last('/letter')?.includes('ords for the letter') && last('/letter'), 20000);
  const line = letter.split('\n')[1];
  checks.check('the letter gets the dictation on its second line', [letter, line], [`Dear team,\n${newestDictation()}`, newestDictation()]);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', firefoxWindow);
  run('xdotool', 'key', '--clearmodifiers', 'Home', 'shift+End');
  await until('the line selected', () => run('xclip', '-o', '-selection', 'primary') === line, 10000);
  const overLine = await fixUp(program);
  checks.check('the fix-up over the line selected in the text area shows that line, matched',
    [overLine.matched, overLine.original], [true, line]);
});
