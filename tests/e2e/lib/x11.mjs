// What the X server says about windows and the keyboard, for the desktop
// scripts: window lookups, map state, geometry, focus and the Caps Lock light.
import { execFileSync } from 'node:child_process';
import { run } from './desktop.mjs';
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

/** Whether the Caps Lock indicator is lit. */
export function capsLockOn() {
  const match = /Caps Lock:\s+(on|off)/.exec(run('xset', 'q'));
  if (!match) throw new Error('xset q shows no Caps Lock indicator');
  return match[1] === 'on';
}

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
  run('xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', '--clearmodifiers', 'alt+F4');
  await until('the window off screen', () => !isViewable(window), 10000);
}
