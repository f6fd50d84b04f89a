// Pasting into terminals and reading the selection, through the real program:
//  - into the GTK entry fixture a dictation is pasted with Ctrl+V; a fix-up
//    over text selected in it reads the selection: no key reaches the entry
//    and the clipboard stays with the program that holds it;
//  - into a window whose class is a terminal's the paste chord is
//    Ctrl+Shift+V and the copy chord Ctrl+Shift+C, never Ctrl+V or Ctrl+C;
//  - into a real xterm running `cat > FILE` the dictation lands in the file
//    (Shift+Insert over the selection), the user's clipboard and selection come
//    back, and fix-ups with nothing selected and with a line selected in it
//    send nothing that would interrupt the program;
//  - in a shell in xterm and in xfce4-terminal, a command's line selected with
//    a triple click (which ends with a line break) and pasted back through the
//    snippet "{{selection}} again" arrives as one line that does not run at
//    once: xfce4-terminal asks nothing ("unsafe paste"), and the line runs,
//    with the word after it, when the user presses Return.
//   node terminals_and_selection.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, runWithin, speak, stopProcess } from './lib/desktop.mjs';
import { fixUp as pressFixUp } from './lib/fixup.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node terminals_and_selection.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const USERS_CLIPBOARD = "the user's clipboard";
const USERS_SELECTION = "the user's selection";

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const work = await test.folder('velmora-terminal-');
let program = null;

/** The selection's text exactly as its owner serves it; null when there is none. */
const rawSelection = (which) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', which], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;  // nothing there
  }
};
const readSelection = (which) => rawSelection(which)?.trim() ?? null;

/**
 * Another program holding a selection: xclip stays in the foreground and
 * ends as soon as anybody else takes that selection.
 */
async function holdSelection(which, text) {
  const child = test.process(spawn('xclip', ['-quiet', '-selection', which, '-i'], { stdio: ['pipe', 'ignore', 'ignore'] }));
  child.stdin.end(text);
  await until(`xclip to hold the ${which} selection`, () => readSelection(which) === text, 10000);
  return child;
}

/** The keys a fixture started with --report-keys reported from line `from` on, less lone modifiers. */
const chordsReported = (fixture, from) => fixture.lines.slice(from)
  .filter((line) => line.startsWith('key ') && !/(Control|Shift|Alt|Meta|Super)_[LR]$/.test(line));

/** One dictation into whatever has the focus, started and stopped through the page's bridge. */
async function dictate(answer) {
  relay.transcript = answer;
  await program.switchTo(program.mainHandle);
  await dictateThroughPage(program, relay, () => speak('this is a test of dictation'));
}

const newestDictation = () =>
  run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'), 'SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1');

async function startFixture(args) {
  const fixture = await test.fixture(fixtureBinary, ['--report-keys', ...args]);
  fixture.activate();
  return fixture;
}

/** The processes `pid` started. */
async function childrenOf(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`);
  const lists = await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8')));
  return lists.join(' ').split(/\s+/).filter(Boolean).map(Number);
}

const running = (pid) => fs.readFile(`/proc/${pid}/stat`, 'utf8').then(
  (stat) => stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z', () => false);

const COMMAND = 'echo ran >> ran.txt';

/**
 * A shell with no prompt in a terminal started with `command`: COMMAND is
 * typed and run, its line (the first on the screen) triple-clicked, and the
 * "paste the line" snippet dictated; then the user presses Return. Checks
 * what the shell ran.
 */
async function pasteTheLineBack(name, command) {
  const folder = await fs.mkdtemp(path.join(work, `${name}-`));
  const output = path.join(folder, 'ran.txt');
  const ran = () => fs.readFile(output, 'utf8').catch(() => '');
  const terminal = test.process(spawn(command[0], command.slice(1), { cwd: folder, stdio: 'ignore' }));
  const window = await until(`the ${name} window`, () => searchWindows('--onlyvisible', '--pid', String(terminal.pid)).at(-1), 20000);
  runWithin(20000, 'xdotool', 'windowmove', window, '0', '0', 'windowactivate', '--sync', window);
  await until(`the shell in ${name}`, () => childrenOf(terminal.pid).then((c) => c.length > 0), 20000);
  run('xdotool', 'type', '--delay', '30', COMMAND);
  run('xdotool', 'key', 'Return');
  await until(`the command to run in ${name}`, async () => (await ran()) === 'ran\n', 20000);

  run('xdotool', 'mousemove', '--window', window, '30', '8', 'click', '--repeat', '3', '--delay', '80', '1');
  const selected = await until(`${name}'s selection of the line`, () => {
    const text = rawSelection('primary');
    return text?.startsWith(COMMAND) ? text : null;
  }, 10000);
  checks.check(`the line selected in ${name} ends with a line break`, selected, `${COMMAND}\n`);

  await holdSelection('clipboard', USERS_CLIPBOARD);
  await dictate('paste the line');
  await until(`the paste into ${name}`, () => newestDictation().startsWith(COMMAND), 20000).catch(() => {});
  checks.check(`what was pasted into ${name} is the line without its break`, newestDictation(), `${COMMAND} again`);
  // Both come back once the terminal has fetched the text.
  await until(`the clipboard and the selection to come back after the paste into ${name}`, () =>
    rawSelection('clipboard') === USERS_CLIPBOARD && rawSelection('primary') === selected, 10000).catch(() => {});
  checks.check(`${name} shows no window but its own (no "unsafe paste" question)`,
    searchWindows('--onlyvisible', '--pid', String(terminal.pid)), [window]);
  checks.check(`and has not run the line yet`, await ran(), 'ran\n');

  run('xdotool', 'key', 'Return');
  await until(`the pasted line to run in ${name}`, async () => (await ran()) !== 'ran\n', 20000).catch(() => {});
  checks.check(`the pasted line ran whole in ${name}`, await ran(), 'ran\nran again\n');
  await stopProcess(terminal);
}

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);

  // --- An ordinary application: Ctrl+V, and the selection read as it is.
  const entry = await startFixture([]);
  let from = entry.lines.length;
  await dictate('words for the entry');
  const pasted = await until('the dictation in the entry', () => {
    const line = entry.lines.slice(from).find((l) => l.startsWith('name=') && l.includes('ords for the entry'));
    return line && line.slice('name='.length);
  }, 20000);
  checks.check('the entry is pasted into with Ctrl+V', chordsReported(entry, from), ['key ctrl+v']);

  const clipboardHolder = await holdSelection('clipboard', USERS_CLIPBOARD);
  entry.send('select');
  await until("the entry's selection", () => readSelection('primary') === pasted, 10000);
  from = entry.lines.length;
  const overEntry = await pressFixUp(program);
  checks.check('the fix-up over the entry matches the dictation it selected', [overEntry.matched, overEntry.original],
    [true, pasted]);
  checks.check('no key reached the entry for the fix-up', chordsReported(entry, from), []);
  checks.check('the clipboard stayed with the program holding it', [clipboardHolder.exitCode, readSelection('clipboard')],
    [null, USERS_CLIPBOARD]);
  await entry.stop();

  // --- A window whose class is a terminal's.
  const terminal = await startFixture(['--wm-class', 'gnome-terminal-server', 'Gnome-terminal']);
  from = terminal.lines.length;
  await dictate('words for the terminal');
  await until('the paste chord in the terminal window', () => chordsReported(terminal, from).length > 0, 20000);
  // The entry under a terminal's class takes nothing with that chord: the
  // paste waits its whole time for a fetch before the clipboard comes back.
  await until('the clipboard to come back', () => readSelection('clipboard') === USERS_CLIPBOARD, 25000);
  checks.check('the terminal window is pasted into with Ctrl+Shift+V', chordsReported(terminal, from),
    ['key ctrl+shift+V']);
  await holdSelection('primary', USERS_SELECTION);  // nothing selected in the terminal
  from = terminal.lines.length;
  const overTerminal = await pressFixUp(program);
  checks.check('the fix-up with nothing selected in the terminal copies with Ctrl+Shift+C',
    chordsReported(terminal, from), ['key ctrl+shift+C']);
  checks.check('and finds nothing selected', overTerminal.noSelection, true);
  await terminal.stop();

  // --- A real xterm, its shell's program reading what arrives.
  const output = path.join(work, 'typed');
  await holdSelection('clipboard', USERS_CLIPBOARD);
  await holdSelection('primary', USERS_SELECTION);
  const xterm = test.process(spawn('xterm', ['-fn', 'fixed', '-geometry', '80x8+0+0', '-e', 'sh', '-c',
    `stty -icanon -iexten; exec cat > '${output}'`], { stdio: 'ignore' }));
  const xtermWindow = runWithin(20000, 'xdotool', 'search', '--sync', '--pid', String(xterm.pid)).split('\n').pop();
  const focusXterm = () => runWithin(20000, 'xdotool', 'windowactivate', '--sync', xtermWindow);
  focusXterm();
  const [reader] = await until("xterm's program", () => childrenOf(xterm.pid).then((c) => (c.length ? c : null)), 10000);
  await dictate('words for the shell');
  const typed = await until('the dictation in the shell', async () => {
    const text = await fs.readFile(output, 'utf8');
    return text.includes('ords for the shell') ? text : null;
  }, 20000);
  checks.check('the dictation lands in the program in xterm, as it was pasted', typed, newestDictation());
  checks.check('no ^V reached it', typed.includes('\x16'), false);
  // Each look fetches the pasted text, which keeps it while fetches go on.
  await until('the clipboard and the selection to come back', () =>
    readSelection('clipboard') === USERS_CLIPBOARD && readSelection('primary') === USERS_SELECTION, 25000)
    .catch(() => {});
  checks.check("the user's clipboard and selection come back after the paste into xterm",
    [readSelection('clipboard'), readSelection('primary')], [USERS_CLIPBOARD, USERS_SELECTION]);

  const nothingSelected = await pressFixUp(program);
  checks.check('the fix-up with nothing selected in xterm finds nothing', nothingSelected.noSelection, true);
  checks.check('and sends nothing to its program', [await running(reader), await fs.readFile(output, 'utf8')],
    [true, typed]);

  focusXterm();
  // A triple click selects the line that the program echoed.
  run('xdotool', 'mousemove', '--window', xtermWindow, '30', '8', 'click', '--repeat', '3', '--delay', '80', '1');
  await until("xterm's selection", () => readSelection('primary') === typed, 10000);
  const overXterm = await pressFixUp(program);
  checks.check('the fix-up over the line selected in xterm matches the dictation', [overXterm.matched, overXterm.original],
    [true, typed]);
  // A key of the user's comes after whatever either fix-up sent.
  focusXterm();
  run('xdotool', 'type', 'z');
  const read = () => fs.readFile(output, 'utf8');
  const afterKey = await until("the user's key in xterm's program", async () => {
    const text = await read();
    return text.endsWith('z') && text;
  }, 10000).catch(read);
  checks.check('and sends nothing to its program either, up to the user\'s next key', [await running(reader), afterKey],
    [true, `${typed}z`]);
  checks.check('no fix-up reported an error', program.log.includes('Fixup error'), false);
  await stopProcess(xterm);

  // --- A command's line selected in a shell and pasted back through a snippet.
  const saved = await program.invoke('save_snippet',
    { snippet: { trigger: 'paste the line', expansion: '{{selection}} again', is_dynamic: true } });
  if (!saved.ok) throw new Error(`save_snippet: ${saved.error}`);
  const shell = ['env', 'PS1=', 'sh', '-i'];
  await pasteTheLineBack('xterm', ['xterm', '-fn', 'fixed', '-geometry', '80x8+0+0', '-e', ...shell]);
  await pasteTheLineBack('xfce4-terminal',
    ['xfce4-terminal', '--hide-menubar', '--hide-toolbar', '--geometry', '80x8+0+0', '-x', ...shell]);
});
