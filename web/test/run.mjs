// Runs every page test (*.test.mjs beside this file) and ends with the line
// "web: N passed, M failed"; exits non-zero when anything failed.
import { run } from 'node:test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));

let passed = 0;
let failed = 0;
const failures = [];

// One browser per file; a file that hangs fails after ten minutes (a file of
// 20 s took over five beside the whole-program tests on two cores).
const concurrency = Math.max(1, Math.min(files.length, Math.floor(os.availableParallelism() / 2)));
const stream = run({ files, concurrency, timeout: 600000 });
stream.on('test:pass', (data) => {
  if (data.details?.type === 'suite') return;
  passed += 1;
  console.log(`ok   ${data.name}`);
});
stream.on('test:fail', (data) => {
  if (data.details?.type === 'suite') return;
  failed += 1;
  const error = data.details?.error;
  const cause = error?.cause ?? error;
  failures.push(`${data.file ? path.basename(data.file) : ''} › ${data.name}\n${cause?.stack ?? cause?.message ?? cause}`);
  console.log(`FAIL ${data.name}`);
});
stream.on('test:stderr', (data) => process.stderr.write(data.message));
stream.on('test:stdout', (data) => process.stdout.write(data.message));
stream.on('end', () => {
  for (const failure of failures) console.log(`\n--- ${failure}`);
  if (files.length === 0) failed += 1;
  console.log(`web: ${passed} passed, ${failed} failed`);
  // A file that timed out can still hold its browser or server open, which
  // would keep this process, and the script waiting for it, alive for ever.
  process.exit(failed > 0 || passed === 0 ? 1 : 0);
});
// The stream must be consumed for its events to flow.
stream.resume?.();
