// Quitting on a busy machine: 30 starts and quits in a row while other
// processes keep every core busy, by the tray's "Quit velmora" and by the
// session's termination signal, with the main window on screen and after a
// start at login (the window hidden), each way as often. Each time the
// program ends within the quit rule's 6 s of the quit, with status 0.
//   node quit_under_load.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync } from 'node:child_process';
import { quitFromTray } from './lib/desktop.mjs';
import { underCpuLoad } from './lib/load.mjs';
import { Checks, freshHome, launch, sanitizerReportsIn, sleep, startWatcher } from './lib/program.mjs';

const [binary, watcherBinary] = process.argv.slice(2);
if (!binary || !watcherBinary) {
  console.error('usage: node quit_under_load.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER');
  process.exit(2);
}

const QUITS = 30;
const EXIT_WITHIN_MS = 6000;

const checks = new Checks();
const profile = await freshHome();
let watcher = null;
let program = null;

/** Resolves with the exit status, or 'still running' after `ms`. */
const exitWithin = (child, ms) => Promise.race([child.exited, sleep(ms).then(() => 'still running')]);

/** Where each thread of a program that is slow to end waits, when gdb can tell. */
function stacksOf(pid) {
  try {
    return execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt 12'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: 60000 });
  } catch {
    return '(no stacks: gdb is missing or may not attach)';
  }
}

try {
  watcher = await startWatcher(watcherBinary);
  // A sanitizer build scans its whole heap for leaks once its main function
  // has returned, which alone takes seconds on a busy machine: that is the
  // build's, not the program's (quit_and_signals checks quits for leaks).
  const env = { ...profile.env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') };
  const times = [];
  let shown = false;  // the output of the first quit that failed
  await underCpuLoad(async () => {
    for (let i = 1; i <= QUITS; i += 1) {
      const how = i % 4 === 1 || i % 4 === 0 ? 'tray' : 'signal';
      const atLogin = i % 2 === 0;
      const watcherSince = watcher.lines.length;
      const launched = Date.now();
      program = launch(binary, atLogin ? ['--startup'] : [], env);
      await program.waitForLog('Whisper model pre-warmed');
      await program.waitForLog('Tray icon registered with the tray host');
      const startMs = Date.now() - launched;
      const quitAsked = Date.now();
      if (how === 'tray') await quitFromTray(watcher, watcherSince);
      else program.child.kill('SIGTERM');
      let status = await exitWithin(program, EXIT_WITHIN_MS - (Date.now() - quitAsked));
      const tookMs = Date.now() - quitAsked;
      if (status === 'still running') {
        console.log(`quit ${i} is still under way after ${tookMs} ms:\n${stacksOf(program.child.pid)}`);
        status = await exitWithin(program, 60000);
      }
      times.push(tookMs);
      const what = `quit ${i} (${how === 'tray' ? "the tray's Quit" : 'SIGTERM'}${atLogin ? ', started at login' : ''})`;
      console.log(`${what}: started in ${startMs} ms; status ${status} ${tookMs} ms after the quit`);
      const ended = checks.check(`${what} ends with status 0 within ${EXIT_WITHIN_MS} ms`,
        [status, tookMs <= EXIT_WITHIN_MS], [0, true]);
      const clean = checks.check(`quit ${i}: no memory error or undefined behaviour`, sanitizerReportsIn(program.log), []);
      if (!(ended && clean) && !shown) console.log(`the program said:\n${program.log}`);
      shown ||= !(ended && clean);
      await program.stop();
      program = null;
    }
  });
  console.log(`quit times (ms), slowest first: ${times.sort((a, b) => b - a).join(' ')}`);
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
  if (watcher) console.log(`the watcher said:\n${watcher.lines.join('\n')}`);
} finally {
  if (program) await program.stop();
  if (watcher) {
    watcher.child.stdin.end();
    if (watcher.child.exitCode === null) await new Promise((resolve) => watcher.child.once('exit', resolve));
  }
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
