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
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { ICON_PIXELS, iconPixels as pixelsIn, menuLabels, panels, popupMenus, startPanel, stopPanel, velmoraItem }
  from './lib/panels.mjs';
import { exitWithin, freshHome, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { grabbed, visibleWindowsTitled } from './lib/x11.mjs';

const [binary, pixelsBinary] = process.argv.slice(2);
if (!binary || !pixelsBinary) {
  console.error('usage: node tray_panels.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const QUIT_WITHIN_MS = 30000;
const iconPixels = (box) => pixelsIn(pixelsBinary, box);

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

const test = new Scenario();
const { checks } = test;
const bare = await bareCopy();
test.atEnd(() => bare.remove());

await test.run(async () => {
  for (const panel of panels) {
    const profile = await freshHome();
    let current = null;
    try {
      current = await startPanel(panel, profile);
      const { box } = current;
      test.logOf(panel.name, () => current.log);
      checks.check(`${panel.name} shows nothing of the icon's colour before velmora starts`,
        iconPixels(box).count < ICON_PIXELS, true);

      // Each start is at login: the main window stays hidden, so only the panel shows the icon.
      for (const [variant, program] of [['from a bare copy', bare.binary], ['from the build', binary]]) {
        const velmora = test.launch(program, ['--startup'], profile.env);
        await ready(velmora, { trayHost: true });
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
        const [menu] = await until(`${panel.name}'s menu, holding the pointer`, () => {
          const opened = popupMenus().filter((found) => !before.has(found.window) && found.height > 0);
          return opened.length > 0 && grabbed(pixelsBinary, 'pointer') ? opened : null;
        }, 20000);
        checks.check(`${panel.name} opens its own menu on a right click`, menu.windowClass !== 'velmora', true);
        // Two items: the lower quarter of the menu is the last one.
        run('xdotool', 'mousemove', String(menu.x + Math.floor(menu.width / 2)),
          String(menu.y + Math.floor((menu.height * 3) / 4)), 'click', '1');
        const status = await exitWithin(velmora, QUIT_WITHIN_MS);
        checks.check(`${panel.name}: its "Quit velmora" ends velmora with status 0`, status, 0);
        checks.check(`${panel.name}: ... through the tray's Quit`, velmora.log.includes('Quit requested from tray'), true);
      }
    } finally {
      // The next panel needs the watcher's name and a home of its own.
      if (current) await stopPanel(current);
      await profile.remove();
    }
  }
});
