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

/**
 * Keeps every core busy and the disk writing, as a parallel build does on a
 * user's machine: stress-ng with one busy worker per core and `writers`
 * workers that write and read back files of `bytesEach` in `folder` (filling
 * the page cache and the disk's queue), at the caller's own priority.
 * Resolves with a handle whose stop() ends them and waits; stress-ng ends by
 * itself after `seconds` too, so a test that is killed leaves no load behind.
 */
export async function startBuildLoad(folder, { writers = 4, bytesEach = '256M', seconds = 600 } = {}) {
  const child = spawn('stress-ng', ['--cpu', '0', '--hdd', String(writers), '--hdd-bytes', bytesEach,
    '--temp-path', folder, '--timeout', `${seconds}s`, '--quiet'], { stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        // The whole group: its workers stop with it.
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone already */ }
        const ended = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(r, 10000, false))]);
        if (!ended) try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone already */ }
      }
      await exited;
    },
  };
}

/** Runs `body` under startBuildLoad(folder, options); the load ends however `body` ends. */
export async function underBuildLoad(folder, body, options) {
  const load = await startBuildLoad(folder, options);
  try {
    return await body(load);
  } finally {
    await load.stop();
  }
}
