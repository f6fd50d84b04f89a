// The overlay is a round button on the desktop, with and without a
// compositing manager, and it follows the manager coming and going:
//  - without one, the window is cut to the button's circle: its corners, the
//    ring just outside the circle and the points beside it on its diagonals
//    show the desktop's own colour;
//  - with xcompmgr, the window is see-through where the page draws nothing:
//    the corners show the desktop, and the button's soft shadow falls on it
//    just below the circle;
//  - either way its middle is the button, and the pointer at a corner is over
//    the desktop, not the overlay (a click there reaches what lies below).
// The program starts at login (main window hidden) on a desktop of one
// known colour.
//   node round_overlay.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { run, stopProcess } from './lib/desktop.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { geometry, monitors, searchWindows, startCompositor } from './lib/x11.mjs';

const [binary, pixelsBinary] = process.argv.slice(2);
if (!binary || !pixelsBinary) {
  console.error('usage: node round_overlay.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const DESKTOP = '#3366aa';
const SIZE = 48;
// Points of the overlay window, from its top-left corner.
const CORNERS = [[0, 0], [SIZE - 1, 0], [0, SIZE - 1], [SIZE - 1, SIZE - 1]];
const MIDDLE = [SIZE / 2, SIZE / 2];
const BUTTON_TOP = [SIZE / 2, 10];  // inside the 32 px button, above its glyph
const BELOW_BUTTON = [SIZE / 2, 42];  // just outside the circle, where its shadow falls
// Beside the 32 px circle on its diagonals, 2 px out: inside the window, outside the button.
const BESIDE_BUTTON = [[-1, -1], [1, -1], [-1, 1], [1, 1]]
  .map(([dx, dy]) => [SIZE / 2 + Math.round(dx * 18 / Math.SQRT2), SIZE / 2 + Math.round(dy * 18 / Math.SQRT2)]);

/** The colours shown at `points` of the window whose top-left corner is `origin`. */
function colours(origin, points) {
  const args = points.flatMap(([x, y]) => [String(origin.x + x), String(origin.y + y)]);
  return run(pixelsBinary, 'at', ...args).split('\n');
}

const isLight = (colour) => [1, 3, 5].every((i) => parseInt(colour.slice(i, i + 2), 16) >= 0xc0);

/** The window the pointer is over at a point of the screen. */
function windowUnderPointer(x, y) {
  run('xdotool', 'mousemove', String(x), String(y));
  return /WINDOW=(\d+)/.exec(run('xdotool', 'getmouselocation', '--shell'))[1];
}

/** What the overlay looks like and where the pointer lands on it, for the checks of one mode. */
function look(origin) {
  const seen = colours(origin, [MIDDLE, BUTTON_TOP, BELOW_BUTTON, ...CORNERS, ...BESIDE_BUTTON]);
  const [middle, buttonTop, belowButton] = seen;
  return {
    middle,
    buttonTop,
    belowButton,
    corners: seen.slice(3, 3 + CORNERS.length),
    beside: seen.slice(3 + CORNERS.length),
    overlayAtMiddle: windowUnderPointer(origin.x + MIDDLE[0], origin.y + MIDDLE[1]),
    atCorner: windowUnderPointer(origin.x + 1, origin.y + 1),
  };
}

function checkRound(checks, mode, seen) {
  checks.check(`${mode}: the corners show the desktop`, seen.corners, CORNERS.map(() => DESKTOP));
  checks.check(`${mode}: the middle is the button, not the desktop`, seen.middle !== DESKTOP, true);
  checks.check(`${mode}: the button is drawn (its light face at ${BUTTON_TOP})`, isLight(seen.buttonTop), true);
  checks.check(`${mode}: the pointer at a corner is not over the overlay`, seen.atCorner !== seen.overlayAtMiddle, true);
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  run(pixelsBinary, 'background', DESKTOP);
  const [screen] = monitors();

  const program = test.launch(binary, ['--startup'], profile.env);
  await ready(program);
  const expected = { x: screen.x + (screen.width - SIZE) / 2, y: screen.y + screen.height - 96 };
  const origin = await until('the overlay on screen', () => {
    const found = searchWindows('--onlyvisible', '--class', 'velmora').map(geometry)
      .find((window) => window.width === SIZE && window.height === SIZE);
    return found && found.x === expected.x && found.y === expected.y ? found : null;
  }, 20000);
  // The page may still be loading when the window is on screen.
  await until('the overlay page drawn', () => isLight(colours(origin, [BUTTON_TOP])[0]), 20000).catch(() => {});

  const shaped = look(origin);
  checkRound(checks, 'without a compositing manager', shaped);
  checks.check('without a compositing manager: the window ends at the circle (no shadow below it)',
    shaped.belowButton, DESKTOP);
  checks.check('without a compositing manager: beside the circle is the desktop, not black',
    shaped.beside, BESIDE_BUTTON.map(() => DESKTOP));

  const compositor = test.process(await startCompositor(pixelsBinary));
  // The manager takes over the screen in steps (redirecting, then painting the
  // desktop and each window): a frame caught in between is not the result.
  const shadowed = await until('the overlay composited over the desktop', () => {
    const seen = look(origin);
    return seen.belowButton !== DESKTOP && seen.corners.every((corner) => corner === DESKTOP) ? seen : null;
  }, 20000).catch(() => look(origin));
  checkRound(checks, 'under xcompmgr', shadowed);
  checks.check('under xcompmgr: the button\'s shadow falls on the desktop below the circle',
    shadowed.belowButton !== DESKTOP, true);

  await stopProcess(compositor);
  const shapedAgain = await until('the overlay cut to its circle again', () => {
    const seen = look(origin);
    return seen.belowButton === DESKTOP && seen.corners.every((corner) => corner === DESKTOP) ? seen : null;
  }, 20000).catch(() => look(origin));
  checkRound(checks, 'after the compositing manager has gone', shapedAgain);
  checks.check('after the compositing manager has gone: beside the circle is the desktop again',
    shapedAgain.beside, BESIDE_BUTTON.map(() => DESKTOP));
  checks.check('the program still runs', program.child.exitCode, null);
});
