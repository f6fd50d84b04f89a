// CapsLock after the program dies outright. The real program, whose default
// push-to-talk is CapsLock, holds the key while idle (a tap leaves Caps Lock
// off). Killed with SIGKILL, it can put nothing back itself: its watchdog
// does. Killed together with its watchdog (one SIGKILL for every process,
// as `pkill -9 velmora` does), or after it, nothing is left to put the key
// back; the next start puts it back from the mark left on the X server,
// and after that start has quit in order CapsLock toggles Caps Lock again
// under the same X server.
//   node capslock_after_kill.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { sanitizerReportsIn, until } from './lib/program.mjs';
import { Scenario } from './lib/scenario.mjs';
import { capsLockOn, lockLit } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node capslock_after_kill.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const WATCHDOG = 'velmora-capslock-guard';
const test = new Scenario();
const { checks } = test;
const profile = await test.home();

/** The processes `pid` started that still run, with their program names. */
async function childrenOf(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
  const lists = await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '')));
  const pids = lists.join(' ').split(/\s+/).filter(Boolean).map(Number);
  const named = await Promise.all(pids.map(async (child) => {
    const [stat, command] = await Promise.all([
      fs.readFile(`/proc/${child}/stat`, 'utf8').catch(() => ''),
      fs.readFile(`/proc/${child}/cmdline`, 'utf8').catch(() => ''),
    ]);
    const running = stat !== '' && stat[stat.lastIndexOf(')') + 2] !== 'Z';
    return running ? { pid: child, name: path.basename(command.split('\0')[0]) } : null;
  }));
  return named.filter(Boolean);
}

/** The watchdog the program started beside its CapsLock hook. */
const watchdogOf = async (program) => {
  const children = await childrenOf(program.child.pid);
  return children.find((child) => child.name === WATCHDOG);
};

/** Starts the program and waits until it holds CapsLock (and its watchdog runs, with `watched`). */
async function startProgram({ watched = true } = {}) {
  const program = test.launch(binary, [], profile.env);
  await program.waitForLog('CapsLock push-to-talk hook installed (threshold: 500 ms)');
  if (watched) await until('the CapsLock watchdog', () => watchdogOf(program), 20000);
  return program;
}

/** Taps CapsLock; whether the Caps Lock light comes on (the server handles the key after xdotool has gone). */
const tapLocks = async () => {
  run('xdotool', 'key', 'Caps_Lock');
  return until('the Caps Lock light', () => capsLockOn(), 3000).then(() => true, () => false);
};

/**
 * Whether a tap leaves the Caps Lock light off, as it does while the key has
 * no action. Num Lock, pressed after it (and then again), tells when the
 * server has handled the tap.
 */
const tapLeavesOff = async () => {
  run('xdotool', 'key', 'Caps_Lock', 'Num_Lock');
  await until('the Num Lock light', () => lockLit('Num Lock'), 10000);
  const off = !capsLockOn();
  run('xdotool', 'key', 'Num_Lock');
  await until('the Num Lock light to go out', () => !lockLit('Num Lock'), 10000);
  return off;
};

/** Whether CapsLock toggles Caps Lock on and back off; says what the program printed when it does not. */
async function expectToggles(label, program) {
  const locked = await tapLocks();
  if (!checks.check(label, locked, true))
    console.log(`the program's last words:\n${program.log.split('\n').slice(-12).join('\n')}`);
  if (locked) {
    run('xdotool', 'key', 'Caps_Lock');
    await until('the Caps Lock light to go out', () => !capsLockOn(), 3000);
  }
}

/** Waits until `pid` has ended (an unreaped process counts as ended). */
const gone = (pid) => until(`process ${pid} to end`, async () => {
  const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
  return stat === '' || stat[stat.lastIndexOf(')') + 2] === 'Z';
}, 10000);

await test.run(async () => {
  // The program alone: its watchdog puts the key back.
  const alone = await startProgram();
  run('xdotool', 'key', 'Caps_Lock');
  await alone.waitForLog('CapsLock released before threshold — ignored', 20000);
  checks.check('a tap leaves Caps Lock off while the program runs', capsLockOn(), false);
  process.kill(alone.child.pid, 'SIGKILL');
  // The watchdog says so once it has put the key back; without it the tap below fails.
  await alone.waitForLog("the CapsLock key's action is restored", 10000).catch(() => {});
  await expectToggles('CapsLock toggles Caps Lock again once the program was killed', alone);

  const deaths = [
    {
      what: 'the program and its helpers killed at once',
      kill: async (program) => {
        const children = await childrenOf(program.child.pid);
        // The watchdog first in the one kill: it must not outlive the program by a moment.
        const order = [...children.filter((c) => c.name === WATCHDOG), ...children.filter((c) => c.name !== WATCHDOG)];
        console.log(`killing ${[...order.map((c) => c.name), 'velmora'].join(', ')}`);
        run('kill', '-KILL', ...order.map((c) => String(c.pid)), String(program.child.pid));
      },
    },
    {
      what: 'the watchdog killed, then the program',
      kill: async (program) => {
        const watchdog = await watchdogOf(program);
        process.kill(watchdog.pid, 'SIGKILL');
        await gone(watchdog.pid);
        checks.check('... the program still holds the key without its watchdog', await tapLeavesOff(), true);
        process.kill(program.child.pid, 'SIGKILL');
      },
    },
  ];
  for (const death of deaths) {
    console.log(`-- ${death.what}`);
    const victim = await startProgram();
    await death.kill(victim);
    checks.check('the program was killed', await victim.exited, 'SIGKILL');
    checks.check('... nothing was left to put the key back: a tap leaves Caps Lock off', await tapLeavesOff(), true);

    const next = await startProgram({ watched: false });
    checks.check('the next start puts the key\'s action back before it takes it off again',
      next.log.includes('left off by a velmora that ended abruptly, is restored'), true);
    checks.check('... and watches over it', Boolean(await watchdogOf(next)), true);
    checks.check('... and holds the key: a tap leaves Caps Lock off', await tapLeavesOff(), true);
    next.child.kill('SIGTERM');
    checks.check('... it quits in order with status 0', await next.exited, 0);
    checks.check('... releasing the hook', next.log.includes('CapsLock push-to-talk hook released'), true);
    checks.check('... with no memory error or undefined behaviour', sanitizerReportsIn(next.log), []);
    await expectToggles('CapsLock toggles Caps Lock once that start has quit', next);
  }
});
