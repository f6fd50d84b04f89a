// CapsLock after the program dies outright: the real program, whose default
// push-to-talk is CapsLock, holds the key while idle (a tap leaves Caps Lock
// off); killed with SIGKILL, it can put nothing back itself, yet CapsLock
// toggles Caps Lock again under the same X server.
//   node capslock_after_kill.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import { run } from './lib/desktop.mjs';
import { Checks, Program, freshHome, until } from './lib/program.mjs';
import { capsLockOn } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node capslock_after_kill.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const checks = new Checks();
const profile = await freshHome();
let program = null;

/** Taps CapsLock; whether the Caps Lock light comes on (the server handles the key after xdotool has gone). */
const tapLocks = async () => {
  run('xdotool', 'key', 'Caps_Lock');
  return until('the Caps Lock light', () => capsLockOn(), 3000).then(() => true, () => false);
};

try {
  program = await Program.start(binary, profile.env);
  await program.waitForLog('CapsLock push-to-talk hook installed (threshold: 500 ms)');
  run('xdotool', 'key', 'Caps_Lock');
  await program.waitForLog('CapsLock released before threshold — ignored', 20000);
  checks.check('a tap leaves Caps Lock off while the program runs', capsLockOn(), false);

  const pid = Number(run('pgrep', '-x', '-P', String(program.driver.pid), 'velmora'));
  process.kill(pid, 'SIGKILL');
  // The watchdog says so once it has put the key back; without it the tap below fails.
  await program.waitForLog("the CapsLock key's action is restored", 10000).catch(() => {});
  const locked = await tapLocks();
  if (!checks.check('CapsLock toggles Caps Lock again once the program was killed', locked, true))
    console.log(`the program's last words:\n${program.log.split('\n').slice(-12).join('\n')}`);
  if (locked) run('xdotool', 'key', 'Caps_Lock');
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
} finally {
  if (program) await program.stopAndCheck(checks);
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
