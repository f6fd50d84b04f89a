// Debian's notification server as a session starts it, the bus monitor of
// what it is asked to show, its buttons clicked as a user does; and the
// toasts that carry a button.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { clickAt, run } from './desktop.mjs';
import { collectLines, until } from './program.mjs';

const NOTIFICATION_DAEMON = '/usr/lib/notification-daemon/notification-daemon';
const BUTTON_PLACE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../button_place.py');

export const busOwns = (name) => run('dbus-send', '--session', '--print-reply', '--dest=org.freedesktop.DBus',
  '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`).includes('boolean true');

/** notification-daemon, a process of `test`; resolves once it serves the bus name. */
export async function startNotificationServer(test) {
  const server = test.process(spawn(NOTIFICATION_DAEMON, [], { stdio: 'ignore' }));
  await until('the notification server to own its name', () => busOwns('org.freedesktop.Notifications'), 20000);
  return server;
}

/**
 * The bus monitor of the Notify calls (notify_monitor.cc), a process of
 * `test` whose lines go into the test's logs; resolves once it watches.
 */
export async function startNotifyMonitor(test, binary) {
  const child = test.process(spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  const monitor = { child, lines: collectLines(child) };
  test.logOf('the monitor', () => monitor.lines.join('\n'));
  await until('the monitor', () => monitor.lines.includes('{"ready":true}'), 20000);
  return monitor;
}

/** The Notify call, seen by `monitor`, whose summary is `text`. */
export const notifyCallFor = (monitor, text) => until(`the notification "${text}"`, () => monitor.lines
  .map((line) => JSON.parse(line)).find((record) => record.call?.summary === text)?.call, 20000);

/**
 * Clicks the button `label` of the notification shown, as the user does, as
 * soon as it shows (before the server lets the notification expire): the
 * accessibility bus tells where it is. Once clicked, the server closes the
 * notification; while the button still shows (a click that came as the
 * notification moved into place), it is clicked again.
 */
export async function pressNotificationButton(label) {
  // Where the button shows within `seconds`; null when it does not.
  const place = (seconds) => new Promise((resolve) => {
    execFile('/usr/bin/python3', [BUTTON_PLACE, 'notification-daemon', label, String(seconds)],
      { encoding: 'utf8', timeout: 30000 }, (error, stdout) => resolve(error ? null : stdout.trim().split(' ').map(Number)));
  });
  let at = await place(20);
  if (!at) throw new Error(`the notification's button "${label}" never showed`);
  for (let clicks = 1; at && clicks <= 3; clicks++) {
    clickAt(...at);
    at = await place(0);
  }
}

/** The text of a "toast" payload, a plain string or an object with a button. */
export const toastText = (payload) => (typeof payload === 'string' ? payload : payload?.text);
