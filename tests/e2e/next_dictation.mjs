// The next dictation does not wait behind a paste that its program never
// takes. The late paster takes nothing of the first Ctrl+V and fetches the
// next at once; the second dictation starts as soon as the first has been
// pressed into it:
//  - the second dictation's text arrives well before the first's wait (10 s
//    from its Ctrl+V) would have ended;
//  - the first is told as not taken, in the log (its wait cut short) and in
//    a toast;
//  - the paster fetched the second dictation alone, and the user's clipboard
//    is back afterwards (not the first dictation).
//   node next_dictation.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { copyText, textComesBack } from './lib/clipboard.mjs';
import { run } from './lib/desktop.mjs';
import { toastText } from './lib/notifications.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, pasterBinary] = process.argv.slice(2);
if (!binary || !pasterBinary) {
  console.error('usage: node next_dictation.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER');
  process.exit(2);
}

// The first paste's wait, less what the paster's line takes to reach the
// test: a second paste that waited it out comes about 10 s after the first
// chord as the test sees it.
const WAIT_SEEN_MS = 8000;
const CUT_SHORT = 'took nothing of the paste before the clipboard was needed again';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const clip = path.join(await test.folder('velmora-next-'), 'clip.wav');
let program = null;

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');

  const { lines } = await test.latePaster(pasterBinary, 'never,0');
  await copyText("the user's own words", until);

  relay.transcript = 'never taken';
  await dictateThroughPage(program, relay, () => run('paplay', '-d', 'vspk', clip));
  await until('the first chord to reach the paster', () => lines.includes('chord'), 30000);
  const firstChordAt = Date.now();

  relay.transcript = 'taken at once';
  await dictateThroughPage(program, relay, () => run('paplay', '-d', 'vspk', clip));
  const pasted = await until('the paster to fetch the clipboard', () => lines.find((l) => l.startsWith('pasted=')), 30000);
  const pastedAt = Date.now();
  console.log(`the second dictation arrived ${pastedAt - firstChordAt} ms after the first chord`);

  checks.check('the second dictation arrives', /^pasted=taken at once\b/i.test(pasted), true);
  checks.check("... before the first's wait would have ended", pastedAt - firstChordAt < WAIT_SEEN_MS, true);
  checks.check('the first paste is told as not taken, its wait cut short', program.log.includes(CUT_SHORT), true);
  const toast = await until('the toast', async () =>
    (await program.received('toast')).map(toastText).find((text) => text.includes('may not have reached')), 20000);
  console.log(`toast: ${toast}`);
  checks.check("the user's clipboard comes back", await textComesBack("the user's own words"), true);
  checks.check('the paster fetched the second dictation alone',
    lines.filter((l) => l.startsWith('pasted=')).length, 1);
  checks.check('two chords reached it', lines.filter((l) => l === 'chord').length, 2);
});
