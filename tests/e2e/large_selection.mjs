// A megabyte selected in Debian's mousepad, pasted back through the snippet
// "<<{{selection}}>>": the accessibility helper tells the selection's first
// 10,000 characters at once, and the paste holds them. Then mousepad stopped
// (SIGSTOP) while all its text is selected, dictated into, and let go once
// the dictation is stored: the helper is not lost read after read, and the
// paste (the snippet without a selection) reaches mousepad once it answers
// again.
//   node large_selection.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, runWithin, stopProcess } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node large_selection.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const HELPER_TEXT = 10000;  // characters the helper sends of a text at most

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', () => ({ json: { transcript: 'quote it' } }));
const profile = await test.home();
const work = await test.folder('velmora-large-');
const file = path.join(work, 'large.txt');
const clip = path.join(work, 'clip.wav');
let program = null;
let editor = null;

const database = () => path.join(profile.dataDir, 'velmora.sqlite');
const stored = () => Number(run('sqlite3', database(), 'SELECT count(*) FROM transcriptions'));

/** Opens `text` in a fresh mousepad, all of it selected. */
async function openSelected(text) {
  await fs.writeFile(file, text);
  const child = test.process(spawn('mousepad', ['--disable-server', file], { env: { ...process.env, ...profile.env }, stdio: 'ignore' }));
  // Let go before it is ended, should the test end while it is stopped.
  test.atEnd(() => { try { process.kill(child.pid, 'SIGCONT'); } catch { /* ended */ } });
  editor = child;
  const window = await until('the mousepad window', () => {
    try {
      return run('xdotool', 'search', '--onlyvisible', '--pid', String(editor.pid)).split('\n').at(-1);
    } catch {
      return null;  // not mapped yet
    }
  }, 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', '--clearmodifiers', 'ctrl+a');
  const selected = () => execFileSync('xclip', ['-o', '-selection', 'primary'], { encoding: 'utf8', maxBuffer: 1 << 26 });
  await until('all of the text selected', () => selected() === text, 20000);
  return window;
}

/** Saves mousepad's text and resolves with it once the file holds something new. */
async function savedText(window, before) {
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', '--clearmodifiers', 'ctrl+s');
  return until('mousepad to save', async () => {
    const now = await fs.readFile(file, 'utf8');
    return now !== before && now;
  }, 30000);
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const saved = await program.invoke('save_snippet',
    { snippet: { trigger: 'quote it', expansion: '<<{{selection}}>>', is_dynamic: true } });
  if (!saved.ok) throw new Error(`save_snippet: ${saved.error}`);

  let large = '';
  for (let line = 0; large.length < 1 << 20; line += 1) large += `line ${line} of a large file\n`;
  let window = await openSelected(large);
  await program.switchTo(program.mainHandle);
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
  const pasted = `<<${large.slice(0, HELPER_TEXT)}>>`;
  checks.check('the paste of a megabyte selected holds its first 10,000 characters', await savedText(window, large), pasted);
  await stopProcess(editor);

  window = await openSelected('words to replace\n');
  const logFrom = program.log.length;
  process.kill(editor.pid, 'SIGSTOP');
  const rows = stored();
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
  await until('the dictation into the stopped mousepad to be stored', () => stored() > rows, 30000);
  process.kill(editor.pid, 'SIGCONT');
  checks.check('the paste into mousepad, stopped while its text was selected, arrives once it answers',
    await savedText(window, 'words to replace\n'), '<<{{selection}}>>');
  // A read the stopped mousepad cannot answer may cost the helper that made
  // it, once, never read after read.
  checks.check('the accessibility helper was lost once at most',
    program.log.slice(logFrom).split('accessibility helper ended').length - 1 <= 1, true);
});
