// The auto-learn watcher in Debian's editors and browser, started as a user
// starts them:
//  - mousepad, where the user has typed a line and dictates a like one below
//    it: nobody edits, nothing is learned, and the next dictation is pasted as
//    spoken; then the user retypes a word of a dictation, which is learned;
//  - kwrite, whose toolkit (Qt) calls the editor's frames and status bar
//    focused beside the editor itself: the user retypes a word, which is
//    learned;
//  - LibreOffice Writer (its GTK toolkit), which exposes each paragraph as a
//    control of its own: three dictations in three paragraphs, the last two
//    of the same sentence, and the last one edited by hand; the first watcher
//    does not give up on Writer, and the edit is learned once, for the
//    dictation it changed;
//  - mousepad again: the user selects the last word of a dictation and puts
//    the clipboard's word in its place with the text's context menu, by
//    mouse alone; that paste is the user's edit, and is learned;
//  - Chromium, a page with a field that rewrites a name by itself 400 ms
//    after the text came (as an autocorrecting field does): the field's own
//    change is learned from nobody; in a plain field of the page, the user
//    retyping a word is learned;
//  - firefox-esr, the same page: the user retyping a word is learned.
// In firefox-esr the page is slow to take a paste (a busy page, as on a
// loaded machine): the user's edit begins while velmora still holds the
// pasted text on the clipboard, before the browser has fetched it.
// The fake relay answers each dictation with the transcript the step sets.
//   node autolearn_editors.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run, runWithin, startChromium, startFirefox, stopProcess, stopProcessGroup } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node autolearn_editors.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const GIVE_UP = "Auto-learn can't read text in";
const BUTTON_PLACE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), 'button_place.py');
// A user who has seen Writer before has turned its first-start tip off.
const WRITER_SETTINGS = `<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
`;

// The page tells the test each field's value and focus, and each rewrite of its own.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Messages</title></head>
<body>
  <textarea id="autocorrected" rows="3" cols="60"></textarea>
  <textarea id="plain" rows="3" cols="60"></textarea>
  <script>
    const tell = (what, body) => fetch(what, { method: 'POST', body });
    const corrected = document.getElementById('autocorrected');
    // Its own spelling of a name, a moment after the text came.
    corrected.addEventListener('input', () => setTimeout(() => {
      const fixed = corrected.value.replace(/\\bjonathan\\b/g, 'johnathan');
      if (fixed === corrected.value) return;
      corrected.value = fixed;
      tell('/rewritten', fixed);
    }, 400));
    for (const field of document.querySelectorAll('textarea')) {
      field.addEventListener('input', () => tell('/value', field.id + '=' + field.value));
      field.addEventListener('focus', () => tell('/focused', field.id));
    }
    // In firefox-esr, busy for a while when the paste comes, as a page on a
    // loaded machine is: the browser fetches the pasted text only then.
    document.addEventListener('keydown', (event) => {
      if (!navigator.userAgent.includes('Firefox') || !event.ctrlKey || event.key !== 'v') return;
      const until = performance.now() + 4000;
      while (performance.now() < until) { /* busy */ }
    });
    corrected.focus();
    if (document.activeElement === corrected) tell('/focused', corrected.id);
  </script>
</body></html>`;

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const site = await test.service();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
for (const route of ['/value', '/focused', '/rewritten']) site.on(route, { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await test.home();
const database = path.join(profile.dataDir, 'velmora.sqlite');
const browserProfile = await test.folder('velmora-chromium-');
const firefoxProfile = await test.folder('velmora-firefox-');
const clip = path.join(await test.folder('velmora-clip-'), 'clip.wav');
let program = null;

const sql = (query) => run('sqlite3', database, query);
const type = (text) => run('xdotool', 'type', '--delay', '30', text);
const key = (...keys) => run('xdotool', 'key', '--clearmodifiers', ...keys);

/**
 * An editor started as from a menu, with the test's home, in a process group
 * of its own (Writer's launcher hands over to another process); resolves once
 * its newest visible window has the focus.
 */
async function startEditor(command, args, windowClass) {
  const child = spawn(command, args, {
    env: { ...process.env, ...profile.env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  const editor = { child, log: '' };
  child.stdout.on('data', (chunk) => { editor.log += chunk; });
  child.stderr.on('data', (chunk) => { editor.log += chunk; });
  test.logOf(command, () => editor.log.slice(-2000));
  test.atEnd(() => stopEditor(editor));
  editor.window = await until(`the ${command} window`, () => searchWindows('--onlyvisible', '--class', windowClass).at(-1), 90000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', editor.window);
  return editor;
}

const stopEditor = (editor) => stopProcessGroup(editor.child);

/**
 * One dictation into the window in front, with a short clip in the
 * microphone; resolves, once its watcher has read the field at its start,
 * with where that line stands in the program's output.
 */
async function dictate(answer) {
  relay.transcript = answer;
  const from = program.log.length;
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
  const at = await until('the watcher to read the field', () => program.log.indexOf('[autolearn] start: ', from) + 1, 20000);
  return at - 1;
}

/**
 * A dictation that resolves once its own watcher has read `pasted` in the
 * field (the watchers of other paragraphs read none of it).
 */
async function dictateParagraph(answer, pasted) {
  const from = await dictate(answer);
  const read = new RegExp(`tick \\d+: captured ${pasted.length} chars`);
  await until(`the paste of "${pasted}"`, () => read.test(program.log.slice(from)), 20000);
  return from;
}

/** Waits until the program's output after `from` holds `needle` `times` times. */
const logged = (from, needle, times = 1, ms = 30000) =>
  until(`"${needle}" x${times} in the program's output`, () => program.log.slice(from).split(needle).length - 1 >= times, ms);

/** The user retypes the last `word` before the caret as `instead`, at a typist's pace. */
function retype(word, instead) {
  run('xdotool', 'key', '--clearmodifiers', '--delay', '150', ...Array(word.length).fill('BackSpace'));
  run('xdotool', 'type', '--delay', '150', instead);
}

/** What the clipboard holds now; null when nobody serves a text. */
function clipboardText() {
  try {
    return run('xclip', '-o', '-selection', 'clipboard');
  } catch {
    return null;
  }
}

/**
 * A dictation of `answer` (pasted as `pasted`) into a page that is slow to take
 * it, whose last `word` the user retypes as `instead` at once: resolves, once
 * the edit is typed, with where the dictation stands in the program's output
 * and whether velmora still held the pasted text on the clipboard after the
 * edit's first key.
 */
async function dictateAndRetypeWhileHeld(answer, pasted, word, instead) {
  relay.transcript = answer;
  const from = program.log.length;
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
  // The chord has gone out once the watcher is spawned.
  await logged(from, '[autolearn] watcher spawned', 1, 20000);
  await until('the pasted text on the clipboard', () => clipboardText() === pasted, 20000);
  run('xdotool', 'key', '--clearmodifiers', 'BackSpace');
  const started = clipboardText() === pasted;
  run('xdotool', 'key', '--clearmodifiers', '--delay', '150', ...Array(word.length - 1).fill('BackSpace'));
  run('xdotool', 'type', '--delay', '150', instead);
  return { from, started };
}

/** The whole text of the editor in front, through its own copy (once it has taken the clipboard). */
async function editorText() {
  const marker = 'not copied yet';
  // xclip stays behind to serve the marker: it must not hold our pipes.
  execFileSync('xclip', ['-selection', 'clipboard'], { input: marker, stdio: ['pipe', 'ignore', 'ignore'] });
  key('ctrl+a');
  key('ctrl+c');
  const text = await until('the editor to copy its text', () => {
    const copied = run('xclip', '-o', '-selection', 'clipboard');
    return copied !== marker && copied;
  }, 10000);
  key('ctrl+End');
  return text;
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  // Chromium shows its pages to an accessibility reader only while one is said to be at work.
  await fs.mkdir(profile.dataDir, { recursive: true });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ formAwareDictation: true }));
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);

  // ---- mousepad: a like line the user typed above the paste -------------------------------
  const mousepad = await startEditor('mousepad', [], 'mousepad');
  type('I will call you tomorrow morning.');
  key('Return');
  let from = await dictate('i will call you tomorrow evening');
  // The user's hand on the keys, a space typed and taken back: what follows
  // is judged as their edit.
  key('space', 'BackSpace');
  await logged(from, 'idle threshold reached');
  checks.check('nobody edited: no correction is stored', sql('SELECT count(*) FROM corrections'), '0');
  checks.check('the line the user typed was passed over',
    program.log.slice(from).includes('that stood in the field before'), true);
  key('Return');
  from = await dictate('can you call me this evening');
  await logged(from, 'idle threshold reached');
  checks.check('the next dictation is stored as spoken',
    sql('SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1'), 'Can you call me this evening.');
  checks.check('and pasted so', await editorText(),
    'I will call you tomorrow morning.\nI will call you tomorrow evening.\nCan you call me this evening.');
  checks.check('still no correction', sql('SELECT count(*) FROM corrections'), '0');
  key('Return');
  from = await dictate('please send it to jon');
  await logged(from, 'tick 1: captured');
  retype('jon.', 'john.');
  await logged(from, 'Auto-learned 1 correction(s)', 1, 40000);
  checks.check('the word the user retyped in mousepad is learned',
    sql("SELECT wrong || '|' || right FROM corrections WHERE source = 'auto'"), 'jon|john');

  // The user's clipboard holds a word; they select the dictation's last word
  // with the keys that only move (and select) and paste over it from the
  // text's context menu.
  execFileSync('xclip', ['-selection', 'clipboard'], { input: 'six', stdio: ['pipe', 'ignore', 'ignore'] });
  key('Return');
  from = await dictate('please meet me at the station at five');
  await logged(from, 'tick 1: captured');
  await until('the user\'s word back on the clipboard', () => clipboardText() === 'six', 20000);
  key('Left', 'ctrl+shift+Left');
  run('xdotool', 'mousemove', '--window', mousepad.window, '200', '120', 'click', '3');
  const paste = run('/usr/bin/python3', BUTTON_PLACE, 'mousepad', 'Paste', '20').split(' ');
  run('xdotool', 'mousemove', paste[0], paste[1], 'click', '1');
  await logged(from, 'Auto-learned 1 correction(s)', 1, 40000);
  checks.check("a word pasted from mousepad's context menu is learned",
    sql(`SELECT wrong || '|' || right FROM corrections WHERE source = 'auto' ORDER BY id DESC LIMIT 1`), 'five|six');
  await stopEditor(mousepad);

  // ---- kwrite (Qt), which calls focused the editor's frames and status bar too ----------------
  const learnedInKwrite = Number(sql("SELECT count(*) FROM corrections WHERE source = 'auto'"));
  const kwrite = await startEditor('kwrite', [path.join(profile.env.HOME, 'notes.txt')], 'kwrite');
  from = await dictateParagraph('please ring me back at noon', 'Please ring me back at noon.');
  retype('noon.', 'nine.');
  await logged(from, 'Auto-learned 1 correction(s)', 1, 40000);
  checks.check('the word the user retyped in kwrite is learned',
    [Number(sql("SELECT count(*) FROM corrections WHERE source = 'auto'")) - learnedInKwrite,
      sql(`SELECT wrong || '|' || right FROM corrections WHERE source = 'auto' ORDER BY id DESC LIMIT 1`)],
    [1, 'noon|nine']);
  await stopEditor(kwrite);

  // ---- LibreOffice Writer: one dictation per paragraph, the second edited ---------------------
  const writerProfile = path.join(profile.env.XDG_CONFIG_HOME, 'libreoffice', '4', 'user');
  await fs.mkdir(writerProfile, { recursive: true });
  await fs.writeFile(path.join(writerProfile, 'registrymodifications.xcu'), WRITER_SETTINGS);
  const writer = await startEditor('libreoffice', ['--writer'], 'libreoffice');
  await until('the new document to take typing', async () => {
    type('x');
    const typed = await editorText().catch(() => '');
    key('BackSpace');
    return typed === 'x';
  }, 60000);
  const idBefore = Number(sql('SELECT coalesce(max(id), 0) FROM transcriptions'));
  const FIRST = 'The meeting starts at nine.';
  const SECOND = 'Please bring the quarterly report.';
  // Each paragraph is dictated while the watchers of the ones above still
  // watch: the caret moves on as soon as the paste is in.
  const writerFrom = await dictateParagraph('the meeting starts at nine', FIRST);
  key('Return');
  await dictateParagraph('please bring the quarterly report', SECOND);
  key('Return');
  const lastFrom = await dictateParagraph('please bring the quarterly report', SECOND);
  key('End');
  // At a typist's pace: Writer on a loaded machine was seen to drop keys sent
  // back to back.
  run('xdotool', 'key', '--clearmodifiers', '--delay', '150', ...Array('report.'.length).fill('BackSpace'));
  run('xdotool', 'type', '--delay', '150', 'figures.');
  await logged(lastFrom, 'Auto-learned 1 correction(s)', 1, 40000);
  // Five ticks without its paste would have made the first watcher give up.
  await logged(writerFrom, 'focus is in another control', 5, 20000);
  checks.check('the document holds the three paragraphs, the last one edited', await editorText(),
    `${FIRST}\n${SECOND}\nPlease bring the quarterly figures.`);
  checks.check('Writer is not reported as unreadable', program.log.slice(writerFrom).includes(GIVE_UP), false);
  checks.check('the edit is learned once, for the dictation it changed',
    sql(`SELECT transcription_id - ${idBefore}, wrong, right, count FROM corrections
         WHERE source = 'auto' AND transcription_id > ${idBefore}`),
    '3|report|figures|1');
  checks.check('only that dictation has a final text',
    sql(`SELECT id - ${idBefore}, coalesce(final_text, '-') FROM transcriptions WHERE id > ${idBefore} ORDER BY id`),
    '1|-\n2|-\n3|Please bring the quarterly figures.');
  await stopEditor(writer);

  // ---- Chromium: a field that rewrites the paste by itself, and a plain one ----------------
  const learnedBefore = sql('SELECT count(*) FROM corrections');
  const chromium = test.process(startChromium(browserProfile, site.url('/'), profile.env), 'the browser');
  await site.waitForRequests('/focused', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  const rewrites = site.requestsTo('/rewritten').length;
  from = await dictate('please ask jonathan to call me');
  // The user only moves the caret: that edits nothing.
  key('Home', 'End', 'Left', 'Right', 'Up', 'Down', 'ctrl+End');
  await site.waitForRequests('/rewritten', rewrites + 1, 20000);
  await logged(from, 'idle threshold reached');
  checks.check("the field's own rewrite teaches nothing, with only the caret moved",
    [sql('SELECT count(*) FROM corrections'), sql('SELECT coalesce(final_text, \'-\') FROM transcriptions ORDER BY id DESC LIMIT 1')],
    [learnedBefore, '-']);
  checks.check('... and is told apart from the user\'s edits',
    program.log.slice(from).includes('changed the paste with no key or button that edits pressed there since'), true);

  run('xdotool', 'key', 'Tab');
  await until('the plain field focused', () => site.requestsTo('/focused').some((r) => r.body.toString() === 'plain'), 10000);
  from = await dictateParagraph('please call me back tomorrow morning', 'Please call me back tomorrow morning.');
  retype('morning.', 'evening.');
  await logged(from, 'Auto-learned 1 correction(s)', 1, 40000);
  checks.check('the word the user retyped in Chromium is learned',
    sql(`SELECT wrong || '|' || right FROM corrections WHERE source = 'auto' ORDER BY id DESC LIMIT 1`), 'morning|evening');
  await stopProcess(chromium);

  // ---- firefox-esr: the same page ---------------------------------------------------------
  const focusedBefore = site.requestsTo('/focused').length;
  const firefox = test.process(await startFirefox(firefoxProfile, site.url('/'), profile.env), 'firefox');
  await site.waitForRequests('/focused', focusedBefore + 1, 90000);
  const firefoxWindow = await until('the firefox window', () => searchWindows('--onlyvisible', '--pid', String(firefox.pid)).at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', firefoxWindow);
  const learnedInFirefox = Number(sql("SELECT count(*) FROM corrections WHERE source = 'auto'"));
  const held = await dictateAndRetypeWhileHeld('please call me back this afternoon',
    'Please call me back this afternoon.', 'afternoon.', 'evening.');
  checks.check('in firefox-esr the edit began while velmora held the pasted text on the clipboard', held.started, true);
  await logged(held.from, 'Auto-learned 1 correction(s)', 1, 40000);
  checks.check('the word the user retyped in firefox-esr is learned',
    [Number(sql("SELECT count(*) FROM corrections WHERE source = 'auto'")) - learnedInFirefox,
      sql(`SELECT wrong || '|' || right FROM corrections WHERE source = 'auto' ORDER BY id DESC LIMIT 1`)],
    [1, 'afternoon|evening']);
  await stopProcess(firefox);
});
