// A paste that its target never takes: the toast that tells so has a "Copy
// text" button that puts the dictation's text on the clipboard, on the main
// page and, with the main window closed, on the desktop notification shown by
// Debian's notification server (pressed through the accessibility bus). The
// text is in no log line, and the notification does not show it.
//   node unfetched_paste_copy.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_NOTIFY_MONITOR
//   (inside scripts/with-x11 scripts/with-pulse)
import { clipboardText, copyText, textComesBack } from './lib/clipboard.mjs';
import { runWithin, speak } from './lib/desktop.mjs';
import {
  notifyCallFor, pressNotificationButton, startNotificationServer, startNotifyMonitor, toastText,
} from './lib/notifications.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, mainWindowOnScreen } from './lib/x11.mjs';

const [binary, pasterBinary, monitorBinary] = process.argv.slice(2);
if (!binary || !pasterBinary || !monitorBinary) {
  console.error('usage: node unfetched_paste_copy.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_NOTIFY_MONITOR');
  process.exit(2);
}

const UNFETCHED = 'took nothing of the paste';
const COPIED = "The dictation's text is on the clipboard.";

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
let program = null;
let paster = null;

/** A dictation of `words` that the paster takes nothing of; resolves with its toast, once the user's clipboard is back. */
async function unfetched(words, usersClipboard) {
  await copyText(usersClipboard, until);
  relay.transcript = words;
  const toastsBefore = (await program.received('toast')).length;
  const from = program.log.length;
  const chords = paster.lines.filter((l) => l === 'chord').length;
  await dictateThroughPage(program, relay, () => speak(words));
  await until('the chord to reach the paster', () => paster.lines.filter((l) => l === 'chord').length > chords, 30000);
  await until('the log to say the paste was not taken', () => program.log.slice(from).includes(UNFETCHED), 30000);
  const toast = await until('the toast', async () => (await program.received('toast')).slice(toastsBefore)
    .find((payload) => String(toastText(payload)).includes('may not have reached')), 20000);
  checks.check(`${words}: the user's clipboard comes back`, await textComesBack(usersClipboard), true);
  return toast;
}

await test.run(async () => {
  await startNotificationServer(test);
  const monitor = await startNotifyMonitor(test, monitorBinary);

  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  paster = await test.latePaster(pasterBinary, 'never');

  // ---- the toast on the main page ---------------------------------------------------------
  const toast = await unfetched('words nobody took', 'the user had copied this');
  console.log(`toast: ${JSON.stringify(toast)}`);
  checks.check('the toast says how to have the text', toastText(toast).endsWith(
    'it did not take the pasted text. Copy text puts it on the clipboard.'), true);
  checks.check('... with its button', toast.action?.label, 'Copy text');
  const toastsBefore = (await program.received('toast')).length;
  await program.click('#toast-stack .toast-action');
  const copied = await until('the text on the clipboard', () => (/words nobody took/i.test(clipboardText() ?? '')
    ? clipboardText() : null), 20000).catch(() => clipboardText());
  checks.check('the button puts the dictation on the clipboard', /words nobody took/i.test(copied ?? ''), true);
  checks.check('... and says so', await until('the toast that says so', async () =>
    (await program.received('toast')).slice(toastsBefore).find((text) => text === COPIED), 20000).catch(() => null), COPIED);
  checks.check('... and the toast leaves', await program.script(
    "return document.querySelectorAll('#toast-stack .toast:not([data-dismissed]) .toast-action').length"), 0);

  // ---- the desktop notification, the main window closed -----------------------------------
  await closeWindow(await mainWindowOnScreen());
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', paster.window);
  const hidden = await unfetched('second words nobody took', 'copied again');
  const shown = await notifyCallFor(monitor, toastText(hidden));
  checks.check('the notification has the toast\'s text and button', [shown.body, shown.actions],
    ['', ['velmora-action', 'Copy text']]);
  await pressNotificationButton('Copy text');
  const copiedAgain = await until('the text on the clipboard', () =>
    (/second words nobody took/i.test(clipboardText() ?? '') ? clipboardText() : null), 20000).catch(() => clipboardText());
  checks.check("the notification's button puts the dictation on the clipboard",
    /second words nobody took/i.test(copiedAgain ?? ''), true);
  checks.check('the dictations are in no log line', /nobody took/i.test(program.log), false);
  checks.check('the paster fetched nothing', paster.lines.some((l) => l.startsWith('pasted=')), false);
});
