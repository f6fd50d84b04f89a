// Keeps every core of the machine busy with other processes, as a user's
// machine is while it builds or renders: the load the "under load" tests run in.
import { spawn } from 'node:child_process';
import os from 'node:os';

/**
 * Starts one busy process per core (stress-ng when it is installed, else
 * plain shell loops) at the caller's own priority; resolves with a handle
 * whose stop() ends them all and waits for them.
 */
export async function startCpuLoad(workers = os.availableParallelism?.() ?? os.cpus().length) {
  const children = [];
  const stressNg = await new Promise((resolve) => {
    const probe = spawn('stress-ng', ['--version'], { stdio: 'ignore' });
    probe.once('error', () => resolve(false));
    probe.once('exit', (code) => resolve(code === 0));
  });
  if (stressNg) {
    children.push(spawn('stress-ng', ['--cpu', String(workers), '--cpu-method', 'matrixprod', '--quiet'],
      { stdio: 'ignore', detached: true }));
  } else {
    for (let i = 0; i < workers; i += 1) {
      children.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore', detached: true }));
    }
  }
  return {
    workers,
    async stop() {
      await Promise.all(children.map((child) => new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once('exit', resolve);
        // The whole group: stress-ng's workers are its children.
        try { process.kill(-child.pid, 'SIGKILL'); } catch { child.kill('SIGKILL'); }
      })));
    },
  };
}

/** Runs `body` while every core is kept busy; the load ends however `body` ends. */
export async function underCpuLoad(body, workers) {
  const load = await startCpuLoad(workers);
  try {
    return await body(load);
  } finally {
    await load.stop();
  }
}
