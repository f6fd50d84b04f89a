// A paste while an open menu holds the keyboard, which would take the
// chord itself: the GTK entry's own context menu, opened from the keyboard
// (Shift+F10) as a user opens it.
//  - a menu closed while the paste waits: the text arrives in the entry once
//    the menu has let go, and the user's clipboard comes back;
//  - a menu that stays open: nothing is pressed into it, velmora says the
//    dictation may not have arrived (in its log and a toast), and the
//    user's clipboard is as it was.
//   node paste_during_menu.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { clipboardText, copyText, textComesBack } from './lib/clipboard.mjs';
import { run, speak } from './lib/desktop.mjs';
import { toastText } from './lib/notifications.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { grabbed } from './lib/x11.mjs';

const [binary, fixtureBinary, pixelsBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !pixelsBinary) {
  console.error('usage: node paste_during_menu.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const WAITS = 'the paste waits for it to let go';
const NOT_PASTED = 'another program held the keyboard throughout';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
let program = null;
let fixture = null;

/** Opens the entry's context menu; resolves once it holds the keyboard. */
async function openMenu() {
  run('xdotool', 'key', 'shift+F10');
  await until("the entry's menu to hold the keyboard", () => grabbed(pixelsBinary, 'keyboard'), 20000);
}

async function closeMenu() {
  run('xdotool', 'key', 'Escape');
  await until('the menu to let go of the keyboard', () => !grabbed(pixelsBinary, 'keyboard'), 20000);
}

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // ---- the menu closes while the paste waits ----------------------------------------------
  await copyText("the user's own words", until);
  await openMenu();
  let from = program.log.length;
  relay.transcript = 'after the menu';
  // The stop returns once the text is pasted: the menu closes meanwhile.
  const dictated = dictateThroughPage(program, relay, () => speak('after the menu'));
  await program.waitForLog(WAITS, 30000);
  checks.check('the menu still holds the keyboard while the paste waits', grabbed(pixelsBinary, 'keyboard'), true);
  checks.check("... and the user's clipboard is untouched", clipboardText(), "the user's own words");
  await closeMenu();
  await dictated;
  await until('the text in the entry', () => /after the menu/i.test(fixture.nameText ?? ''), 30000);
  checks.check('the text arrives in the entry once the menu has let go', /^after the menu\b/i.test(fixture.nameText), true);
  checks.check("the user's clipboard comes back", await textComesBack("the user's own words"), true);
  checks.check('nothing is said to be lost', program.log.slice(from).includes(NOT_PASTED), false);

  // ---- the menu stays open ----------------------------------------------------------------
  const before = fixture.nameText;
  await copyText('kept for later', until);
  await openMenu();
  from = program.log.length;
  relay.transcript = 'into an open menu';
  await dictateThroughPage(program, relay, () => speak('into an open menu'));
  await until('the log to say the text was not pasted', () => program.log.slice(from).includes(NOT_PASTED), 30000);
  const toast = await until('the toast', async () =>
    (await program.received('toast')).map(toastText).find((text) => text.includes('may not have reached')), 20000);
  console.log(`toast: ${toast}`);
  checks.check('the menu still holds the keyboard', grabbed(pixelsBinary, 'keyboard'), true);
  checks.check("the user's clipboard is as it was", clipboardText(), 'kept for later');
  await closeMenu();
  checks.check('nothing reached the entry', fixture.nameText, before);
});
