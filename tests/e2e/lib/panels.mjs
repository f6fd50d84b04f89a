// The two status-notifier hosts Debian ships, xfce4-panel with its status
// tray plugin and lxqt-panel with its status notifier plugin, each started as
// a session starts it and configured through its own files in a private home;
// and what the tests read of them: the host on the bus, the panel on screen,
// the icon's pixels, the menus it pops up; and the tray menu's Quit chosen as
// a host asks for it.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { run } from './desktop.mjs';
import { until } from './program.mjs';
import { geometry, grabbed, searchWindows } from './x11.mjs';

// The icon's background (data/icons/com.velmora.app.svg); even a 16-pixel
// icon shows well over this many pixels of it, and no placeholder shows any.
export const ICON_COLOUR = '#c45b4d';
export const ICON_PIXELS = 40;

const WATCHER = ['--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher'];
// Quiet: a name that is not there yet is an answer too.
export const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args],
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

export const panels = [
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

export function hostRegistered() {
  try {
    return gdbus(...WATCHER, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher',
      'IsStatusNotifierHostRegistered') === '(<true>,)';
  } catch {
    return false;
  }
}

export const watcherGone = () => !/true/.test(gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
  '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.kde.StatusNotifierWatcher'));

/** The panel's own window on screen: its widest visible window of its class. */
export function panelWindow(windowClass) {
  const windows = searchWindows('--onlyvisible', '--class', windowClass).map(geometry).filter((box) => box.width >= 300);
  return windows.sort((a, b) => b.width - a.width)[0] ?? null;
}

/** How many pixels of the icon's colour the box shows, and where they are on average. */
export function iconPixels(pixelsBinary, box) {
  const [count, x, y] = run(pixelsBinary, 'near', String(box.x), String(box.y), String(box.width), String(box.height),
    ICON_COLOUR, '24').split(' ').map(Number);
  return { count, x, y };
}

/** The bus name of the item whose Id is velmora's, as the host's watcher lists it. */
export function velmoraItem() {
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
export function menuLabels(service) {
  const menu = gdbus('--dest', service, '--object-path', '/StatusNotifierItem', '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
  const menuPath = /objectpath '([^']+)'/.exec(menu)?.[1];
  if (!menuPath) throw new Error(`no menu path in ${menu}`);
  const layout = gdbus('--dest', service, '--object-path', menuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--',
    '0', '-1', '@as []');
  return [...layout.matchAll(/'label': <'([^']*)'>/g)].map((match) => match[1]);
}

/** The visible menus popped up on screen: [{window, windowClass, x, y, width, height}]. */
export function popupMenus() {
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

/**
 * Starts `panel` (an entry of `panels`) in `profile`'s home and waits until
 * its tray host is on the bus and the panel on screen; resolves with
 * {child, log, name, box}.
 */
export async function startPanel(panel, profile) {
  await panel.configure(profile);
  const child = spawn(panel.command, [], { env: { ...process.env, ...profile.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const started = { child, log: '', name: panel.name };
  child.stdout.on('data', (chunk) => { started.log += chunk; });
  child.stderr.on('data', (chunk) => { started.log += chunk; });
  try {
    await until(`${panel.name}'s tray host`, hostRegistered, 60000);
    started.box = await until(`${panel.name} on screen`, () => panelWindow(panel.windowClass), 30000);
  } catch (err) {
    await stopPanel(started);
    throw new Error(`${err.message}; ${panel.name} said:\n${started.log}`);
  }
  return started;
}

/** Ends a panel that startPanel started and waits until its watcher has left the bus. */
export async function stopPanel(started) {
  const exited = new Promise((resolve) => started.child.once('exit', resolve));
  if (started.child.exitCode === null && started.child.signalCode === null) {
    started.child.kill();
    await exited;
  }
  // The next host's watcher needs the name.
  await until(`${started.name}'s watcher to go`, watcherGone, 20000).catch(() => {});
}

/**
 * Chooses "Quit velmora", the last item of the tray menu, as a panel does:
 * asks the item that registered with `watcher` (the SNI watcher fixture)
 * after its line `since` to pop its menu up, then picks the item by keyboard
 * once the menu is on screen and holds the keyboard (`pixelsBinary`:
 * tests/e2e/screen_pixels, which tells the grab).
 */
export async function quitFromTray(watcher, pixelsBinary, since = 0) {
  const registered = await until('the tray item to register',
    () => watcher.lines.slice(since).find((line) => line.startsWith('registered ')), 20000);
  const item = registered.slice('registered '.length);
  const before = new Set(popupMenus().map((menu) => menu.window));
  gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method', 'org.kde.StatusNotifierItem.ContextMenu',
    '10', '10');
  await until('the tray menu on screen, holding the keyboard', () =>
    popupMenus().some((menu) => !before.has(menu.window) && menu.height > 0) && grabbed(pixelsBinary, 'keyboard'),
  20000);
  run('xdotool', 'key', 'Up', 'Return');
}
