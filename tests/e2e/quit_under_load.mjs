// Quitting on a busy machine: 30 starts and quits while other processes keep
// every core busy, by the tray's "Quit velmora" and by the session's
// termination signal, with the main window on screen and after a start at
// login (the window hidden), each way as often. Each time the program ends
// within the quit rule's 6 s of the quit, with status 0. The quits are shared
// between this desktop and a second private one beside it (a start takes
// seconds on a busy machine, the quit well under one), each with its own
// tray watcher, in turn.
//   node quit_under_load.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse; a second desktop runs this
//   script with --share 1/2 for the quits it takes)
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { underCpuLoad } from './lib/load.mjs';
import { quitFromTray } from './lib/panels.mjs';
import { exitWithin, launch, sanitizerReportsIn } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, watcherBinary, pixelsBinary, flag, shareText] = process.argv.slice(2);
if (!binary || !watcherBinary || !pixelsBinary || (flag !== undefined && flag !== '--share')) {
  console.error('usage: node quit_under_load.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS [--share K/N]');
  process.exit(2);
}

const QUITS = 30;
const DESKTOPS = 2;
const EXIT_WITHIN_MS = 6000;
const [share, shares] = shareText ? shareText.split('/').map(Number) : [0, DESKTOPS];
const script = fileURLToPath(import.meta.url);
const root = path.resolve(path.dirname(script), '..', '..');

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
let program = null;
test.logOf('the program', () => program?.log ?? '');

/** Where each thread of a program that is slow to end waits, when gdb can tell. */
function stacksOf(pid) {
  try {
    return execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 12'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 60000 });
  } catch {
    return '(no stacks: gdb is missing or may not attach)';
  }
}

/** This desktop's quits: every `shares`-th of them from `share` on. Resolves with their times. */
async function quitsOfThisDesktop() {
  const watcher = await test.watcher(watcherBinary);
  // A sanitizer build scans its whole heap for leaks once its main function
  // has returned, which alone takes seconds on a busy machine: that is the
  // build's, not the program's (quit_and_signals checks quits for leaks).
  const env = { ...profile.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
  const times = [];
  let shown = false;  // the output of the first quit that failed
  for (let i = share + 1; i <= QUITS; i += shares) {
    const how = i % 4 === 1 || i % 4 === 0 ? 'tray' : 'signal';
    const atLogin = i % 2 === 0;
    const what = `quit ${i} (${how === 'tray' ? "the tray's Quit" : 'SIGTERM'}${atLogin ? ', started at login' : ''})`;
    const watcherSince = watcher.lines.length;
    const launched = Date.now();
    program = launch(binary, atLogin ? ['--startup'] : [], env);
    const started = program;
    test.atEnd(() => started.stop());
    await ready(program, { trayHost: true });
    const startMs = Date.now() - launched;
    // The quit is the moment the menu item is chosen, or the signal sent.
    if (how === 'tray') await quitFromTray(watcher, pixelsBinary, watcherSince);
    else program.child.kill('SIGTERM');
    const quitAsked = Date.now();
    let status = await exitWithin(program, EXIT_WITHIN_MS - (Date.now() - quitAsked));
    const tookMs = Date.now() - quitAsked;
    if (status === 'still running') {
      console.log(`${what} is still under way after ${tookMs} ms:\n${stacksOf(program.child.pid)}`);
      status = await exitWithin(program, 60000);
    }
    times.push(tookMs);
    console.log(`${what}: started in ${startMs} ms; status ${status} ${tookMs} ms after the quit`);
    const ended = checks.check(`${what} ends with status 0 within ${EXIT_WITHIN_MS} ms`,
      [status, tookMs <= EXIT_WITHIN_MS], [0, true]);
    const clean = checks.check(`${what}: no memory error or undefined behaviour`, sanitizerReportsIn(program.log), []);
    if (!(ended && clean) && !shown) console.log(`the program said:\n${program.log}`);
    shown ||= !(ended && clean);
    await program.stop();
  }
  return times;
}

/** The other desktops, each a private session of its own running this script for its share. */
function startOtherDesktops() {
  const others = [];
  for (let k = 1; k < shares; k += 1) {
    const child = spawn(path.join(root, 'scripts', 'with-x11'),
      [path.join(root, 'scripts', 'with-pulse'), process.execPath, script, binary, watcherBinary, pixelsBinary, '--share', `${k}/${shares}`],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    test.process(child);
    const other = { k, child, output: '' };
    child.stdout.on('data', (chunk) => { other.output += chunk; });
    child.stderr.on('data', (chunk) => { other.output += chunk; });
    other.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
    others.push(other);
  }
  return others;
}

await test.run(async () => {
  if (shareText) {
    const times = await quitsOfThisDesktop();
    console.log(`quit times (ms): ${times.join(' ')}`);
  } else {
    await underCpuLoad(async () => {
      const others = startOtherDesktops();
      const times = await quitsOfThisDesktop();
      for (const other of others) {
        const status = await other.exited;
        console.log(`desktop ${other.k + 1} said:\n${other.output.trimEnd()}`);
        checks.check(`desktop ${other.k + 1}: every quit ended in time, with status 0`, status, 0);
        const theirs = /quit times \(ms\): ([\d ]*)/.exec(other.output)?.[1].trim().split(' ').map(Number) ?? [];
        times.push(...theirs);
      }
      console.log(`quit times (ms), slowest first: ${times.sort((a, b) => b - a).join(' ')}`);
      checks.check(`${QUITS} quits measured`, times.length, QUITS);
    });
  }
});
