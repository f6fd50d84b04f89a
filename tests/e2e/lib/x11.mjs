// What the X server says about windows and the keyboard, for the desktop
// scripts: window lookups, map state, geometry, focus, the events of a
// window, the Caps Lock light, grabs and the compositing manager.
import { execFileSync, spawn } from 'node:child_process';
import { run, stopProcess } from './desktop.mjs';
import { until } from './program.mjs';

/**
 * The ids of the windows xdotool finds with `args` (none is not an error;
 * windows that vanish during the search only make it complain).
 */
export function searchWindows(...args) {
  try {
    return execFileSync('xdotool', ['search', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).split('\n').filter(Boolean);
  } catch (err) {
    if (err.status === 1) return [];  // nothing matched
    throw err;
  }
}

/** The visible top-level windows whose title is exactly `title`. */
export const visibleWindowsTitled = (title) =>
  searchWindows('--onlyvisible', '--name', `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

/** The monitors xrandr lists, in its order: position and size of each. */
export function monitors() {
  return run('xrandr', '--listmonitors').split('\n').slice(1).map((line) => {
    const [, width, height, x, y] = /(\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)/.exec(line).map(Number);
    return { x, y, width, height };
  });
}

/** Whether the window is mapped and viewable. */
export function isViewable(window) {
  return /Map State:\s+IsViewable/.test(run('xwininfo', '-id', String(window)));
}

/** The window's position on the root window and its size. */
export function geometry(window) {
  const info = run('xwininfo', '-id', String(window));
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height') };
}

/** The window the window manager reports as active. */
export const activeWindow = () => run('xdotool', 'getactivewindow');

/** Whether the keyboard indicator `name` ('Caps Lock', 'Num Lock') is lit. */
export function lockLit(name) {
  const match = new RegExp(`${name}:\\s+(on|off)`).exec(run('xset', 'q'));
  if (!match) throw new Error(`xset q shows no ${name} indicator`);
  return match[1] === 'on';
}

/** Whether the Caps Lock indicator is lit. */
export const capsLockOn = () => lockLit('Caps Lock');

/**
 * Follows what X tells of `window` for xev's event masks `masks`
 * ('structure', 'focus'...): `events` gets each as {name, text}. Resolves
 * once xev listens; upToNow() resolves with every event X has sent before
 * it was called, once xev has told of them all; stop() ends it.
 */
export async function watchWindow(window, masks) {
  const child = spawn('xev', ['-id', String(window), ...[...masks, 'property'].flatMap((mask) => ['-event', mask])],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const watch = { events: [], stop: () => stopProcess(child) };
  let partial = '';
  child.stdout.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const name = /^(\w+) event, serial/.exec(line)?.[1];
      if (name) watch.events.push({ name, text: line });
      else if (line.trim() && watch.events.length > 0) watch.events.at(-1).text += `\n${line}`;
    }
  });
  // A property of our own set on the window until xev tells of it: X tells
  // a client its events in order, so all before it have been told by then.
  let marks = 0;
  watch.upToNow = () => {
    const mark = `_VELMORA_E2E_MARK_${++marks}`;
    return until('xev to tell of our mark', () => {
      const at = watch.events.findIndex((event) => event.text.includes(mark));
      if (at >= 0) return watch.events.slice(0, at).filter((event) => !event.text.includes('_VELMORA_E2E_MARK_'));
      run('xprop', '-id', String(window), '-f', mark, '8s', '-set', mark, 'seen');
      return null;
    }, 20000);
  };
  await watch.upToNow().catch(async (err) => {
    await watch.stop();
    throw err;
  });
  return watch;
}

/**
 * Starts xcompmgr, a compositing manager; resolves with its process once it
 * has taken the screen (`pixelsBinary`: tests/e2e/screen_pixels).
 */
export async function startCompositor(pixelsBinary) {
  const child = spawn('xcompmgr', [], { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk.toString(); });
  child.once('exit', (code) => { if (code) console.log(`xcompmgr ended with ${code}: ${errors}`); });
  try {
    await until('xcompmgr to take the screen', () => run(pixelsBinary, 'composited') === 'yes', 20000);
  } catch (err) {
    await stopProcess(child);
    throw err;
  }
  return child;
}

/**
 * Whether a client holds `device` ('pointer' or 'keyboard') grabbed, as an
 * open menu does (`pixelsBinary`: tests/e2e/screen_pixels).
 */
export const grabbed = (pixelsBinary, device) => run(pixelsBinary, 'grabbed', device) === 'yes';

/** velmora's main window (titled "velmora") once it is on screen. */
export async function mainWindowOnScreen() {
  const [main] = await until('the main window on screen', () => {
    const found = visibleWindowsTitled('velmora');
    return found.length > 0 ? found : null;
  }, 20000);
  return main;
}

/** Closes `window` as the user does, with Alt+F4 on it, and waits until it is off screen. */
export async function closeWindow(window) {
  // A window manager still busy with a just-mapped window can miss the chord:
  // asked again while the window is still the one on screen and in front.
  for (let attempt = 1; ; ++attempt) {
    run('xdotool', 'windowactivate', '--sync', window);
    run('xdotool', 'key', '--clearmodifiers', 'alt+F4');
    try {
      await until('the window off screen', () => !isViewable(window), attempt < 3 ? 4000 : 10000);
      return;
    } catch (error) {
      if (!isViewable(window)) return;
      if (attempt >= 3) throw error;
    }
  }
}
