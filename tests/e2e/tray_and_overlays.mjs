// The program started at login ("--startup", hidden main window) while a GTK
// entry of another process has the focus, with a StatusNotifierWatcher of the
// test's own on the session bus:
//  - the main window stays hidden, one overlay per monitor shows at the
//    bottom centre of its monitor (WITH_X11_MONITORS of them, default one),
//    and the entry keeps the focus;
//  - the tray item registers with the watcher, and its Activate call (the
//    host's left click) shows the main window.
// The program runs without WebDriver for these: a driven session hands the
// main window to the driver, which shows it and takes the focus. A driven start
// afterwards shows that every overlay window holds the overlay page.
//   node tray_and_overlays.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SNI_WATCHER
//   (inside scripts/with-x11 scripts/with-pulse)
import { run } from './lib/desktop.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { geometry, isViewable, monitors, searchWindows, visibleWindowsTitled } from './lib/x11.mjs';

const [binary, fixtureBinary, watcherBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !watcherBinary) {
  console.error('usage: node tray_and_overlays.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SNI_WATCHER');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  const watcher = await test.watcher(watcherBinary);
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // startHiddenOnLogin is on by default: the start-up flag alone hides the main window.
  const program = test.launch(binary, ['--startup'], profile.env);
  await ready(program);
  checks.check('the tray icon is created', program.log.includes('Tray icon created'), true);
  checks.check('started at login, the main window stays hidden', visibleWindowsTitled('velmora'), []);

  // One overlay per monitor, 48x48 at the bottom centre.
  const screens = monitors();
  checks.check('the X server has the monitors asked for', screens.length, Number(process.env.WITH_X11_MONITORS || 1));
  const labels = screens.map((_, i) => (i === 0 ? 'overlay' : `overlay-${i + 1}`));
  checks.check('an overlay window is made for each monitor',
    [...program.log.matchAll(/Overlay window created: (\S+)/g)].map((match) => match[1]), labels);
  const expected = screens.map((screen) => ({ x: screen.x + (screen.width - 48) / 2, y: screen.y + screen.height - 96 }))
    .sort((a, b) => a.x - b.x || a.y - b.y);
  const visibleOverlays = () => searchWindows('--onlyvisible', '--class', 'velmora')
    .map((window) => ({ window, ...geometry(window) }))
    .filter((window) => window.width === 48 && window.height === 48)
    .map(({ x, y }) => ({ x, y }))
    .sort((a, b) => a.x - b.x || a.y - b.y);
  // The window manager may still be mapping the last one.
  let overlays = [];
  await until('the overlays on screen', () => JSON.stringify(overlays = visibleOverlays()) === JSON.stringify(expected), 10000)
    .catch(() => {});
  checks.check('one overlay per monitor, on screen at the bottom centre of it', overlays, expected);
  checks.check('the entry of the other program keeps the focus', fixture.hasFocus(), true);

  // The tray item: it registers from the main loop once the watcher is seen, which under load
  // can come after the start-up log is over.
  const registeredLine = () => watcher.lines.find((line) => line.startsWith('registered '));
  await until('the tray item registered', registeredLine, 20000).catch(() => {});
  const registered = registeredLine();
  const sender = watcher.lines.find((line) => line.startsWith('sender '));
  checks.check('the tray item registers with the watcher', registered !== undefined, true);
  if (registered === undefined) throw new Error('no tray item registered');
  const item = registered.slice('registered '.length);
  checks.check('it registers under its own connection', item, sender?.slice('sender '.length));
  const id = run('gdbus', 'call', '--session', '--dest', item, '--object-path', '/StatusNotifierItem', '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id');
  checks.check('the item answers for its properties', id, "(<'velmora-tray'>,)");

  run('gdbus', 'call', '--session', '--dest', item, '--object-path', '/StatusNotifierItem', '--method',
    'org.kde.StatusNotifierItem.Activate', '0', '0');
  const [main] = await until('the main window on screen', () => {
    const found = visibleWindowsTitled('velmora');
    return found.length > 0 ? found : null;
  }, 20000);
  checks.check('Activate shows the main window', isViewable(main), true);
  checks.check('the program still runs', program.child.exitCode, null);
  await program.stop();

  // Each overlay window shows the overlay page at its monitor's bottom centre.
  const driven = await test.program(binary, profile.env);
  await ready(driven);
  const overlayPages = async () => {
    const pages = [];
    for (const handle of await driven.handles()) {
      await driven.switchTo(handle);
      if (!(await driven.url()).endsWith('src/overlay.html')) continue;
      const { x, y, width, height } = await driven.call('GET', `${driven.session}/window/rect`);
      pages.push({ x, y, width, height });
    }
    return pages.sort((a, b) => a.x - b.x || a.y - b.y);
  };
  const wanted = expected.map(({ x, y }) => ({ x, y, width: 48, height: 48 }));
  // A page may still be loading when the start-up is over.
  let pages = [];
  await until('the overlay pages', async () => JSON.stringify(pages = await overlayPages()) === JSON.stringify(wanted), 20000)
    .catch(() => {});
  checks.check('every overlay window shows the overlay page', pages, wanted);
});
