// The frame of a whole-program test: what it started is stopped however it
// ends, its programs are checked for sanitizer reports, and on a failure
// every log it collected is printed (Scenario); and the one wait for the
// program's start-up (ready).
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { EntryFixture, pipewireNodes, recordStreams, runWithin, soundServer, stopProcess } from './desktop.mjs';
import { FakeService } from './fakes.mjs';
import {
  Checks, Program, collectLines, freshHome, launch, sanitizerReportsIn, startWatcher, stopWatcher, until,
} from './program.mjs';

/**
 * Waits until `program` (from Program.start or launch) is ready to dictate:
 * its start-up is over (the engine's pre-warm is its last step; the tray,
 * the shortcuts, the CapsLock hook and the microphone are set up before it)
 * and the pre-warmed microphone has had its first buffer, which the private
 * PulseAudio server hands a stream that has just opened only about a second
 * later: a recording before then hears nothing. PipeWire tells of no buffer
 * handed over; there the microphone's stream is running in the graph, which
 * it is once it is linked to the source. With `trayHost`, also until the tray
 * icon is registered with the host, which can come after.
 */
export async function ready(program, { trayHost = false } = {}) {
  await program.waitForLog('Whisper model pre-warmed');
  if (trayHost) await program.waitForLog('Tray icon registered with the tray host');
  const processes = await program.processes();
  const microphoneRuns = soundServer.name === 'pipewire'
    ? () => pipewireNodes().some((node) => processes.includes(node.pid) && node.state === 'running')
    : () => recordStreams().some((stream) => processes.includes(stream.pid) && stream.bufferedUsec > 0);
  await until("the microphone's first buffer", microphoneRuns, 20000);
}

/**
 * One test's run. What the test starts through it is ended when the test is
 * over, the last started first; programs are checked for sanitizer reports
 * as they stop. `checks` holds the test's results.
 */
export class Scenario {
  checks = new Checks();
  #ends = [];
  #logs = [];

  /**
   * Runs `body`, whose error fails the test; then, on a failure, prints every
   * log registered; ends what was started and sets the exit code.
   */
  async run(body) {
    try {
      await body();
    } catch (err) {
      this.checks.fail(err.stack ?? err.message);
    }
    if (this.checks.failed) for (const { who, text } of this.#logs) console.log(`${who} said:\n${text()}`);
    for (const end of this.#ends.reverse()) {
      try {
        await end();
      } catch (err) {
        this.checks.fail(`ending the test: ${err.stack ?? err.message}`);
      }
    }
    process.exitCode = this.checks.failed ? 1 : 0;
  }

  /** Has `end()` run once the test is over, before what was registered earlier. */
  atEnd(end) {
    this.#ends.push(end);
  }

  /** Has `text()` printed, as what `who` said, if the test fails. */
  logOf(who, text) {
    this.#logs.push({ who, text });
  }

  /** A fresh home (freshHome), removed at the end. */
  async home() {
    const profile = await freshHome();
    this.atEnd(() => profile.remove());
    return profile;
  }

  /** A folder of its own in the temporary folder, named from `prefix`, removed at the end. */
  async folder(prefix) {
    const folder = await fs.mkdtemp(path.join(os.tmpdir(), prefix));
    this.atEnd(() => fs.rm(folder, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
    return folder;
  }

  /** A FakeService, closed at the end. */
  async service() {
    const service = await FakeService.start();
    this.atEnd(() => service.close());
    return service;
  }

  /**
   * A stand-in relay, a service of this scenario's, that answers every
   * dictation with its `transcript`: the test sets it before each.
   */
  async relay(transcript = '') {
    const relay = await this.service();
    relay.transcript = transcript;
    relay.on('/transcribe', () => ({ json: { transcript: relay.transcript } }));
    return relay;
  }

  /**
   * The program started by WebDriver (Program.start), stopped and checked at
   * the end; its log (the last `logTail` characters of it) is told on a failure.
   */
  async program(binary, env, { args = [], logTail } = {}) {
    const program = await Program.start(binary, env, args);
    this.logOf('the program', () => (logTail ? program.log.slice(-logTail) : program.log));
    this.atEnd(() => program.stopAndCheck(this.checks));
    return program;
  }

  /** The program started directly (launch), stopped and checked at the end; its log is told on a failure. */
  launch(binary, args, env) {
    const program = launch(binary, args, env);
    this.logOf('a start of the program', () => program.log);
    this.atEnd(async () => {
      await program.stop();
      this.checks.check('a start reported no memory error or undefined behaviour', sanitizerReportsIn(program.log), []);
    });
    return program;
  }

  /** The entry fixture (EntryFixture.start), stopped at the end; its lines are told on a failure. */
  async fixture(binary, args = []) {
    const fixture = await EntryFixture.start(binary, args);
    this.logOf('the entry fixture', () => fixture.lines.join('\n'));
    this.atEnd(() => fixture.stop());
    return fixture;
  }

  /**
   * The late paster fixture, given the focus; `delays` is its argument (how
   * long after each Ctrl+V it fetches: milliseconds or "never", by commas).
   * Its output lines collect in `lines`, `window` is its X window; it is
   * stopped at the end.
   */
  async latePaster(binary, delays) {
    const child = this.process(spawn(binary, [String(delays)], { stdio: ['ignore', 'pipe', 'inherit'] }));
    const paster = { child, lines: collectLines(child) };
    this.logOf('the late paster', () => paster.lines.join('\n'));
    await until('the late paster to show its window', () => paster.lines.includes('ready'), 20000);
    paster.window = runWithin(20000, 'xdotool', 'search', '--sync', '--pid', String(child.pid)).split('\n').at(-1);
    runWithin(20000, 'xdotool', 'windowactivate', '--sync', paster.window);
    return paster;
  }

  /** The tray watcher fixture (startWatcher), stopped at the end; its lines are told on a failure. */
  async watcher(binary) {
    const watcher = await startWatcher(binary);
    this.logOf('the watcher', () => watcher.lines.join('\n'));
    this.atEnd(() => stopWatcher(watcher));
    return watcher;
  }

  /**
   * A process the test spawned (a browser, a panel), ended at the end; the
   * end of what it printed (`child.log`, when it collects one) is told on a
   * failure, as what `who` said.
   */
  process(child, who) {
    if (who) this.logOf(who, () => (child.log ?? '').slice(-3000));
    this.atEnd(() => stopProcess(child));
    return child;
  }
}
