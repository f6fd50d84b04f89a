// A paste is confirmed by the program it was for, not by a clipboard manager
// that reads every new text: Debian's parcellite, started as a user starts
// it, reads the clipboard twice a second all along, the dictation too.
//  - a program that fetches the clipboard 1 s, then 3 s, after Ctrl+V gets
//    the dictation each time, and the user's clipboard is back afterwards;
//    so again while every core is kept busy by other processes;
//  - a program that never fetches it: velmora says so, in its log and in a
//    toast, though the manager read the text, and the user's clipboard is back.
//   node clipboard_manager.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { copyText, textComesBack } from './lib/clipboard.mjs';
import { speak, stopProcess, stopProcessGroup } from './lib/desktop.mjs';
import { underCpuLoad } from './lib/load.mjs';
import { toastText } from './lib/notifications.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, pasterBinary] = process.argv.slice(2);
if (!binary || !pasterBinary) {
  console.error('usage: node clipboard_manager.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER');
  process.exit(2);
}

const UNFETCHED = 'took nothing of the paste';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const history = path.join(profile.env.XDG_DATA_HOME, 'parcellite', 'history');
let program = null;

/** The texts the manager has kept: it writes its history as it reads each new text. */
const managerKept = (text) => fs.readFile(history, 'latin1').then((kept) => kept.includes(text), () => false);

/**
 * One dictation of `words` into a paster that fetches `delay` after Ctrl+V,
 * the user's `own` text on the clipboard before it; the paster and what it fetched.
 */
async function dictateInto(delay, own, words) {
  const paster = await test.latePaster(pasterBinary, delay);
  await copyText(own, until);
  await until('the manager to read the user\'s copy', () => managerKept(own), 20000);
  relay.transcript = words;
  await dictateThroughPage(program, relay, () => speak(words));
  await until('the chord to reach the paster', () => paster.lines.includes('chord'), 30000);
  return paster;
}

/** A dictation into a paster that fetches `delay` ms after Ctrl+V: it gets the dictation. */
async function fetchedLate(delay, own, words, under = '') {
  const from = program.log.length;
  const paster = await dictateInto(String(delay), own, words);
  const pasted = await until('the paster to fetch the clipboard', () => paster.lines.find((l) => l.startsWith('pasted=')), 30000);
  const text = pasted.slice('pasted='.length);
  checks.check(`a fetch ${delay} ms late gets the dictation${under}`, new RegExp(`^${words}\\b`, 'i').test(text), true);
  checks.check(`... which the manager read too${under}`, await managerKept(text), true);
  checks.check(`... and the user's clipboard comes back${under}`, await textComesBack(own), true);
  checks.check(`... with nothing said to be lost${under}`, program.log.slice(from).includes(UNFETCHED), false);
  await stopProcess(paster.child);
}

await test.run(async () => {
  const manager = spawn('parcellite', [], { env: { ...process.env, ...profile.env }, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  manager.log = '';
  manager.stdout.on('data', (chunk) => { manager.log += chunk; });
  manager.stderr.on('data', (chunk) => { manager.log += chunk; });
  test.logOf('parcellite', () => manager.log.slice(-3000));
  test.atEnd(() => stopProcessGroup(manager));

  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');

  await fetchedLate(1000, "the user's own words", 'taken a second late');
  await fetchedLate(3000, 'copied before the second', 'taken three seconds late');

  // ---- never fetched ----------------------------------------------------------------------
  const from = program.log.length;
  const paster = await dictateInto('never', 'kept for later', 'nobody takes this');
  await until('the log to say the paste was not taken', () => program.log.slice(from).includes(UNFETCHED), 30000);
  const toast = await until('the toast', async () =>
    (await program.received('toast')).map(toastText).find((text) => text.includes('may not have reached')), 20000);
  console.log(`toast: ${toast}`);
  checks.check('the manager read the text nobody else took', await until('the manager to keep it', async () =>
    (await fs.readFile(history, 'latin1').catch(() => '')).match(/nobody takes this/i), 20000).then(() => true, () => false), true);
  checks.check("the user's clipboard comes back", await textComesBack('kept for later'), true);
  checks.check('the paster fetched nothing', paster.lines.some((l) => l.startsWith('pasted=')), false);
  await stopProcess(paster.child);

  // ---- every core busy --------------------------------------------------------------------
  await underCpuLoad(async (load) => {
    console.log(`${load.workers} busy processes`);
    await fetchedLate(1000, 'copied on a busy machine', 'taken late on a busy machine', ' (busy)');
    await fetchedLate(3000, 'copied again on a busy machine', 'taken later on a busy machine', ' (busy)');
  });
});
