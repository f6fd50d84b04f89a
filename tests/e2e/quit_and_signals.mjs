// How the program ends: its tray's "Quit velmora" item, and the termination
// signal a session sends at log-out. Either way it takes itself down in order
// (every thread joined, every object destroyed), exits with status 0 and
// prints no sanitizer report. The time it takes is printed; the bound here
// only catches a thread that waits out a long time limit (a sign-in's two
// minutes, a network request), not a slow machine.
//   node quit_and_signals.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER
//   (inside scripts/with-x11 scripts/with-pulse)
import { quitFromTray } from './lib/desktop.mjs';
import { Checks, freshHome, launch, sanitizerReportsIn, sleep, startWatcher, until } from './lib/program.mjs';

const [binary, watcherBinary] = process.argv.slice(2);
if (!binary || !watcherBinary) {
  console.error('usage: node quit_and_signals.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER');
  process.exit(2);
}

const QUIT_WITHIN_MS = 30000;
const checks = new Checks();
const profile = await freshHome();
let watcher = null;
const started = [];

/** Starts the program and waits until its start-up is over. */
async function startProgram() {
  const program = launch(binary, [], profile.env);
  started.push(program);
  await program.waitForLog('Whisper model pre-warmed');
  await program.waitForLog('Tray icon created');
  return program;
}

/** Resolves with the exit status, or 'still running' after `ms`. */
const exitWithin = (program, ms) => Promise.race([program.exited, sleep(ms).then(() => 'still running')]);

try {
  watcher = await startWatcher(watcherBinary);

  // The tray's menu, as its host pops it up, and its last item chosen.
  const byTray = await startProgram();
  await quitFromTray(watcher);
  await until('the quit request', () => byTray.log.includes('Quit requested from tray'), 10000);
  const quitAsked = Date.now();
  const trayExit = await exitWithin(byTray, QUIT_WITHIN_MS + 10000);
  checks.check('Quit from the tray ends the program with status 0', trayExit, 0);
  const trayMs = Date.now() - quitAsked;
  console.log(`quit from the tray took ${trayMs} ms`);
  checks.check(`... within ${QUIT_WITHIN_MS} ms`, trayMs <= QUIT_WITHIN_MS, true);
  checks.check('Quit puts the CapsLock key back', byTray.log.includes('CapsLock push-to-talk hook released'), true);
  checks.check('the program quit from the tray reported no memory error or undefined behaviour',
    sanitizerReportsIn(byTray.log), []);

  // The session's termination signal.
  const bySignal = await startProgram();
  const signalled = Date.now();
  bySignal.child.kill('SIGTERM');
  const signalExit = await exitWithin(bySignal, QUIT_WITHIN_MS + 10000);
  checks.check('SIGTERM ends the program with status 0', signalExit, 0);
  const signalMs = Date.now() - signalled;
  console.log(`SIGTERM took ${signalMs} ms`);
  checks.check(`... within ${QUIT_WITHIN_MS} ms`, signalMs <= QUIT_WITHIN_MS, true);
  checks.check('the program stopped by a signal reported no memory error or undefined behaviour',
    sanitizerReportsIn(bySignal.log), []);
} catch (err) {
  checks.fail(err.stack ?? err.message);
  for (const program of started) console.log(`the program said:\n${program.log}`);
  if (watcher) console.log(`the watcher said:\n${watcher.lines.join('\n')}`);
} finally {
  for (const program of started) await program.stop();
  if (watcher) {
    watcher.child.stdin.end();
    if (watcher.child.exitCode === null) await new Promise((resolve) => watcher.child.once('exit', resolve));
  }
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
