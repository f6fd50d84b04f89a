// Runs every page test (*.test.mjs beside this file) in Chromium and, at the
// same time, the files of WEBKITGTK_FILES in WebKitGTK on a private display
// of scripts/with-x11 (as `run.mjs --engine webkitgtk`, whose lines come out
// marked "[webkitgtk]"). Ends with the line "web: N passed, M failed" (", K
// skipped" when a test needs what one engine lacks); exits non-zero when
// anything failed.
import { run } from 'node:test';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The pages' bridge, the shortcut editor (whose key events differ most
// between engines), and the switches, lists and dialogs of Learning and
// Settings, and the toasts' buttons. The other files lean on playwright's
// page clock.
const WEBKITGTK_FILES = ['bridge.test.mjs', 'learning-settings.test.mjs', 'recording.test.mjs', 'toasts.test.mjs'];

const engineArg = process.argv.indexOf('--engine');
const engine = engineArg > 0 ? process.argv[engineArg + 1] : 'chromium';
// The test files started below read it.
process.env.VELMORA_PAGE_ENGINE = engine;
const all = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
const files = (engine === 'webkitgtk' ? WEBKITGTK_FILES : all).map((f) => path.join(here, f));

const counts = { passed: 0, failed: 0, skipped: 0 };
const failures = [];

/** The WebKitGTK run as a process of its own; resolves with its counts. */
function runWebKitGtk() {
  const child = spawn(path.join(here, '../../scripts/with-x11'), [process.execPath, fileURLToPath(import.meta.url), '--engine', 'webkitgtk'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const result = { passed: 0, failed: 1, skipped: 0 };
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    const summary = /^webkitgtk: (\d+) passed, (\d+) failed, (\d+) skipped$/.exec(line);
    if (summary) [result.passed, result.failed, result.skipped] = summary.slice(1).map(Number);
    console.log(`[webkitgtk] ${line}`);
  });
  child.stderr.on('data', (chunk) => process.stderr.write(chunk));
  return new Promise((resolve) => {
    child.once('close', (status) => {
      if (status !== 0 && result.failed === 0) result.failed = 1;
      resolve(result);
    });
  });
}

const webkitgtk = engine === 'chromium' ? runWebKitGtk() : null;

// One browser per file; a file that hangs fails after ten minutes (a file of
// 20 s took over five beside the whole-program tests on two cores).
const share = engine === 'chromium' ? 2 : 4;
const concurrency = Math.max(1, Math.min(files.length, Math.floor(os.availableParallelism() / share)));
const stream = run({ files, concurrency, timeout: 600000 });
stream.on('test:pass', (data) => {
  if (data.details?.type === 'suite') return;
  if (data.skip) {
    counts.skipped += 1;
    console.log(`skip ${data.name} (${data.skip})`);
    return;
  }
  counts.passed += 1;
  console.log(`ok   ${data.name}`);
});
stream.on('test:fail', (data) => {
  if (data.details?.type === 'suite') return;
  counts.failed += 1;
  const error = data.details?.error;
  const cause = error?.cause ?? error;
  failures.push(`${data.file ? path.basename(data.file) : ''} › ${data.name}\n${cause?.stack ?? cause?.message ?? cause}`);
  console.log(`FAIL ${data.name}`);
});
stream.on('test:stderr', (data) => process.stderr.write(data.message));
stream.on('test:stdout', (data) => process.stdout.write(data.message));
stream.on('end', async () => {
  for (const failure of failures) console.log(`\n--- ${failure}`);
  if (files.length === 0 || counts.passed === 0) counts.failed += 1;
  if (engine !== 'chromium') {
    console.log(`${engine}: ${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped`);
    process.exit(counts.failed > 0 ? 1 : 0);
  }
  const other = await webkitgtk;
  for (const key of Object.keys(counts)) counts[key] += other[key];
  const skipped = counts.skipped ? `, ${counts.skipped} skipped` : '';
  console.log(`web: ${counts.passed} passed, ${counts.failed} failed${skipped}`);
  // A file that timed out can still hold its browser or server open, which
  // would keep this process, and the script waiting for it, alive for ever.
  process.exit(counts.failed > 0 ? 1 : 0);
});
// The stream must be consumed for its events to flow.
stream.resume?.();
