// The real program driven by WebKitWebDriver, in a fresh profile: helpers the
// end-to-end scripts share. Run them inside scripts/with-x11.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.once('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

/** Polls `check` until it gives a truthy value; its errors count as "not yet". */
export async function until(what, check, timeoutMs = 60000) {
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

/** The exit status of a program started with launch(), or 'still running' once `ms` have passed. */
export const exitWithin = (program, ms) => Promise.race([program.exited, sleep(ms).then(() => 'still running')]);

/** Whether `pid` still runs (an ended process its parent has not reaped yet does not). */
const alive = (pid) => fs.readFile(`/proc/${pid}/stat`, 'utf8').then(
  (stat) => stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z', () => false);

/** The processes `pid` started that still run. */
async function childrenOf(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
  const lists = await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => '')));
  return lists.join(' ').split(/\s+/).filter(Boolean).map(Number);
}

/** The processes `pid` started, and theirs, that still run. */
async function descendantsOf(pid) {
  const children = await childrenOf(pid);
  const below = await Promise.all(children.map(descendantsOf));
  return [...children, ...below.flat()];
}

const signal = (pids, name) => {
  for (const pid of pids) {
    try { process.kill(pid, name); } catch { /* gone already */ }
  }
};

/** Waits up to `ms` for every one of `pids` to end; whether they all did. */
const ended = (pids, ms) => until(`processes ${pids.join(', ')} to end`,
  async () => !(await Promise.all(pids.map(alive))).some(Boolean), ms).then(() => true, () => false);

/**
 * Stops what `rootPid` started: first its own children, with the time a
 * program needs for its clean-up (the web processes they started follow
 * them), then whatever is left; what still runs after that is killed.
 */
async function endTree(rootPid) {
  const all = await descendantsOf(rootPid);
  const direct = await childrenOf(rootPid);
  signal(direct, 'SIGTERM');
  await ended(direct, 10000);
  signal(all, 'SIGTERM');
  if (!(await ended(all, 5000))) signal(all, 'SIGKILL');
}

/** A results list printed as "ok"/"FAIL" lines; `failed` decides the exit code. */
export class Checks {
  failed = false;

  check(label, actual, expected) {
    const ok = JSON.stringify(actual) === JSON.stringify(expected);
    if (!ok) this.failed = true;
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}${ok ? '' : `: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`}`);
    return ok;
  }

  fail(message) {
    this.failed = true;
    console.log(`FAIL ${message}`);
  }
}

/**
 * The sanitizer reports (memory errors, undefined behaviour) in a program's
 * output, each with the stack that follows it.
 */
export function sanitizerReportsIn(log) {
  const lines = log.split('\n');
  const reports = [];
  lines.forEach((line, i) => {
    if (/runtime error:|ERROR: (Address|Leak|Thread)Sanitizer/.test(line)) reports.push(lines.slice(i, i + 40).join('\n'));
  });
  return reports;
}

/** A temporary home with the data, config and cache folders the program uses. */
export async function freshHome() {
  const home = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-'));
  for (const folder of ['data', 'config', 'cache']) await fs.mkdir(path.join(home, folder));
  return {
    home,
    env: {
      HOME: home,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
    },
    dataDir: path.join(home, 'data', 'com.velmora.app'),
    remove: () => fs.rm(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }),
  };
}

/**
 * The program started by WebKitWebDriver with `env` on top of ours (and
 * `args` on its command line). Its standard output and error collect in `log`
 * (and are echoed when VELMORA_E2E_VERBOSE is set).
 */
export class Program {
  static async start(binary, env = {}, args = []) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const program = new Program(driver, `http://127.0.0.1:${port}`);
    await until('the driver', () => program.call('GET', '/status').then((s) => s.ready), 30000);
    const created = await program.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: path.resolve(binary), args } } },
    });
    program.session = `/session/${created.sessionId}`;
    program.capabilities = created.capabilities;
    program.mainHandle = await program.call('GET', `${program.session}/window`);
    return program;
  }

  constructor(driver, base) {
    this.driver = driver;
    this.base = base;
    this.log = '';
    const collect = (chunk) => {
      const text = chunk.toString();
      this.log += text;
      if (process.env.VELMORA_E2E_VERBOSE) process.stderr.write(text);
    };
    driver.stdout.on('data', collect);
    driver.stderr.on('data', collect);
  }

  async call(method, route, body) {
    const response = await fetch(`${this.base}${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }

  /** Waits until the program has printed a line containing `needle`. */
  waitForLog(needle, timeoutMs = 60000) {
    return until(`the program to say "${needle}"`, () => this.log.includes(needle), timeoutMs);
  }

  /** Runs `source` (a function body) in the current window's page. */
  script(source, ...args) {
    return this.call('POST', `${this.session}/execute/sync`, { script: source, args });
  }

  /** Runs `source` in the page; it ends by calling `arguments[arguments.length - 1](value)`. */
  asyncScript(source, ...args) {
    return this.call('POST', `${this.session}/execute/async`, { script: source, args });
  }

  /** Calls a back-end command through the page's real bridge; resolves with {ok, value} or {ok:false, error}. */
  invoke(name, args = {}) {
    return this.asyncScript(
      `const done = arguments[arguments.length - 1];
       import('velmora://app/src/bridge.js').then(({ invoke }) => invoke(arguments[0], arguments[1]))
         .then((value) => done({ ok: true, value: value ?? null }), (error) => done({ ok: false, error: String(error) }));`,
      name, args);
  }

  /**
   * Collects the payloads of `event` in the current window's page from now
   * on, with one listener a page; `afresh` forgets those collected before.
   * Resolves with how many were collected before.
   */
  collect(event, afresh) {
    return this.asyncScript(
      `const done = arguments[arguments.length - 1];
       const [event, afresh] = arguments;
       const collected = (window.__e2eEvents = window.__e2eEvents || {});
       if (collected[event]) {
         if (afresh) collected[event].length = 0;
         return done(collected[event].length);
       }
       collected[event] = [];
       import('velmora://app/src/bridge.js').then(({ listen }) => {
         listen(event, (payload) => collected[event].push(payload));
         done(0);
       });`,
      event, afresh);
  }

  /** Starts collecting the payloads of `event` in the current window's page afresh. */
  async listenFor(event) {
    await this.collect(event, true);
  }

  /** The payloads of `event` the current window's page has received since listenFor. */
  received(event) {
    return this.script('return (window.__e2eEvents || {})[arguments[0]] || []', event);
  }

  /**
   * Starts a recording through the current window's page, as its button
   * does (toggle_recording); resolves with the answer once the page has
   * heard that the recording runs.
   */
  async startRecording() {
    const before = await this.collect('recording-state', false);
    const started = await this.invoke('toggle_recording');
    if (!started.ok) throw new Error(`toggle_recording (start): ${started.error}`);
    await until('the page to hear that the recording runs',
      async () => (await this.received('recording-state')).slice(before).includes('Recording'), 20000);
    return started;
  }

  /** The text of the page's open alert (or confirmation); fails when none is open. */
  alertText() {
    return this.call('GET', `${this.session}/alert/text`);
  }

  /** Answers the page's open alert (or confirmation) with OK. */
  acceptAlert() {
    return this.call('POST', `${this.session}/alert/accept`, {});
  }

  async find(selector) {
    const element = await this.call('POST', `${this.session}/element`, { using: 'css selector', value: selector });
    return Object.values(element)[0];
  }

  async click(selector) {
    await this.call('POST', `${this.session}/element/${await this.find(selector)}/click`, {});
  }

  async text(selector) {
    return this.call('GET', `${this.session}/element/${await this.find(selector)}/text`);
  }

  async type(selector, text) {
    const element = await this.find(selector);
    await this.call('POST', `${this.session}/element/${element}/clear`, {});
    await this.call('POST', `${this.session}/element/${element}/value`, { text });
  }

  handles() {
    return this.call('GET', `${this.session}/window/handles`);
  }

  switchTo(handle) {
    return this.call('POST', `${this.session}/window`, { handle });
  }

  /** Switches to the window whose page address ends with `page`; returns its handle. */
  async switchToPage(page) {
    return until(`a window showing ${page}`, async () => {
      for (const handle of await this.handles()) {
        await this.switchTo(handle);
        if ((await this.call('GET', `${this.session}/url`)).endsWith(page)) return handle;
      }
      return null;
    }, 20000);
  }

  url() {
    return this.call('GET', `${this.session}/url`);
  }

  /** The sanitizer reports the program printed so far (see sanitizerReportsIn). */
  sanitizerReports() {
    return sanitizerReportsIn(this.log);
  }

  /** Stops the program, then checks (once) that it printed no sanitizer report. */
  async stopAndCheck(checks) {
    await this.stop();
    if (this.checked) return;
    this.checked = true;
    checks.check('the program reported no memory error or undefined behaviour', this.sanitizerReports(), []);
  }

  /** The processes of the program and of its driver. */
  async processes() {
    return [this.driver.pid, ...(await descendantsOf(this.driver.pid))];
  }

  /**
   * Ends the program as the session would at log-out (a termination signal,
   * so it runs its own clean-up), its web processes, and then the driver's
   * session: the driver would kill the program outright.
   */
  async stop() {
    await endTree(this.driver.pid);
    if (this.session) await this.call('DELETE', this.session).catch(() => {});
    this.session = null;
    if (this.driver.exitCode !== null || this.driver.signalCode !== null) return;  // stopped before
    const exited = new Promise((resolve) => this.driver.once('exit', resolve));
    this.driver.kill();
    await exited;
  }
}

/**
 * One dictation through the page's bridge: `toggle_recording` starts it,
 * `feedMicrophone()` plays speech into the private microphone once the page
 * has heard it start, a second call stops it. Resolves once `relay` (a
 * FakeService) has the clip.
 */
export async function dictateThroughPage(program, relay, feedMicrophone) {
  const before = relay.requestsTo('/transcribe').length;
  await program.startRecording();
  await feedMicrophone();
  const stopped = await program.invoke('toggle_recording');
  if (!stopped.ok) throw new Error(`toggle_recording (stop): ${stopped.error}`);
  await relay.waitForRequests('/transcribe', before + 1);
}

/** Collects what `child` prints on standard output into `lines`, one entry a complete line; returns `lines`. */
export function collectLines(child, lines = []) {
  let partial = '';
  child.stdout.on('data', (chunk) => {
    partial += chunk.toString();
    const complete = partial.split('\n');
    partial = complete.pop();
    lines.push(...complete);
  });
  return lines;
}

/** The watcher fixture, once it owns its name: its output lines ("ready", "registered NAME", "sender NAME"). */
export async function startWatcher(watcherBinary) {
  const child = spawn(watcherBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const watcher = { child, lines: collectLines(child) };
  await until('the watcher to own its name', () => {
    if (watcher.lines.some((line) => line.startsWith('lost'))) throw new Error(watcher.lines.join('; '));
    return watcher.lines.includes('ready');
  }, 20000);
  return watcher;
}

/** Ends a watcher that startWatcher started, by the end of its input (as its owner leaves) or by `signal`. */
export async function stopWatcher(watcher, signal) {
  if (watcher.child.exitCode !== null || watcher.child.signalCode !== null) return;
  const exited = new Promise((resolve) => watcher.child.once('exit', resolve));
  if (signal) watcher.child.kill(signal);
  else watcher.child.stdin.end();
  await exited;
}

/**
 * The program started directly (no WebDriver) with `args`; its output
 * collects in `log`, and `exited` resolves with its exit code or signal.
 */
export function launch(binary, args, env) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const program = { child, log: '' };
  const collect = (chunk) => {
    program.log += chunk.toString();
    if (process.env.VELMORA_E2E_VERBOSE) process.stderr.write(chunk);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  program.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
  program.waitForLog = (needle, ms = 60000) => until(`the program to say "${needle}"`, () => {
    if (child.exitCode !== null) throw new Error(`the program exited with ${child.exitCode}`);
    return program.log.includes(needle);
  }, ms);
  program.processes = async () => [child.pid, ...(await descendantsOf(child.pid))];
  program.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill();
    await exited;
  };
  return program;
}
