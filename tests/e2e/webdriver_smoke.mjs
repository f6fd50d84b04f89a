// The real program driven by WebKitWebDriver through its own web engine: a
// session gets the main window, whose page comes up on the sign-in screen of a
// fresh profile, and reaches the program's other windows too.
//   node webdriver_smoke.mjs PATH_TO_VELMORA      (inside scripts/with-x11)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const program = process.argv[2];
if (!program) {
  console.error('usage: node webdriver_smoke.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

const alive = (pid) => fs.access(`/proc/${pid}`).then(() => true, () => false);

/** The processes `pid` started, and theirs, that still run. */
async function descendantsOf(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
  const lists = await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '')));
  const children = lists.join(' ').split(/\s+/).filter(Boolean).map(Number);
  const below = await Promise.all(children.map(descendantsOf));
  return [...children, ...below.flat()];
}

/** Ends the program the driver started, and the web engine's processes with it. */
async function endProgram(driverPid) {
  const all = await descendantsOf(driverPid);
  for (const pid of all) {
    try { process.kill(pid, 'SIGTERM'); } catch { /* gone already */ }
  }
  for (let i = 0; i < 50; i++) {
    if (!(await Promise.all(all.map(alive))).some(Boolean)) return;
    await sleep(100);
  }
  for (const pid of all) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
  }
}

const home = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-webdriver-'));
for (const folder of ['data', 'config', 'cache']) await fs.mkdir(path.join(home, folder));
const port = await freePort();
// The driver starts the program with its own environment: a fresh profile.
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
const base = `http://127.0.0.1:${port}`;

async function call(method, route, body) {
  const response = await fetch(`${base}${route}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

let session = null;
let failed = false;
const check = (label, actual, expected) => {
  const ok = JSON.stringify(actual) === JSON.stringify(expected);
  if (!ok) failed = true;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}${ok ? '' : `: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`}`);
};

try {
  await until('the driver', () => call('GET', '/status').then((s) => s.ready));
  const created = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(program), args: [] } } },
  });
  session = `/session/${created.sessionId}`;
  check('the session names the program', created.capabilities.browserName, 'velmora');
  check('the session drives the main page', await call('GET', `${session}/url`), 'velmora://app/index.html');
  const script = (source) => call('POST', `${session}/execute/sync`, { script: source, args: [] });
  await until('the sign-in screen', () => script("return document.body.classList.contains('is-signed-out')"));
  const find = async (selector) => Object.values(await call('POST', `${session}/element`, { using: 'css selector', value: selector }))[0];
  const label = await find('#signin-google-btn .signin-google-label');
  check('the sign-in button', await call('GET', `${session}/element/${label}/text`), 'Continue with Google');
  check('the page is the front end embedded in the program', await script('return document.title'), 'velmora');
  const handles = await call('GET', `${session}/window/handles`);
  check('every window of the program is reachable', handles.length > 1, true);
} catch (err) {
  failed = true;
  console.log(`FAIL ${err.message}`);
} finally {
  if (session) await call('DELETE', session).catch(() => {});
  // The program the driver started must not outlive the test.
  await endProgram(driver.pid);
  const exited = new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.once('exit', resolve)));
  driver.kill();
  await exited;
  // A web engine process may still flush its shader cache while it exits.
  await fs.rm(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
process.exitCode = failed ? 1 : 0;
