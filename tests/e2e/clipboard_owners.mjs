// Every target of another program's clipboard comes back after a paste, and
// a slow owner costs the dictation nothing:
//  - an owner offering text, HTML, a PNG of 20 MB and a custom target, then
//    the same with a PNG of 50 MB, 10 rounds each: after each paste the
//    clipboard offers every target again, with the same bytes;
//  - an owner that answers each request 700 ms after it came, in turns with
//    a plain text on the clipboard: the time from the stop to the text in
//    the entry is no longer with the slow owner, and its every target comes
//    back.
// Each dictation lands in the GTK entry fixture.
//   node clipboard_owners.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_CLIPBOARD_OWNER
//   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { NOT_CONTENT, clipboardBytes, clipboardTargets, copyText, noisePngOfSize, textComesBack } from './lib/clipboard.mjs';
import { run, stopProcess } from './lib/desktop.mjs';
import { collectLines, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary, ownerBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !ownerBinary) {
  console.error('usage: node clipboard_owners.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_CLIPBOARD_OWNER');
  process.exit(2);
}
const ROUNDS = 10;
const TIMED_ROUNDS = 5;
// Stop to text may differ by this much without counting as slower: the
// machine is shared. Saving a 700 ms owner's five targets in turn at the
// stop costs over 4 s.
const SLACK_MS = 700;

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const work = await test.folder('velmora-owners-');
const clip = path.join(work, 'clip.wav');
let program = null;
let fixture = null;
let owner = null;
let round = 0;

const html = Buffer.from('<meta charset="utf-8"><p>Caf\u00e9 <b>menu</b>, copied whole</p>');
const text = Buffer.from('Caf\u00e9 menu, copied whole');
const notes = Buffer.from([...Array(4096).keys()].map((i) => (i * 37) & 0xff));

/** The owner fixture serving `targets` ({name: Buffer}); resolves once it holds the clipboard. */
async function startOwner(targets, args = []) {
  const files = [];
  for (const [name, bytes] of Object.entries(targets)) {
    const file = path.join(work, `target-${files.length}`);
    await fs.writeFile(file, bytes);
    files.push(`${name}=${file}`);
  }
  const child = test.process(spawn(ownerBinary, [...args, ...files], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const started = { child, lines: collectLines(child), targets };
  await until('the owner to hold the clipboard', () => started.lines.includes('owned'), 60000);
  return started;
}

/** Has the owner take the clipboard again; resolves once it holds it. */
async function ownAgain() {
  const owned = owner.lines.filter((line) => line === 'owned').length;
  owner.child.stdin.write('own\n');
  await until('the owner to hold the clipboard again', () => owner.lines.filter((line) => line === 'owned').length > owned, 20000);
}

/**
 * One dictation into the entry, with the clip in the microphone; resolves
 * with the milliseconds from the stop to the text in the entry.
 */
async function dictate() {
  round += 1;
  relay.transcript = `round ${'x'.repeat(round)} arrives`;
  const from = fixture.lines.length;
  const before = relay.requestsTo('/transcribe').length;
  await program.startRecording();
  run('paplay', '-d', 'vspk', clip);
  const stopAt = Date.now();
  const stopping = program.invoke('toggle_recording');
  const words = new RegExp(`round ${'x'.repeat(round)} arrives`, 'i');
  let textAt = 0;
  await until('the dictation in the entry', () => {
    if (fixture.lines.slice(from).some((line) => line.startsWith('name=') && words.test(line))) textAt = Date.now();
    return textAt;
  }, 30000);
  const stopped = await stopping;
  if (!stopped.ok) throw new Error(`toggle_recording (stop): ${stopped.error}`);
  await relay.waitForRequests('/transcribe', before + 1);
  return textAt - stopAt;
}

/** The targets that came back other than their owner served them, once the owner has handed the clipboard over. */
async function targetsNotBack(targets, what) {
  await until(`${what} to come back`, () => {
    const offered = (clipboardTargets() ?? []).filter((target) => !NOT_CONTENT.has(target));
    return Object.keys(targets).every((target) => offered.includes(target));
  }, 30000).catch(() => {});
  return Object.entries(targets).filter(([target, bytes]) => {
    try {
      return !clipboardBytes(target).equals(bytes);
    } catch {
      return true;
    }
  }).map(([target]) => target);
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'a few words for the clipboard test');
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') }, { logTail: 20000 });
  await ready(program);
  await program.switchTo(program.mainHandle);
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // ---- large images beside text, HTML and a custom target --------------------------------------
  for (const megabytes of [20, 50]) {
    const targets = {
      UTF8_STRING: text,
      'text/html': html,
      'image/png': noisePngOfSize(megabytes * 1000 * 1000),
      'application/x-velmora-test-notes': notes,
    };
    owner = await startOwner(targets);
    const failed = [];
    for (let i = 0; i < ROUNDS; i++) {
      const roundStart = Date.now();
      if (i > 0) await ownAgain();
      await dictate();
      const dictated = Date.now();
      const notBack = await targetsNotBack(targets, `the ${megabytes} MB clipboard`);
      if (notBack.length) failed.push(`round ${i + 1}: ${notBack.join(', ')}`);
      console.log(`${megabytes} MB, round ${i + 1}: dictation ${dictated - roundStart} ms, check ${Date.now() - dictated} ms`);
    }
    if (failed.length) console.log(program.log.split('\n').filter((line) => /clipboard/.test(line)).join('\n'));
    checks.check(`with a ${megabytes} MB image every target came back, byte for byte, ${ROUNDS} times`, failed, []);
    await stopProcess(owner.child);
    owner = null;
  }

  // ---- an owner slow to answer, in turns with a plain text -----------------------------------------
  const slowTargets = {
    UTF8_STRING: text,
    'text/html': html,
    'image/png': noisePngOfSize(200 * 1000),
    'application/x-velmora-test-notes': notes,
  };
  const plain = [];
  const slow = [];
  const slowFailed = [];
  for (let i = 0; i < TIMED_ROUNDS; i++) {
    await copyText(`plain text ${i}`, until);
    plain.push(await dictate());
    checks.check(`the plain text ${i} came back`, await textComesBack(`plain text ${i}`), true);

    owner = await startOwner(slowTargets, ['--delay-ms', '700']);
    slow.push(await dictate());
    const notBack = await targetsNotBack(slowTargets, "the slow owner's clipboard");
    if (notBack.length) slowFailed.push(`round ${i + 1}: ${notBack.join(', ')}`);
    await stopProcess(owner.child);
    owner = null;
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`stop to text: plain text ${plain.join(', ')} ms; the 700 ms owner ${slow.join(', ')} ms`);
  checks.check(`stop to text with the slow owner is within ${SLACK_MS} ms of a plain text's (medians)`,
    median(slow) <= median(plain) + SLACK_MS, true);
  checks.check("every target of the slow owner came back, byte for byte", slowFailed, []);
  checks.check('the log names nothing as not saved in time', program.log.includes('could not be saved in time'), false);
});
