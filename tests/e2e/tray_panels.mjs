// The tray in the two status-notifier hosts Debian ships, one after the
// other, each started as a session starts it and configured through its own
// files in a private home: xfce4-panel with its status tray plugin, then
// lxqt-panel with its status notifier plugin. In each:
//  - velmora's icon shows in the panel (the panel's pixels hold the icon's
//    colour, which they did not before), from a build with its icon folder
//    beside it (the item's theme path) and from a bare copy of the program
//    with no icon folder anywhere (the item's own image);
//  - a left click on the icon shows the main window;
//  - the item's menu, read over D-Bus as the host reads it, holds "Show
//    velmora" then "Quit velmora";
//  - a right click on the icon opens the host's own menu (not one the item
//    pops up), and a click on its last item ends velmora with status 0.
//   node tray_panels.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { Checks, freshHome, launch, sanitizerReportsIn, sleep, until } from './lib/program.mjs';
import { geometry, searchWindows, visibleWindowsTitled } from './lib/x11.mjs';

const [binary, pixelsBinary] = process.argv.slice(2);
if (!binary || !pixelsBinary) {
  console.error('usage: node tray_panels.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

// The icon's background (data/icons/com.velmora.app.svg); even a 16-pixel
// icon shows well over this many pixels of it, and no placeholder shows any.
const ICON_COLOUR = '#c45b4d';
const ICON_PIXELS = 40;
const QUIT_WITHIN_MS = 30000;

const WATCHER = ['--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher'];
// Quiet: a name that is not there yet is an answer too.
const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();

const xfceConfig = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

const lxqtConfig = `panels=panel1

[panel1]
plugins=statusnotifier
position=Top
desktop=0

[statusnotifier]
type=statusnotifier
`;

const panels = [
  {
    name: 'xfce4-panel',
    command: 'xfce4-panel',
    windowClass: 'xfce4-panel',
    // The panel's settings come from the settings daemon, which the session
    // bus starts with the session's environment: the session tells it ours.
    configure: async (profile) => {
      const folder = path.join(profile.env.XDG_CONFIG_HOME, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
      await fs.mkdir(folder, { recursive: true });
      await fs.writeFile(path.join(folder, 'xfce4-panel.xml'), xfceConfig);
      run('dbus-update-activation-environment', ...Object.entries(profile.env).map(([key, value]) => `${key}=${value}`));
    },
  },
  {
    name: 'lxqt-panel',
    command: 'lxqt-panel',
    windowClass: 'lxqt-panel',
    configure: async (profile) => {
      const folder = path.join(profile.env.XDG_CONFIG_HOME, 'lxqt');
      await fs.mkdir(folder, { recursive: true });
      await fs.writeFile(path.join(folder, 'panel.conf'), lxqtConfig);
    },
  },
];

/** The program's files linked (or copied) into a folder with no icon folder beside it. */
async function bareCopy() {
  const folder = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-bare-'));
  const source = path.dirname(binary);
  for (const name of await fs.readdir(source)) {
    if (!name.startsWith('velmora')) continue;
    const from = path.join(source, name);
    if (!(await fs.stat(from)).isFile()) continue;
    await fs.link(from, path.join(folder, name)).catch(() => fs.copyFile(from, path.join(folder, name)));
  }
  return { binary: path.join(folder, path.basename(binary)), remove: () => fs.rm(folder, { recursive: true, force: true }) };
}

function hostRegistered() {
  try {
    return gdbus(...WATCHER, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher',
      'IsStatusNotifierHostRegistered') === '(<true>,)';
  } catch {
    return false;
  }
}

const watcherGone = () => !/true/.test(gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.kde.StatusNotifierWatcher'));

/** The panel's own window on screen: its widest visible window of its class. */
function panelWindow(windowClass) {
  const windows = searchWindows('--onlyvisible', '--class', windowClass).map(geometry).filter((box) => box.width >= 300);
  return windows.sort((a, b) => b.width - a.width)[0] ?? null;
}

/** How many pixels of the icon's colour the box shows, and where they are on average. */
function iconPixels(box) {
  const [count, x, y] = run(pixelsBinary, 'near', String(box.x), String(box.y), String(box.width), String(box.height),
    ICON_COLOUR, '24').split(' ').map(Number);
  return { count, x, y };
}

/** The bus name of the item whose Id is velmora's, as the host's watcher lists it. */
function velmoraItem() {
  const listed = gdbus(...WATCHER, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher',
    'RegisteredStatusNotifierItems');
  for (const [, entry] of listed.matchAll(/'([^']+)'/g)) {
    const service = entry.split('/')[0];
    try {
      const id = gdbus('--dest', service, '--object-path', '/StatusNotifierItem', '--method',
        'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id');
      if (id === "(<'velmora-tray'>,)") return service;
    } catch {
      // an item that went away meanwhile
    }
  }
  return null;
}

/** The labels of the item's menu, read over com.canonical.dbusmenu from the path its Menu names. */
function menuLabels(service) {
  const menu = gdbus('--dest', service, '--object-path', '/StatusNotifierItem', '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
  const menuPath = /objectpath '([^']+)'/.exec(menu)?.[1];
  if (!menuPath) throw new Error(`no menu path in ${menu}`);
  const layout = gdbus('--dest', service, '--object-path', menuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--',
    '0', '-1', '@as []');
  return [...layout.matchAll(/'label': <'([^']*)'>/g)].map((match) => match[1]);
}

/** The visible menus popped up on screen: [{window, windowClass, x, y, width, height}]. */
function popupMenus() {
  return searchWindows('--onlyvisible', '--maxdepth', '1', '--class', '.').flatMap((window) => {
    let props;
    try {
      props = run('xprop', '-id', window, '_NET_WM_WINDOW_TYPE', 'WM_CLASS');
    } catch {
      return [];  // gone meanwhile
    }
    if (!/_NET_WM_WINDOW_TYPE_(POPUP|DROPDOWN)_MENU/.test(props)) return [];
    const windowClass = /WM_CLASS\(STRING\) = "[^"]*", "([^"]*)"/.exec(props)?.[1] ?? '';
    return [{ window, windowClass, ...geometry(window) }];
  });
}

/** Resolves with the exit status, or 'still running' after `ms`. */
const exitWithin = (program, ms) => Promise.race([program.exited, sleep(ms).then(() => 'still running')]);

const checks = new Checks();
const started = [];
let current = null;  // the panel running now
const bare = await bareCopy();

try {
  for (const panel of panels) {
    const profile = await freshHome();
    try {
      await panel.configure(profile);
      const child = spawn(panel.command, [], { env: { ...process.env, ...profile.env }, stdio: ['ignore', 'pipe', 'pipe'] });
      current = { child, log: '', name: panel.name };
      child.stdout.on('data', (chunk) => { current.log += chunk; });
      child.stderr.on('data', (chunk) => { current.log += chunk; });
      await until(`${panel.name}'s tray host`, hostRegistered, 60000);
      const box = await until(`${panel.name} on screen`, () => panelWindow(panel.windowClass), 30000);
      checks.check(`${panel.name} shows nothing of the icon's colour before velmora starts`,
        iconPixels(box).count < ICON_PIXELS, true);

      // Each start is at login: the main window stays hidden, so only the panel shows the icon.
      for (const [variant, program] of [['from a bare copy', bare.binary], ['from the build', binary]]) {
        const velmora = launch(program, ['--startup'], profile.env);
        started.push(velmora);
        await velmora.waitForLog('Tray icon registered with the tray host');
        checks.check(`${panel.name}, ${variant}: the start says the tray icon is created`,
          velmora.log.includes('Tray icon created'), true);
        let seen = { count: 0 };
        await until(`velmora's icon in ${panel.name}`, () => (seen = iconPixels(box)).count >= ICON_PIXELS, 20000)
          .catch(() => {});
        checks.check(`${panel.name} shows velmora's icon ${variant} (${seen.count} pixels of its colour)`,
          seen.count >= ICON_PIXELS, true);
        if (seen.count < ICON_PIXELS) {
          await velmora.stop();
          continue;
        }
        if (variant !== 'from the build') {
          await velmora.stop();
          await until(`the icon gone from ${panel.name}`, () => iconPixels(box).count < ICON_PIXELS, 20000);
          continue;
        }

        const item = await until('velmora among the host\'s items', velmoraItem, 20000);
        checks.check(`${panel.name}: the menu the host reads`, menuLabels(item), ['Show velmora', 'Quit velmora']);

        checks.check(`${panel.name}: started at login, the main window is hidden`, visibleWindowsTitled('velmora'), []);
        run('xdotool', 'mousemove', String(seen.x), String(seen.y), 'click', '1');
        const shown = await until('the main window on screen', () => visibleWindowsTitled('velmora').length > 0, 20000)
          .catch(() => false);
        checks.check(`${panel.name}: a left click on the icon shows the main window`, shown, true);

        const before = new Set(popupMenus().map((menu) => menu.window));
        run('xdotool', 'mousemove', String(seen.x), String(seen.y), 'click', '3');
        const [menu] = await until(`${panel.name}'s menu`, () => {
          const opened = popupMenus().filter((found) => !before.has(found.window) && found.height > 0);
          return opened.length > 0 ? opened : null;
        }, 20000);
        checks.check(`${panel.name} opens its own menu on a right click`, menu.windowClass !== 'velmora', true);
        await sleep(500);  // the menu takes the pointer once it is mapped
        // Two items: the lower quarter of the menu is the last one.
        run('xdotool', 'mousemove', String(menu.x + Math.floor(menu.width / 2)),
          String(menu.y + Math.floor((menu.height * 3) / 4)), 'click', '1');
        const status = await exitWithin(velmora, QUIT_WITHIN_MS);
        checks.check(`${panel.name}: its "Quit velmora" ends velmora with status 0`, status, 0);
        checks.check(`${panel.name}: ... through the tray's Quit`, velmora.log.includes('Quit requested from tray'), true);
      }
    } finally {
      if (current) {
        const panelExited = new Promise((resolve) => current.child.once('exit', resolve));
        if (current.child.exitCode === null && current.child.signalCode === null) {
          current.child.kill();
          await panelExited;
        }
        // The next host's watcher needs the name.
        await until(`${panel.name}'s watcher to go`, watcherGone, 20000).catch(() => {});
      }
      await profile.remove();
    }
  }
} catch (err) {
  checks.fail(err.stack ?? err.message);
  for (const program of started) console.log(`a start said:\n${program.log}`);
  if (current) console.log(`${current.name} said:\n${current.log}`);
} finally {
  for (const program of started) {
    await program.stop();
    checks.check('a start reported no memory error or undefined behaviour', sanitizerReportsIn(program.log), []);
  }
  await bare.remove();
}
process.exitCode = checks.failed ? 1 : 0;
