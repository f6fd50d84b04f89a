// The captions window shows its card and nothing else: after a dictation the
// caption appears above the bottom of the screen on a desktop of one known
// colour, and every pixel of the 720 × 110 window outside the card is that
// colour: without a compositing manager (the window is cut to the card) and
// under xcompmgr (the page is see-through there), where the card's shadow
// also falls below it and fades out before the window's bottom edge.
//   node captions_window.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import { run, speak } from './lib/desktop.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen, monitors, startCompositor } from './lib/x11.mjs';

const [binary, pixelsBinary] = process.argv.slice(2);
if (!binary || !pixelsBinary) {
  console.error('usage: node captions_window.mjs PATH_TO_VELMORA PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const DESKTOP = '#3366aa';
const UNDRAWN = '#000000';
const [WIDTH, HEIGHT] = [720, 110];
// Points of the window, from its top-left corner: a one-line caption's card
// is about 48 px high, centred, its bottom 24 px above the window's.
const OUTSIDE = {
  'top-left corner': [1, 1], 'top-right corner': [WIDTH - 2, 1],
  'bottom-left corner': [1, HEIGHT - 2], 'bottom-right corner': [WIDTH - 2, HEIGHT - 2],
  'left of the card': [60, 62], 'right of the card': [WIDTH - 60, 62],
};
const CARD = [WIDTH / 2, 62];
const BELOW_CARD = [WIDTH / 2, 92];
const BOTTOM_EDGE = [WIDTH / 2, HEIGHT - 1];

const rgb = (colour) => [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
const brightness = (colour) => rgb(colour).reduce((a, b) => a + b, 0);
const near = (a, b, tolerance) => rgb(a).every((v, i) => Math.abs(v - rgb(b)[i]) <= tolerance);

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', { json: { transcript: 'hello from the relay' } });
const profile = await test.home();
await test.run(async () => {
  run(pixelsBinary, 'background', DESKTOP);
  const [screen] = monitors();
  const origin = { x: Math.trunc((screen.width - WIDTH) / 2), y: screen.height - 220 };
  const points = [CARD, BELOW_CARD, BOTTOM_EDGE, ...Object.values(OUTSIDE)];
  const coordinates = points.flatMap(([x, y]) => [String(origin.x + x), String(origin.y + y)]);

  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  // The desktop itself behind the captions, not the main window.
  run('xdotool', 'windowminimize', '--sync', await mainWindowOnScreen());

  /**
   * Samples the window's points from now on in one process, which catches a
   * card shown for a moment on a busy machine too; the samples that show the
   * card, once it has come and gone (none after `ms`).
   */
  const watchCaption = (ms) => new Promise((resolve, reject) => {
    const watcher = spawn(pixelsBinary, ['watch', String(ms), ...coordinates], { stdio: ['ignore', 'pipe', 'inherit'] });
    const seen = [];
    let pending = '';
    watcher.stdout.on('data', (chunk) => {
      pending += chunk;
      for (let end; (end = pending.indexOf('\n')) >= 0; pending = pending.slice(end + 1)) {
        const [card, belowCard, bottomEdge, ...outside] = pending.slice(0, end).split(' ');
        if (card !== DESKTOP) seen.push({ card, belowCard, bottomEdge, outside });
        else if (seen.length > 0) watcher.kill();
      }
    });
    watcher.on('error', reject);
    watcher.on('exit', () => resolve(seen));
  });

  /** Dictates once and samples the captions window while its card shows; the samples that show the card. */
  const captionSamples = async () => {
    for (let attempt = 0; attempt < 3; attempt++) {
      // On a busy machine the reply, and so the caption, can come seconds after the stop.
      const watching = watchCaption(20000);
      await program.startRecording();
      await speak('hello');
      await program.invoke('toggle_recording');
      // Judged: the frames the page has drawn, but the last, which may be the
      // window going (a window can show one black frame as it is mapped,
      // before the page has drawn, and as it is unmapped under a compositor).
      const drawn = (await watching).filter((s) => s.card !== UNDRAWN).slice(0, -1);
      if (drawn.length > 0) return drawn;
    }
    throw new Error('the caption never showed');
  };
  // The sample with the card at its fullest (darkest): faded in, not yet out.
  const fullest = (samples) => samples.reduce((a, b) => (brightness(b.card) < brightness(a.card) ? b : a));

  const shaped = await captionSamples();
  for (const [name, i] of Object.keys(OUTSIDE).map((n, i) => [n, i]))
    checks.check(`without a compositing manager: the desktop at the window's ${name}, all the time the caption shows`,
      [...new Set(shaped.map((s) => s.outside[i]))], [DESKTOP]);
  checks.check('without a compositing manager: the desktop just below the card and at the window\'s bottom edge',
    [...new Set(shaped.flatMap((s) => [s.belowCard, s.bottomEdge]))], [DESKTOP]);

  test.process(await startCompositor(pixelsBinary));
  const composited = await captionSamples();
  for (const [name, i] of Object.keys(OUTSIDE).map((n, i) => [n, i]))
    checks.check(`under xcompmgr: the desktop at the window's ${name}, all the time the caption shows`,
      [...new Set(composited.map((s) => s.outside[i]))], [DESKTOP]);
  const full = fullest(composited);
  checks.check(`under xcompmgr: the card's shadow falls below it (${full.belowCard})`,
    brightness(full.belowCard) < brightness(DESKTOP) - 12, true);
  checks.check(`under xcompmgr: the shadow has faded out at the window's bottom edge (${full.bottomEdge})`,
    near(full.bottomEdge, DESKTOP, 3), true);
});
