// Keeps every core of the machine busy with other processes, as a user's
// machine is while it builds or renders: the load the "under load" tests run in.
import { spawn } from 'node:child_process';
import os from 'node:os';

/**
 * Starts one busy process per core at the caller's own priority; resolves
 * with a handle whose stop() ends them all and waits for them. Each loop
 * also ends by itself once this process is gone, so a test that is killed
 * (a time-out) leaves no load behind to slow the tests after it.
 */
export async function startCpuLoad(workers = os.availableParallelism?.() ?? os.cpus().length) {
  const children = [];
  for (let i = 0; i < workers; i += 1) {
    // `kill -0` is the shell's own: the loop stays busy without forking.
    children.push(spawn('sh', ['-c', `while kill -0 ${process.pid} 2>/dev/null; do :; done`], { stdio: 'ignore' }));
  }
  return {
    workers,
    async stop() {
      await Promise.all(children.map((child) => new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.once('exit', resolve);
        child.kill('SIGKILL');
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
