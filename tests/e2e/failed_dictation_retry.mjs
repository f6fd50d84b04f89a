// A dictation that the stand-in relay fails whole (a 500 for every piece) can
// be sent again once the relay is back: the failure's toast has a "Try again"
// button, on the main page and, with the main window closed, on the desktop
// notification shown by Debian's notification server (pressed through the
// accessibility bus). Each time the text arrives in the GTK entry that has
// the focus, and the history and the usage figures count one dictation.
//   node failed_dictation_retry.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { run, speak } from './lib/desktop.mjs';
import {
  notifyCallFor, pressNotificationButton, startNotificationServer, startNotifyMonitor, toastText,
} from './lib/notifications.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, mainWindowOnScreen } from './lib/x11.mjs';

const [binary, fixtureBinary, monitorBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !monitorBinary) {
  console.error('usage: node failed_dictation_retry.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR');
  process.exit(2);
}

const BROKEN = { error: { message: 'relay broke', code: 'internal' } };
const FAILURE = 'Cloud error 500 Internal Server Error: relay broke (internal)';

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const relay = await test.service();
let relayDown = true;
let transcript = '';
relay.on('/transcribe', () => (relayDown ? { status: 500, json: BROKEN } : { json: { transcript } }));
let program = null;
let fixture = null;

const rows = () => run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'),
  'SELECT count(*) FROM transcriptions');

/** One dictation of `words` that the relay fails; resolves with its toast. */
async function failedDictation(words) {
  relayDown = true;
  transcript = words;
  const before = (await program.received('toast')).length;
  await program.startRecording();
  await speak(words);
  const stopped = await program.invoke('toggle_recording');
  checks.check(`${words}: the dictation fails`, stopped.ok ? 'succeeded' : stopped.error, FAILURE);
  return until('the failure\'s toast', async () => (await program.received('toast'))[before], 20000);
}

/** Waits for `words` to arrive in the entry after the line count `from`; the line. */
const arrives = (words, from) => fixture.waitForLine((line, i) => i >= from && line.startsWith('name=') &&
  line.toLowerCase().includes(words.slice(1)), 30000).catch(() => null);

await test.run(async () => {
  await startNotificationServer(test);
  const monitor = await startNotifyMonitor(test, monitorBinary);

  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // ---- the toast on the main page ---------------------------------------------------------
  const toast = await failedDictation('sent once more');
  checks.check('the failure\'s toast has its text and a button', [toastText(toast), toast?.action?.label],
    [FAILURE, 'Try again']);
  checks.check('... and nothing is stored', rows(), '0');
  relayDown = false;
  const requests = relay.requestsTo('/transcribe').length;
  const lines = fixture.lines.length;
  await program.click('#toast-stack .toast-action');
  const pasted = await arrives('sent once more', lines);
  checks.check('"Try again" sends it once more and the text arrives in the entry', pasted, 'name=Sent once more.');
  await until('the history row', () => rows() === '1', 10000).catch(() => {});
  checks.check('... stored as one dictation', rows(), '1');
  checks.check('... sent once', relay.requestsTo('/transcribe').length - requests, 1);
  const usage = await program.invoke('usage_window', { sinceDays: 1 });
  checks.check('... counted once, with its length', [usage.value?.dictations, usage.value?.duration_ms_total > 0],
    [1, true]);

  // ---- the desktop notification, the main window closed -----------------------------------
  await closeWindow(await mainWindowOnScreen());
  fixture.activate();
  const hidden = await failedDictation('tried twice');
  const shown = await notifyCallFor(monitor, toastText(hidden));
  checks.check('the notification has the toast\'s text and button', [shown.body, shown.actions],
    ['', ['velmora-action', 'Try again']]);
  relayDown = false;
  const linesBefore = fixture.lines.length;
  await pressNotificationButton('Try again');
  const second = await arrives('tried twice', linesBefore);
  checks.check('the notification\'s "Try again" brings the text into the entry', second,
    'name=Sent once more.Tried twice.');
  await until('the history row', () => rows() === '2', 10000).catch(() => {});
  checks.check('... stored as one dictation more', rows(), '2');
  await program.stopAndCheck(checks);
});
