// Quitting the program in the middle of a dictation as a user or the session
// does (the tray's "Quit velmora", the termination signal), and the time
// rule every such quit keeps.
import { quitFromTray } from './panels.mjs';
import { exitWithin } from './program.mjs';

export const EXIT_WITHIN_MS = 6000;
// What a sanitizer build on a machine running other tests beside it may add
// to the shutdown after the rule's last step (up to 1.1 s after the 5 s grace
// was seen at load 30 on 8 cores); a quit that waited for the request's own
// time limit would still take far longer.
export const BUSY_MACHINE_MS = 3000;

/**
 * `env` with the sanitizer's leak scan off: a sanitizer build scans its whole
 * heap once it has exited its main function, which takes seconds of its own
 * on a busy machine, where the quit's time limit is tight.
 */
export const withoutLeakScan = (env) =>
  ({ ...env, ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':') });

/**
 * Quits `program` (from launch): `how` is 'tray' (its menu's item, through
 * `tray`: {watcher, pixelsBinary, since}, as quitFromTray takes them) or
 * 'signal' (SIGTERM). Resolves with the moment the quit was asked.
 */
export async function askToQuit(program, how, tray) {
  if (how === 'tray') {
    await quitFromTray(tray.watcher, tray.pixelsBinary, tray.since);
  } else {
    program.child.kill('SIGTERM');
  }
  return Date.now();
}

/** Waits for `program` to exit after a quit asked at `quitAsked`; checks it exits with 0 within the rule's time. */
export async function checkQuitEnds(checks, what, program, quitAsked) {
  const status = await exitWithin(program, 30000);
  const tookMs = Date.now() - quitAsked;
  console.log(`${what}: the program exited ${tookMs} ms after the quit`);
  checks.check(`${what}: the program exits with status 0`, status, 0);
  checks.check(`${what}: ... within ${EXIT_WITHIN_MS} ms of the quit (${BUSY_MACHINE_MS} ms more on a busy machine)`,
    tookMs <= EXIT_WITHIN_MS + BUSY_MACHINE_MS, true);
}
