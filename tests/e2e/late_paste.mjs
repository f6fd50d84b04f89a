// A pasted dictation stays on the clipboard until the program in front takes
// it, as a busy machine's program may do seconds after Ctrl+V:
//  - a program that fetches the clipboard 3 s after the chord gets the
//    dictation, and the user's clipboard is back afterwards;
//  - a program that never fetches it: velmora says so, in its log and in a
//    toast (whose button copies the text: unfetched_paste_copy.mjs), and the
//    user's clipboard is back all the same.
//   node late_paste.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER   (inside scripts/with-x11 scripts/with-pulse)
import { copyText, textComesBack } from './lib/clipboard.mjs';
import { speak, stopProcess } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { toastText } from './lib/notifications.mjs';

const [binary, pasterBinary] = process.argv.slice(2);
if (!binary || !pasterBinary) {
  console.error('usage: node late_paste.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER');
  process.exit(2);
}

const UNFETCHED = 'took nothing of the paste';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
let program = null;
let paster = null;

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');

  // ---- fetched 3 s after the chord --------------------------------------------------------
  paster = await test.latePaster(pasterBinary, '3000');
  await copyText("the user's own words", until);
  relay.transcript = 'taken late but taken';
  await dictateThroughPage(program, relay, () => speak('taken late but taken'));
  await until('the chord to reach the paster', () => paster.lines.includes('chord'), 30000);
  const pasted = await until('the paster to fetch the clipboard', () => paster.lines.find((l) => l.startsWith('pasted=')), 30000);
  checks.check('the late fetch gets the dictation', /taken late but taken/i.test(pasted), true);
  checks.check("the user's clipboard comes back", await textComesBack("the user's own words"), true);
  checks.check('nothing is said to be lost', program.log.includes(UNFETCHED), false);
  await stopProcess(paster.child);

  // ---- never fetched ----------------------------------------------------------------------
  paster = await test.latePaster(pasterBinary, 'never');
  await copyText('kept for later', until);
  relay.transcript = 'nobody takes this';
  const from = program.log.length;
  await dictateThroughPage(program, relay, () => speak('nobody takes this'));
  await until('the chord to reach the paster', () => paster.lines.includes('chord'), 30000);
  await until('the log to say the paste was not taken', () => program.log.slice(from).includes(UNFETCHED), 30000);
  const toast = await until('the toast', async () => (await program.received('toast')).map(toastText)
    .find((text) => text.includes('may not have reached')), 20000);
  console.log(`toast: ${toast}`);
  checks.check('the toast offers the text', toast.endsWith('Copy text puts it on the clipboard.'), true);
  checks.check("the user's clipboard comes back", await textComesBack('kept for later'), true);
  checks.check('the paster fetched nothing', paster.lines.some((l) => l.startsWith('pasted=')), false);
});
