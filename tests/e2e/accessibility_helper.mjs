// The program's accessibility reads, made by its helper process, under load
// and through the helper's loss: a GTK entry labelled Email in another
// process named like a browser (firefox-esr), form-aware dictation on.
//  - 30 dictations in a row, each read for the form field and each followed
//    by the auto-learn watcher's reads of the entry: every text lands as an
//    address, the helper is never lost, only the helper (never the program's
//    own process) connects to the entry's application;
//  - the helper killed in the middle of a dictation: that dictation still
//    pastes, the killed helper is reaped, and the next dictation is read by a
//    fresh helper.
// The fake relay answers every dictation with the transcript the step sets.
//   node accessibility_helper.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { atspiPeersOf, copyAs, helperPids, importsLibatspi, programPid, reaped } from './lib/accessibility.mjs';
import { run } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node accessibility_helper.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const DICTATIONS = 30;
const NAMES = ['asha', 'bruno', 'chidi', 'dana', 'emeka', 'farah', 'goran', 'hana', 'ivo', 'jun'];

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const clip = path.join(await test.folder('velmora-clip-'), 'clip.wav');
let program = null;
let fixture = null;

/**
 * One dictation into the fixture (its text selected first, so the paste
 * replaces it), with a short clip in the microphone; `meanwhile` runs while
 * it records. Resolves with the entry's text once it holds one of `accepted`,
 * or with what it holds after the wait.
 */
async function dictate(answer, accepted, meanwhile = async () => {}) {
  relay.transcript = answer;
  const linesBefore = fixture.lines.length;
  fixture.send('select');
  await dictateThroughPage(program, relay, async () => {
    run('paplay', '-d', 'vspk', clip);
    await meanwhile();
  });
  const landed = () => fixture.lines.slice(linesBefore).some((line) => accepted.includes(line.slice('name='.length)));
  await until(`the paste of "${answer}"`, landed, 15000).catch(() => {});
  return fixture.nameText;
}

await test.run(async () => {
  checks.check('the program itself imports nothing of libatspi', importsLibatspi(binary), false);
  run('espeak-ng', '-w', clip, 'test');
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ formAwareDictation: true }));
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const velmora = await programPid(program);
  const [firstHelper] = await until('the accessibility helper', async () => {
    const pids = await helperPids(velmora);
    return pids.length === 1 ? pids : null;
  }, 10000);

  const browserFixture = await copyAs(fixtureBinary, 'firefox-esr');
  test.atEnd(() => browserFixture.remove());
  fixture = await test.fixture(browserFixture.path, ['--label', '_Email']);
  fixture.activate();
  await program.switchTo(program.mainHandle);

  // ---- many dictations, each read twice over ------------------------------------------
  const missed = [];
  for (let n = 0; n < DICTATIONS; n += 1) {
    const name = `${NAMES[n % NAMES.length]}${Math.floor(n / NAMES.length) || ''}`;
    const expected = `${name}@example.com`;
    const pasted = await dictate(`${NAMES[n % NAMES.length]}${n >= NAMES.length ? ` ${Math.floor(n / NAMES.length)}` : ''} at example dot com`, [expected]);
    if (pasted !== expected) missed.push({ expected, pasted });
  }
  checks.check(`all ${DICTATIONS} dictations land in the entry as addresses`, missed, []);
  checks.check('each was formatted for the field the helper read',
    program.log.split('form-aware: kind=email').length - 1, DICTATIONS);
  await until('the auto-learn watcher to read the entry', () => /\[autolearn\] tick \d+: captured \d+ chars/.test(program.log), 10000)
    .catch(() => checks.fail('the auto-learn watcher never read the entry'));
  checks.check('no read failed', /focused text read failed/.test(program.log), false);
  checks.check('the helper was never lost', program.log.includes('accessibility helper ended'), false);
  checks.check('the same helper still runs', await helperPids(velmora), [firstHelper]);
  const peers = atspiPeersOf(fixture.child.pid);
  checks.check('the helper reads the entry\'s application over AT-SPI', peers.includes(firstHelper), true);
  checks.check('the program\'s own process does not', peers.includes(velmora), false);
  checks.check('the program still runs', await programPid(program), velmora);

  // ---- the helper killed in the middle of a dictation -------------------------------------
  const killedOne = await dictate('asha at example dot com', ['asha@example.com', 'Asha at example dot com.'],
    async () => process.kill(firstHelper, 'SIGKILL'));
  checks.check('the dictation during which the helper died still pastes',
    ['asha@example.com', 'Asha at example dot com.'].includes(killedOne), true);
  checks.check('the killed helper is reaped', await until('the killed helper to be reaped', () => reaped(firstHelper), 10000)
    .catch(() => false), true);
  await program.waitForLog('accessibility helper ended', 10000);
  const [freshHelper] = await until('a fresh helper', async () => {
    const pids = await helperPids(velmora);
    return pids.length === 1 && pids[0] !== firstHelper ? pids : null;
  }, 10000);
  checks.check('the next dictation is read by the fresh helper',
    await dictate('bruno at example dot com', ['bruno@example.com']), 'bruno@example.com');
  checks.check('the fresh helper still runs, alone', await helperPids(velmora), [freshHelper]);
});
