// The program's accessibility helper seen from outside: which processes are
// the program and its helper, who holds AT-SPI connections to an application,
// and applications run under a browser's executable name.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { until } from './program.mjs';

const stat = async (pid) => {
  const text = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
  const close = text.lastIndexOf(')');
  const fields = text.slice(close + 2).split(' ');
  return { comm: text.slice(text.indexOf('(') + 1, close), state: fields[0], ppid: Number(fields[1]) };
};

/** The live processes whose parent is `parent` and whose name (cut to 15 characters) is `comm`. */
export async function childrenNamed(parent, comm) {
  const found = [];
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const info = await stat(entry).catch(() => null);
    if (info && info.ppid === parent && info.comm === comm && info.state !== 'Z') found.push(Number(entry));
  }
  return found;
}

/** The program's process (a child of its WebDriver). */
export async function programPid(program) {
  const [pid] = await childrenNamed(program.driver.pid, 'velmora');
  if (!pid) throw new Error('the program is not running');
  return pid;
}

/** The accessibility helpers the program runs now. */
export const helperPids = (velmoraPid) => childrenNamed(velmoraPid, 'velmora-a11y-he');

/** Whether `pid` is gone for good: ended and reaped, not a zombie. */
export const reaped = (pid) => fs.access(`/proc/${pid}`).then(() => false, () => true);

/**
 * The processes that hold an AT-SPI connection to the application `appPid`
 * (the peers of the accessibility socket it listens on), by their sockets'
 * other ends.
 */
export function atspiPeersOf(appPid) {
  const lines = execFileSync('ss', ['-xpn'], { encoding: 'utf8' }).split('\n');
  const sockets = lines.map((line) => {
    const fields = line.trim().split(/\s+/);
    // Netid State Recv-Q Send-Q Local Port Peer Port [Process]
    return { local: fields[4], inode: fields[5], peer: fields[7], users: line };
  });
  const accepted = sockets.filter((s) => s.local?.endsWith(`/at-spi2-socket-${appPid}`) && s.peer && s.peer !== '0');
  const pids = new Set();
  for (const server of accepted) {
    const client = sockets.find((s) => s.inode === server.peer);
    for (const match of client?.users.matchAll(/pid=(\d+)/g) ?? []) pids.add(Number(match[1]));
  }
  return [...pids];
}

/**
 * Waits until the program's accessibility helper holds an AT-SPI connection
 * to the application `appPid`: it has greeted it, as it greets each one that
 * joins the desktop (a browser builds the tree of its pages once greeted).
 */
export async function greetedByHelper(program, appPid) {
  const velmora = await programPid(program);
  await until('the accessibility helper to greet the application', async () => {
    const helpers = await helperPids(velmora);
    return atspiPeersOf(appPid).some((pid) => helpers.includes(pid));
  }, 30000);
}

/** Whether the executable at `binary` imports any libatspi function. */
export function importsLibatspi(binary) {
  return /\batspi_/.test(execFileSync('nm', ['-D', '--undefined-only', binary], { encoding: 'utf8', maxBuffer: 1 << 26 }));
}

/**
 * A copy of `binary` named `name` in a folder of its own: the program names
 * applications by their executable's file (a link would resolve to the
 * original's name).
 */
export async function copyAs(binary, name) {
  const folder = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-as-'));
  const copy = path.join(folder, name);
  await fs.copyFile(binary, copy);
  await fs.chmod(copy, 0o755);
  return { path: copy, remove: () => fs.rm(folder, { recursive: true, force: true }) };
}
