// velmora installed into a fresh prefix, run once per session, and reachable
// without a tray: with no StatusNotifierWatcher on the session bus (GNOME's
// default),
//  - the installed program starts the helper installed beside it, and says
//    that no tray host runs yet rather than that its icon is there;
//  - its main window closed, a start at login ends at once and leaves it
//    hidden, and a plain start ends with status 0 within two seconds (beyond
//    the time loading the program takes) and gets the running one's main
//    window mapped again;
//  - a watcher that appears later gets the tray item registered (and the log
//    says so), and so does one started again after the first was killed (a
//    host restarting).
//   node single_instance.mjs BUILD_DIR PATH_TO_SNI_WATCHER
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { exitWithin, stopWatcher, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, isViewable, mainWindowOnScreen, watchWindow } from './lib/x11.mjs';

const [buildDir, watcherBinary] = process.argv.slice(2);
if (!buildDir || !watcherBinary) {
  console.error('usage: node single_instance.mjs BUILD_DIR PATH_TO_SNI_WATCHER');
  process.exit(2);
}

const HAND_OVER_WITHIN_MS = 2000;
const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const prefix = await test.folder('velmora-prefix-');
const binary = path.join(prefix, 'bin', 'velmora');

/** The programs `pid` started that still run, by the file they run. */
async function childPrograms(pid) {
  const children = (await fs.readFile(`/proc/${pid}/task/${pid}/children`, 'utf8')).split(/\s+/).filter(Boolean);
  return Promise.all(children.map((child) => fs.readlink(`/proc/${child}/exe`).catch(() => '')));
}

const registrations = (watcher) => watcher.lines.filter((line) => line.startsWith('registered '));

await test.run(async () => {
  run('cmake', '--install', buildDir, '--prefix', prefix);

  const first = test.launch(binary, [], profile.env);
  await ready(first);
  checks.check('without a watcher the log says that the icon comes with a tray host',
    first.log.includes('No tray host runs yet: the tray icon appears when one starts'), true);
  checks.check('... and not that it is there', first.log.includes('Tray icon created'), false);
  checks.check('the installed program starts the CapsLock watchdog installed beside it',
    (await childPrograms(first.child.pid)).includes(path.join(prefix, 'bin', 'velmora-capslock-guard')), true);

  // Closing the main window only hides it.
  const main = await mainWindowOnScreen();
  await closeWindow(main);
  await first.waitForLog('main window hidden', 10000);
  // What X tells of the main window from now on.
  const mainEvents = await watchWindow(main, ['structure']);
  test.atEnd(mainEvents.stop);

  // A start at login finds velmora running and leaves it as it is.
  const atLogin = test.launch(binary, ['--startup'], profile.env);
  const loginLaunched = Date.now();
  checks.check('a start at login while velmora runs ends with status 0', await exitWithin(atLogin, 20000), 0);
  const loginMs = Date.now() - loginLaunched;
  console.log(`the start at login ended after ${loginMs} ms`);
  // Whatever it asked of the running one was answered before it ended.
  checks.check('... and the main window stays hidden',
    (await mainEvents.upToNow()).filter((event) => event.name === 'MapNotify').length, 0);

  // A plain start hands over and ends; the running one shows its window.
  const again = test.launch(binary, [], profile.env);
  const launched = Date.now();
  const status = await exitWithin(again, 20000);
  const tookMs = Date.now() - launched;
  console.log(`the second start ended after ${tookMs} ms`);
  checks.check('a second start ends with status 0', status, 0);
  // Loading the program alone can take seconds on a busy machine: the start
  // at login loads it too and asks nothing, so the difference is the hand-over.
  // The load can swing between the two starts; what this catches is a hand-over
  // that waits on a time limit (the bus's own is 25 s).
  const handOverBound = Math.max(loginMs + HAND_OVER_WITHIN_MS, 2 * loginMs);
  checks.check(`... within ${HAND_OVER_WITHIN_MS} ms of what loading the program takes (or twice that load on a busy machine)`,
    tookMs <= handOverBound, true);
  checks.check('... saying velmora already runs', again.log.includes('velmora already runs: showing its window'), true);
  checks.check('... and setting nothing up of its own', /Tray icon|Overlay|Global shortcuts|CapsLock/.test(again.log), false);
  await until('the main window on screen again', () => isViewable(main), 10000).catch(() => {});
  checks.check('the running one maps its main window again', isViewable(main), true);
  checks.check('... and says why', first.log.includes('Started again: showing the main window'), true);
  checks.check('the start at login asked the running one for nothing', first.log.split('Started again').length - 1, 1);

  // A host that appears later, and the same after a restart.
  const watcher = await test.watcher(watcherBinary);
  await until('the tray item to register', () => registrations(watcher).length > 0, 20000);
  const [registered] = registrations(watcher);
  const item = registered.slice('registered '.length);
  checks.check('a watcher that appears later gets the item, under its own connection',
    watcher.lines.find((line) => line.startsWith('sender '))?.slice('sender '.length), item);
  await first.waitForLog('Tray icon registered with the tray host', 10000).catch(() => {});
  checks.check('... and the log says so', first.log.includes('Tray icon registered with the tray host'), true);
  await stopWatcher(watcher, 'SIGKILL');

  const restarted = await test.watcher(watcherBinary);
  await until('the tray item to register again', () => registrations(restarted).length > 0, 20000)
    .catch(() => {});
  checks.check('a watcher started again gets the item again', registrations(restarted), [registered]);
  const id = run('gdbus', 'call', '--session', '--dest', item, '--object-path', '/StatusNotifierItem', '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id');
  checks.check('the item answers it', id, "(<'velmora-tray'>,)");

  checks.check('velmora still runs', first.child.exitCode, null);
  first.child.kill('SIGTERM');
  checks.check('it ends with status 0 at the session\'s request', await exitWithin(first, 20000), 0);
});
