// The desktop around the program under test: the GTK entry fixture (another
// process whose entry receives the pasted text), the X pointer and keyboard,
// and speech played into the private sound server's microphone.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { collectLines, until } from './program.mjs';

/**
 * The private sound server the test runs against: "pipewire" inside
 * scripts/with-pipewire, else "pulseaudio" (scripts/with-pulse); `script` is
 * the one that ends and starts it (--kill-server, --start-server).
 */
export const soundServer = process.env.WITH_PIPEWIRE_DIR
  ? { name: 'pipewire', script: fileURLToPath(new URL('../../../scripts/with-pipewire', import.meta.url)) }
  : { name: 'pulseaudio', script: fileURLToPath(new URL('../../../scripts/with-pulse', import.meta.url)) };

/** Runs an X or sound tool; returns its trimmed standard output. */
export function run(command, ...args) {
  return execFileSync(command, args, { encoding: 'utf8' }).trim();
}

/** As run(), but a tool that waits for something (xdotool --sync) gives up after `ms`. */
export function runWithin(ms, command, ...args) {
  return execFileSync(command, args, { encoding: 'utf8', timeout: ms, killSignal: 'SIGKILL' }).trim();
}

/**
 * The entry fixture (tests/desktop/entry_fixture): it prints "ready",
 * "name=TEXT", "secret=TEXT" and "focused name|secret", and obeys "focus
 * name", "select", "quit" on its standard input.
 */
export class EntryFixture {
  static async start(binary, args = []) {
    const fixture = new EntryFixture(spawn(binary, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
    await fixture.waitForLine((line) => line === 'ready', 20000);
    return fixture;
  }

  constructor(child) {
    this.child = child;
    this.lines = collectLines(child);
  }

  send(command) {
    this.child.stdin.write(`${command}\n`);
  }

  /** Waits for a line (after any seen before) that satisfies `test`; returns it. */
  waitForLine(test, timeoutMs = 20000) {
    return until('the fixture to print the awaited line', () => this.lines.find(test), timeoutMs).catch(() => {
      throw new Error(`the fixture did not print the awaited line (it printed: ${JSON.stringify(this.lines)})`);
    });
  }

  /** The name entry's text as last reported. */
  get nameText() {
    const last = [...this.lines].reverse().find((line) => line.startsWith('name='));
    return last === undefined ? undefined : last.slice('name='.length);
  }

  /** Moves the fixture to the top-left corner and gives it the focus. */
  activate() {
    // A search walks every window; one that another program destroys meanwhile
    // (a browser's short-lived popups) fails it with BadWindow: search again.
    let windows = [];
    for (let attempt = 1; ; attempt++) {
      try {
        windows = runWithin(20000, 'xdotool', 'search', '--sync', '--pid', String(this.child.pid)).split('\n');
        break;
      } catch (err) {
        if (attempt === 5) throw err;
      }
    }
    const window = windows[windows.length - 1];
    runWithin(20000, 'xdotool', 'windowsize', window, '400', '200', 'windowmove', window, '0', '0', 'windowactivate', '--sync', window);
    this.window = window;
    return window;
  }

  hasFocus() {
    return run('xdotool', 'getactivewindow') === this.window;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill();
    await exited;
  }
}

/**
 * Debian's Chromium as a user starts it (no accessibility flag), on a profile
 * folder of its own, showing `url`; what it prints collects in `browser.log`.
 */
export function startChromium(profileFolder, url, env = {}) {
  const browser = spawn('chromium', [
    '--no-sandbox', `--user-data-dir=${profileFolder}`, '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-gpu', '--ozone-platform=x11', url,
  ], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  browser.log = '';
  browser.stdout.on('data', (chunk) => { browser.log += chunk; });
  browser.stderr.on('data', (chunk) => { browser.log += chunk; });
  return browser;
}

/**
 * Debian's firefox-esr as a user starts it, on the fresh profile folder
 * `profileFolder` (which it must not share), showing `url`: the profile is
 * told only not to open its first-run pages over the one asked for. What it
 * prints collects in `browser.log`.
 */
export async function startFirefox(profileFolder, url, env = {}) {
  await fs.writeFile(path.join(profileFolder, 'user.js'), [
    'user_pref("browser.aboutwelcome.enabled", false);',
    'user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);',
    'user_pref("browser.startup.homepage_override.mstone", "ignore");',
    'user_pref("trailhead.firstrun.didSeeAboutWelcome", true);',
  ].join('\n'));
  const browser = spawn('firefox-esr', ['--profile', profileFolder, '--no-remote', url],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  browser.log = '';
  browser.stdout.on('data', (chunk) => { browser.log += chunk; });
  browser.stderr.on('data', (chunk) => { browser.log += chunk; });
  return browser;
}

/** Ends a child process, once, and waits for it; one that has ended already is left alone. */
export async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill();
  await exited;
}

/**
 * Ends the process group that a child spawned `detached` leads, and waits for
 * the child. A program that answers SIGTERM by asking to save its document
 * (kwrite) is killed once it has not ended within `graceMs`.
 */
export async function stopProcessGroup(child, graceMs = 10000) {
  const exited = child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve() : new Promise((resolve) => child.once('exit', resolve));
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone already */ }
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, graceMs, 'late'); });
  if (await Promise.race([exited, late]) === 'late') {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone already */ }
    await exited;
  }
  clearTimeout(timer);
}

/** A real X click at screen coordinates. */
export function clickAt(x, y) {
  run('xdotool', 'mousemove', String(x), String(y));
  run('xdotool', 'click', '1');
}

/**
 * The record streams of the private sound server, as `pactl list
 * source-outputs` tells of them: [{pid, name, corked, bufferedUsec}]; a
 * stream's buffered time (its buffer latency) is 0 until the server has
 * handed it its first buffer.
 */
export function recordStreams() {
  return run('pactl', 'list', 'source-outputs').split(/^Source Output #/m).slice(1).map((block) => ({
    pid: Number(/application\.process\.id = "(\d+)"/.exec(block)?.[1]),
    name: /media\.name = "([^"]*)"/.exec(block)?.[1],
    corked: /Corked: (\w+)/.exec(block)?.[1],
    bufferedUsec: Number(/Buffer Latency: (\d+) usec/.exec(block)?.[1] ?? 0),
  }));
}

/**
 * The nodes of the private PipeWire server (scripts/with-pipewire), as
 * pw-dump lists them: [{pid, mediaName, state, latencyMs}]; `latencyMs` is
 * the latency a stream asked for, NaN for a node that asked for none.
 */
export function pipewireNodes() {
  const text = run('pw-dump');
  // It may go on with updates that came while it listed: only the listing.
  const listing = JSON.parse(text.slice(0, text.indexOf('\n]') + 2));
  return listing.filter((object) => object.type === 'PipeWire:Interface:Node').map((node) => {
    const props = node.info?.props ?? {};
    const [frames, rate] = String(props['node.latency'] ?? '').split('/').map(Number);
    return {
      pid: Number(props['application.process.id']),
      mediaName: props['media.name'],
      state: node.info?.state,
      latencyMs: (1000 * frames) / rate,
    };
  });
}

/** Speaks `text` with espeak-ng into the private sound server's microphone. */
export async function speak(text) {
  const folder = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-speech-'));
  const file = path.join(folder, 'speech.wav');
  try {
    run('espeak-ng', '-w', file, text);
    run('paplay', '-d', 'vspk', file);
  } finally {
    await fs.rm(folder, { recursive: true, force: true });
  }
}
