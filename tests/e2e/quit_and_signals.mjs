// How the program ends: its tray's "Quit velmora" item, Ctrl+Q in its main
// window (which carries velmora's own icon for task lists and switchers), and
// the termination signal a session sends at log-out. Each way it takes itself
// down in order (every thread joined, every object destroyed), exits with
// status 0 and prints no sanitizer report. The time it takes is printed; the bound here
// only catches a thread that waits out a long time limit (a sign-in's two
// minutes, a network request), not a slow machine.
//   node quit_and_signals.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { run } from './lib/desktop.mjs';
import { quitFromTray } from './lib/panels.mjs';
import { exitWithin, sanitizerReportsIn, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { visibleWindowsTitled } from './lib/x11.mjs';

const [binary, watcherBinary, pixelsBinary] = process.argv.slice(2);
if (!binary || !watcherBinary || !pixelsBinary) {
  console.error('usage: node quit_and_signals.mjs PATH_TO_VELMORA PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const QUIT_WITHIN_MS = 30000;
const test = new Scenario();
const { checks } = test;
const profile = await test.home();

/** Starts the program and waits until its start-up is over. */
async function startProgram() {
  const program = test.launch(binary, [], profile.env);
  await ready(program);
  return program;
}

/**
 * The images of a window's _NET_WM_ICON: [{width, height, pixels}], each
 * pixel one ARGB number.
 */
function windowIcons(window) {
  const raw = run('xprop', '-id', window, '-notype', '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON');
  const numbers = raw.includes('=') ? raw.slice(raw.indexOf('=') + 1).split(',').map(Number) : [];
  const icons = [];
  for (let i = 0; i + 2 <= numbers.length;) {
    const [width, height] = numbers.slice(i, i + 2);
    icons.push({ width, height, pixels: numbers.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return icons;
}

/** Whether an ARGB pixel is opaque and within `tolerance` of '#rrggbb' on each channel. */
function pixelIs(argb, colour, tolerance = 8) {
  const want = Number.parseInt(colour.slice(1), 16);
  return argb >>> 24 === 255 && [16, 8, 0].every((shift) =>
    Math.abs(((argb >>> shift) & 0xff) - ((want >>> shift) & 0xff)) <= tolerance);
}

await test.run(async () => {
  const watcher = await test.watcher(watcherBinary);

  // The tray's menu, as its host pops it up, and its last item chosen.
  const byTray = await startProgram();
  await quitFromTray(watcher, pixelsBinary);
  await until('the quit request', () => byTray.log.includes('Quit requested from tray'), 10000);
  const quitAsked = Date.now();
  const trayExit = await exitWithin(byTray, QUIT_WITHIN_MS + 10000);
  checks.check('Quit from the tray ends the program with status 0', trayExit, 0);
  const trayMs = Date.now() - quitAsked;
  console.log(`quit from the tray took ${trayMs} ms`);
  checks.check(`... within ${QUIT_WITHIN_MS} ms`, trayMs <= QUIT_WITHIN_MS, true);
  checks.check('Quit puts the CapsLock key back', byTray.log.includes('CapsLock push-to-talk hook released'), true);
  checks.check('the program quit from the tray reported no memory error or undefined behaviour',
    sanitizerReportsIn(byTray.log), []);

  // Ctrl+Q in the main window, which carries velmora's icon.
  const byChord = await startProgram();
  const [main] = await until('the main window on screen', () => {
    const found = visibleWindowsTitled('velmora');
    return found.length > 0 ? found : null;
  }, 20000);
  const icons = windowIcons(main);
  checks.check('the main window carries the icon at each size',
    icons.map((icon) => `${icon.width}x${icon.height}`).sort(),
    ['128x128', '16x16', '24x24', '32x32', '48x48', '64x64']);
  // The middle of its left edge is the icon's own background colour, not a generic glyph.
  const small = icons.find((icon) => icon.width === 16);
  checks.check('... velmora\'s own icon', small !== undefined && pixelIs(small.pixels[8 * 16 + 2], '#c45b4d'), true);
  run('xdotool', 'windowactivate', '--sync', main);
  run('xdotool', 'key', '--clearmodifiers', 'ctrl+q');
  await until('the quit request', () => byChord.log.includes('Quit requested from the main window (Ctrl+Q)'), 10000);
  const chordAsked = Date.now();
  const chordExit = await exitWithin(byChord, QUIT_WITHIN_MS + 10000);
  checks.check('Ctrl+Q ends the program with status 0', chordExit, 0);
  console.log(`quit by Ctrl+Q took ${Date.now() - chordAsked} ms`);
  checks.check('... and puts the CapsLock key back as the tray\'s Quit does',
    byChord.log.includes('CapsLock push-to-talk hook released'), true);
  checks.check('the program quit by Ctrl+Q reported no memory error or undefined behaviour',
    sanitizerReportsIn(byChord.log), []);

  // The session's termination signal.
  const bySignal = await startProgram();
  const signalled = Date.now();
  bySignal.child.kill('SIGTERM');
  const signalExit = await exitWithin(bySignal, QUIT_WITHIN_MS + 10000);
  checks.check('SIGTERM ends the program with status 0', signalExit, 0);
  const signalMs = Date.now() - signalled;
  console.log(`SIGTERM took ${signalMs} ms`);
  checks.check(`... within ${QUIT_WITHIN_MS} ms`, signalMs <= QUIT_WITHIN_MS, true);
  checks.check('the program stopped by a signal reported no memory error or undefined behaviour',
    sanitizerReportsIn(bySignal.log), []);
});
