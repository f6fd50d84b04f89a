// What the user types into velmora's own "+ Add snippet" form is kept while
// the machine is busy as it is during a parallel build: every core busy and
// the disk writing (stress-ng --cpu and --hdd, bounded, stopped afterwards).
// Ten rounds of a trigger and an expansion typed with real X keys at 60 ms a
// key, then, after the user's pause of 1.5 s, real clicks on the "Dynamic"
// check box and on Add. Each round the database holds the snippet exactly as
// typed, each text in its own field, with the box ticked.
//
// Side by side in the same run, a bare WebKitGTK window with the same form
// (pages/bare_snippet_form.html) gets the same typing and clicks in turns
// with velmora's; the run ends with the figures: letters kept by each, and
// the main-loop stalls velmora reported while the keys were typed.
//   node snippet_form_under_load.mjs PATH_TO_VELMORA PATH_TO_BARE_WEBVIEW
//   (inside scripts/with-x11 scripts/with-pulse; VELMORA_E2E_ROUNDS sets the rounds)
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { run } from './lib/desktop.mjs';
import { underBuildLoad } from './lib/load.mjs';
import { storeSignedInAccount } from './lib/oauth.mjs';
import { collectLines, sleep, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen, visibleWindowsTitled } from './lib/x11.mjs';

const [binary, bareBinary] = process.argv.slice(2);
if (!binary || !bareBinary) {
  console.error('usage: node snippet_form_under_load.mjs PATH_TO_VELMORA PATH_TO_BARE_WEBVIEW');
  process.exit(2);
}

const ROUNDS = Number(process.env.VELMORA_E2E_ROUNDS ?? 10);
const KEY_MS = 60;
const USER_PAUSE_MS = 1500;
const WORDS = ['alpha', 'bravo', 'delta', 'gamma', 'kilo', 'lima', 'oscar', 'romeo', 'sierra', 'tango'];
const word = (round) => WORDS[round % WORDS.length];
const trigger = (round) => `sign off ${word(round)}`;
const expansion = (round) => `Kind regards, Quentin ${word(round).toUpperCase()}`;
const STALL = /the main loop stalled for (\d+) ms: (.*)/;

/** How many characters of `typed` are missing from `got` (their longest common subsequence). */
function lettersLost(typed, got) {
  let row = new Array(got.length + 1).fill(0);
  for (const char of typed) {
    const next = [0];
    for (let j = 1; j <= got.length; j++) next[j] = char === got[j - 1] ? row[j - 1] + 1 : Math.max(row[j], next[j - 1]);
    row = next;
  }
  return typed.length - row[got.length];
}

/** Types round `round`'s trigger, Tab and expansion into the window in front, as a user at KEY_MS a key. */
function typeRound(round) {
  run('xdotool', 'type', '--delay', String(KEY_MS), trigger(round));
  run('xdotool', 'key', '--delay', String(KEY_MS), 'Tab');
  run('xdotool', 'type', '--delay', String(KEY_MS), expansion(round));
}

/** Brings `window` to the front, where the user's keys and clicks reach it. */
function toFront(window) {
  run('xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'windowraise', window);
}

const clickInWindow = (window, [x, y]) => run('xdotool', 'mousemove', '--window', window, String(x), String(y), 'click', '1');

/** The bare WebKitGTK window with the form, once laid out: its window, its layout and what its Add reported. */
async function startBareForm(scenario) {
  const page = path.join(path.dirname(fileURLToPath(import.meta.url)), 'pages', 'bare_snippet_form.html');
  // With the web process settings velmora's shell gives its own (no GL
  // compositing, scripts interpreted), so that the two draw and run alike.
  const env = { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1', JSC_useJIT: '0' };
  const child = spawn(bareBinary, ['--title', 'bare snippet form', '--page', page], { stdio: ['ignore', 'pipe', 'inherit'], env });
  scenario.process(child);
  const lines = collectLines(child);
  const reports = () => lines.filter((l) => l.startsWith('report ')).map((l) => JSON.parse(l.slice(7)));
  const { layout } = await until('the bare form laid out', () => reports().find((r) => r.layout), 60000);
  const [window] = await until('the bare form on screen', () => {
    const found = visibleWindowsTitled('bare snippet form');
    return found.length ? found : null;
  }, 20000);
  return { window, layout, added: () => reports().filter((r) => r.added).map((r) => r.added) };
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const loadFolder = await test.folder('velmora-load-');
const database = path.join(profile.dataDir, 'velmora.sqlite');
const sql = (query) => run('sqlite3', '-separator', '|', database, query);
await test.run(async () => {
  await storeSignedInAccount(profile);
  const program = await test.program(binary, profile.env);
  await ready(program);
  const main = await mainWindowOnScreen();
  await program.script(`document.querySelector('.nav-item[data-section="snippets"]').click()`);
  await until('the snippets list', () => program.script("return document.querySelectorAll('#snippets-list .snippet-card').length > 0"), 20000);
  const bare = await startBareForm(test);

  // A click where the user sees the element, as the window manager and the
  // page take it.
  const centreOf = (id) => program.script(`const box = document.getElementById('${id}').getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]`);
  const clickOn = async (id) => clickInWindow(main, await centreOf(id));
  const formState = () => program.script(`return {
    hidden: document.getElementById('snippet-add-form').classList.contains('hidden'),
    trigger: document.getElementById('snippet-add-trigger').value,
    expansion: document.getElementById('snippet-add-expansion').value,
    dynamic: document.getElementById('snippet-add-dynamic').checked }`);

  const figures = { velmora: { rounds: 0, whole: 0, lost: 0 }, bare: { rounds: 0, whole: 0, lost: 0 } };
  const tally = (who, round, got) => {
    const lost = lettersLost(trigger(round), got.trigger ?? '') + lettersLost(expansion(round), got.expansion ?? '');
    figures[who].rounds += 1;
    figures[who].lost += lost;
    if (lost === 0 && got.dynamic) figures[who].whole += 1;
  };

  const velmoraRound = async (round) => {
    toFront(main);
    const stored = Number(sql('SELECT COUNT(*) FROM snippets'));
    await clickOn('snippet-add-btn');
    await until('the trigger field focused', () => program.script("return document.activeElement?.id === 'snippet-add-trigger'"), 20000);
    typeRound(round);
    // The user looks over what they typed, then ticks the box and adds:
    // what has not arrived by then is what the user loses.
    await sleep(USER_PAUSE_MS);
    await clickOn('snippet-add-dynamic');
    await clickOn('snippet-add-confirm');
    const row = await until('the snippet stored', () => (Number(sql('SELECT COUNT(*) FROM snippets')) > stored
      ? sql('SELECT trigger, expansion, is_dynamic FROM snippets ORDER BY id DESC LIMIT 1') : null), 20000)
      .catch(async () => `nothing stored; ${await program.alertText().then((text) => `the page's alert "${text}"`,
        async () => `the form: ${JSON.stringify(await formState())}`)}`);
    const [storedTrigger = '', storedExpansion = '', dynamic] = row.startsWith('nothing stored') ? [] : row.split('|');
    tally('velmora', round, { trigger: storedTrigger, expansion: storedExpansion, dynamic: dynamic === '1' });
    const whole = checks.check(`round ${round + 1}: every letter stored, in its field, with the box ticked`, row,
      `${trigger(round)}|${expansion(round)}|1`);
    if (!whole) {
      // The figures go on: the page's alert is answered and the form put away
      // as a user would, with Cancel.
      await program.acceptAlert().catch(() => {});
      await until('the late keys', async () => {
        const before = JSON.stringify(await formState());
        await sleep(USER_PAUSE_MS);
        return JSON.stringify(await formState()) === before;
      }, 30000);
      if (!(await formState()).hidden) await clickOn('snippet-add-cancel');
    }
    await until('the form closed and emptied', async () => {
      const form = await formState();
      return form.hidden && form.trigger === '' && form.expansion === '' && !form.dynamic;
    }, 20000);
  };

  const bareRound = async (round) => {
    toFront(bare.window);
    const before = bare.added().length;
    typeRound(round);
    await sleep(USER_PAUSE_MS);
    clickInWindow(bare.window, bare.layout.dynamic);
    clickInWindow(bare.window, bare.layout.add);
    // Waited for however late it comes, so that a late Add is never taken for the next round's.
    const added = await until('the bare form to add', () => bare.added()[before], 120000);
    tally('bare', round, added);
    console.log(`the bare form, round ${round + 1}: ${JSON.stringify(added)}`);
  };

  const typingFrom = program.log.length;
  try {
    await underBuildLoad(loadFolder, async () => {
      for (let round = 0; round < ROUNDS; round++) {
        await bareRound(round);
        await velmoraRound(round);
      }
    });
  } finally {
    report(figures, program.log.slice(typingFrom));
  }
});

/** Prints the run's figures: the letters each form kept, and velmora's stalls while the keys were typed. */
function report(figures, log) {
  const stalls = log.split('\n').map((line) => STALL.exec(line)).filter(Boolean)
    .map(([, ms, what]) => ({ ms: Number(ms), what }));
  const longest = [...stalls].sort((a, b) => b.ms - a.ms);
  const rate = (who) => `${figures[who].whole} of ${figures[who].rounds} rounds whole, ${figures[who].lost} letters lost`;
  console.log(`figures: velmora ${rate('velmora')}; the bare WebKitGTK form ${rate('bare')}`);
  console.log(`figures: velmora's main loop stalled ${stalls.length} times over 50 ms while the keys were typed` +
    `${stalls.length ? `, ${stalls.filter((s) => s.ms > 100).length} over 100 ms, the longest ${longest[0].ms} ms` : ''}`);
  for (const stall of longest.slice(0, 8)) console.log(`  ${stall.ms} ms: ${stall.what}`);
}
