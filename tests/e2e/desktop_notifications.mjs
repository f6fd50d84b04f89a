// What the user is told while velmora's main window is out of sight, seen at
// Debian's notification server (notification-daemon, started as a session
// starts it) and on the session bus (a monitor of the Notify calls):
//  - with the relay down and the main window closed, each failed dictation's
//    toast is also a desktop notification: app name "velmora", the toast's
//    text as it stands, velmora's icon, each replacing the one before;
//  - with the main window on screen, a toast stays on the page only;
//  - without a notification server, and with one that never answers, a
//    failure is still only a toast, and the next dictation is pasted at once;
//  - a database that cannot be opened is told at start-up, as a notification
//    and on the main page, which keeps saying it.
//   node desktop_notifications.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR
//   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, speak, stopProcess } from './lib/desktop.mjs';
import { collectLines, dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { busOwns, startNotificationServer, toastText } from './lib/notifications.mjs';
import { closeWindow, isViewable, mainWindowOnScreen, searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary, monitorBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !monitorBinary) {
  console.error('usage: node desktop_notifications.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR');
  process.exit(2);
}

const DOWN_BODY = 'relay is down for "maintenance" <b>&</b> \'soon\'';
const ICON = 'com.velmora.app';


/** The monitor's Notify calls, each with the answer it got: {call, reply?, error?}. */
function notifications(monitor) {
  const records = monitor.lines.map((line) => JSON.parse(line));
  const key = (part) => `${part.sender} ${part.serial}`;
  const answers = new Map();
  for (const record of records) {
    const answer = record.reply ?? record.error;
    if (answer) answers.set(key(answer), record);
  }
  return records.filter((record) => record.call).map(({ call }) => ({ call, ...answers.get(key(call)) }));
}

// The monitor prints a call's answer after the call: unless the server is
// known to hang, wait for the answer too.
const notificationFor = (monitor, text, what, { answered = true } = {}) =>
  until(what, () => notifications(monitor).find((n) => n.call.summary === text && (!answered || n.reply || n.error)),
    20000);

const notificationWindows = () => searchWindows('--onlyvisible', '--class', 'notification-daemon');

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
let relayDown = true;
// A gateway whose service behind it is down; each failure numbered, so that
// each notification can be told by its text.
let failures = 0;
relay.on('/transcribe', () => (relayDown ? { status: 502, body: `${DOWN_BODY} #${++failures}` }
  : { json: { transcript: 'back on the air' } }));
const profile = await test.home();
const env = { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') };
let program = null;
let fixture = null;

/** One dictation that the relay fails; resolves with the toast it gave the main page. */
async function failedDictation(words) {
  const before = (await program.received('toast')).length;
  await program.startRecording();
  await speak(words);
  const stopped = await program.invoke('toggle_recording');
  if (stopped.ok) throw new Error('the dictation did not fail');
  const toast = await until('the toast on the main page', async () => (await program.received('toast'))[before], 20000);
  // With its button to send the dictation again.
  if (toastText(toast) !== stopped.error) throw new Error(`the toast ${JSON.stringify(toast)} is not the failure ${stopped.error}`);
  return toastText(toast);
}

/** Closes the main window (it only hides) and gives the entry the focus. */
async function closeMainWindow(main) {
  await closeWindow(main);
  fixture.activate();
}

await test.run(async () => {
  const server = await startNotificationServer(test);
  const child = test.process(spawn(monitorBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const monitor = { child, lines: collectLines(child) };
  test.logOf('the monitor', () => monitor.lines.join('\n'));
  await until('the monitor', () => monitor.lines.includes('{"ready":true}'), 20000);

  program = await test.program(binary, env);
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  checks.check('a database that opens is not warned about',
    await program.script("return document.getElementById('history-warning').textContent"), '');
  fixture = await test.fixture(fixtureBinary);
  const main = await mainWindowOnScreen();
  await closeMainWindow(main);

  // The relay is down while the window is closed.
  const first = await failedDictation('the first failure');
  checks.check('the failure is a toast that quotes the relay', String(first).includes(DOWN_BODY), true);
  const shown = await notificationFor(monitor, first, 'the first notification');
  checks.check('... and a notification from velmora with its icon, the text as it stands, replacing none',
    [shown.call.app_name, shown.call.icon, shown.call.desktop_entry, shown.call.body, shown.call.replaces_id],
    ['velmora', ICON, ICON, '', 0]);
  checks.check('... which the server takes', typeof shown.reply?.id, 'number');
  await until('the server to show it', () => notificationWindows().length === 1, 10000).catch(() => {});
  checks.check('... and shows', notificationWindows().length, 1);

  const second = await failedDictation('the second failure');
  const replacing = await notificationFor(monitor, second, 'the second notification');
  checks.check('the next failure replaces that notification', replacing.call.replaces_id, shown.reply.id);
  checks.check('... and the server keeps its id', replacing.reply?.id, shown.reply.id);
  checks.check('... showing one notification, not two', notificationWindows().length, 1);

  // On screen, the page alone tells it.
  run('gdbus', 'call', '--session', '--dest', 'com.velmora.app', '--object-path', '/com/velmora/app', '--method',
    'org.freedesktop.Application.Activate', '{}');
  await until('the main window on screen again', () => isViewable(main), 10000);
  const calls = notifications(monitor).length;
  const onScreen = await failedDictation('a failure in plain sight');
  checks.check('with the window on screen the failure is a toast', String(onScreen).includes(DOWN_BODY), true);
  // Out of sight again, the next failure's notification comes after any the one in sight asked for.
  await closeMainWindow(main);
  const outOfSight = await failedDictation('a failure out of sight again');
  await notificationFor(monitor, outOfSight, 'the notification once out of sight again');
  checks.check('... and no notification', notifications(monitor).slice(calls).map((n) => n.call.summary), [outOfSight]);

  // No server at all, then one that never answers.
  await stopProcess(server);
  await until('the notification server gone', () => !busOwns('org.freedesktop.Notifications'), 10000);
  const unserved = await failedDictation('nobody shows this');
  const refused = await notificationFor(monitor, unserved, 'the notification without a server');
  checks.check('without a server the notification is asked for and refused by the bus',
    typeof refused.error?.name, 'string');
  await program.waitForLog('Desktop notifications are unavailable', 10000);
  checks.check('... and velmora says once that notifications are unavailable',
    program.log.split('Desktop notifications are unavailable').length - 1, 1);

  monitor.child.stdin.write('hold\n');
  await until('the stand-in that never answers', () => monitor.lines.includes('{"holding":true}'), 10000);
  const unanswered = await failedDictation('nobody answers this');
  const hung = await notificationFor(monitor, unanswered, 'the notification to the hung server',
    { answered: false });
  checks.check('a server that never answers gets the notification', hung.reply ?? hung.error ?? null, null);
  // Waiting for that answer would hold the main loop for the call's 10 s.
  const asked = Date.now();
  const state = await program.invoke('get_recording_state');
  const answeredMs = Date.now() - asked;
  console.log(`the main loop answered after ${answeredMs} ms`);
  checks.check('... while the page is answered at once (within 5 s)', state.ok && answeredMs < 5000, true);
  relayDown = false;
  const pastedBefore = fixture.lines.length;
  await dictateThroughPage(program, relay, () => speak('back on the air'));
  const pasted = await fixture.waitForLine((line, i) => i >= pastedBefore && line.startsWith('name=') &&
    line.includes('ack on the air'), 20000).catch(() => null);
  checks.check('... and the next dictation is pasted', pasted !== null, true);
  monitor.child.stdin.write('release\n');
  await program.stopAndCheck(checks);
  await fixture.stop();

  // A database that cannot be opened: the next start says so at once.
  await startNotificationServer(test);
  await fs.writeFile(path.join(profile.dataDir, 'velmora.sqlite'), 'this is no database, only words '.repeat(64));
  await fs.rm(path.join(profile.dataDir, 'velmora.sqlite-wal'), { force: true });
  await fs.rm(path.join(profile.dataDir, 'velmora.sqlite-shm'), { force: true });
  program = await test.program(binary, env);
  await ready(program);
  const warning = 'History will not be kept this session: velmora could not open its database (file is not a database).';
  checks.check('the start-up falls back to a database in memory', program.log.includes('Falling back to in-memory DB'), true);
  const told = await notificationFor(monitor, warning, 'the start-up notification').catch(() => null);
  checks.check('a notification says the history will not be kept', [told?.call.app_name, told?.call.icon],
    ['velmora', ICON]);
  await program.switchTo(program.mainHandle);
  const onPage = await until('the warning on the main page', () => program.script(`
    const notice = document.getElementById('history-warning');
    return getComputedStyle(notice).display !== 'none' ? notice.textContent : null;`), 20000).catch(() => null);
  checks.check('the main page shows the same warning', onPage, warning);
});
