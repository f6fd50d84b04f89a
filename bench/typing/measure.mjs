// How fast velmora's own page takes typed keys, against a bare WebKitGTK
// window (bench/floor/bare_webview showing two_fields.html) as it comes and
// with the web process settings velmora's shell gives its own, in turns in one
// private X session: 100 characters, Tab, 100 characters, one real X key
// event every 60 ms, into the two fields of the "+ Add snippet" form (a field
// and a text area, as two_fields.html has).
//
// Two figures a run:
// - the delay from each key to the frame that shows its character: the time
//   the key went to the X server (one xdotool process reads the keys one by
//   one, so each is sent as it is written) against the time of the animation
//   frame after the field's input event (key_times.js, the same script in
//   both windows, on the same clock);
// - the CPU time (user + system) of the program and every process under it
//   from the first key until 8 s after the last, less its CPU time at rest.
//
// velmora's form is reached through WebDriver, so it takes the test build
// (the only one a driver can drive); the keys themselves are real X events.
//   [WITH_X11_KEYRING=1] scripts/with-x11 scripts/with-pulse node bench/typing/measure.mjs VELMORA BARE_WEBVIEW [ROUNDS] [--under-load]
// (VELMORA: build/asan/src/main/velmora; BARE_WEBVIEW: build/asan/bench/floor/bare_webview;
// --under-load keeps every core busy with other processes meanwhile, as
// tests/e2e/lib/load.mjs does for the whole-program tests.)
// Prints each run, then the medians over the rounds.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { programPid } from '../../tests/e2e/lib/accessibility.mjs';
import { run } from '../../tests/e2e/lib/desktop.mjs';
import { startCpuLoad } from '../../tests/e2e/lib/load.mjs';
import { storeSignedInAccount } from '../../tests/e2e/lib/oauth.mjs';
import { Program, collectLines, freshHome, sleep, until } from '../../tests/e2e/lib/program.mjs';
import { mainWindowOnScreen, visibleWindowsTitled } from '../../tests/e2e/lib/x11.mjs';

const args = process.argv.slice(2);
const underLoad = args.includes('--under-load');
const [velmoraBinary, bareBinary, roundsText = '3'] = args.filter((a) => a !== '--under-load');
if (!velmoraBinary || !bareBinary) {
  console.error('usage: node measure.mjs VELMORA BARE_WEBVIEW [ROUNDS] [--under-load]');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const keyTimesScript = await fs.readFile(path.join(here, 'key_times.js'), 'utf8');
const FIRST = 'Text Editor 42, quick brown fox; '.repeat(4).slice(0, 100);
const SECOND = 'gnome-text-editor.'.repeat(6).slice(0, 100);
const KEY_MS = 60;
const TICK_MS = 1000 / 100;  // USER_HZ
const IDLE_MS = 4000;
const SETTLE_MS = 8000;

const KEYSYMS = { ' ': 'space', ',': 'comma', '.': 'period', ';': 'semicolon', '-': 'minus', '\t': 'Tab' };
const keysym = (char) => KEYSYMS[char] ?? char;

async function processTree(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
  const children = (await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => ''))))
    .join(' ').split(/\s+/).filter(Boolean).map(Number);
  return [pid, ...(await Promise.all(children.map(processTree))).flat()];
}

/** CPU milliseconds (user + system) by process name, over `pid` and everything under it. */
async function cpuByProcess(pid) {
  const byName = {};
  for (const p of await processTree(pid)) {
    const stat = await fs.readFile(`/proc/${p}/stat`, 'utf8').catch(() => null);
    if (!stat) continue;
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    byName[name] = (byName[name] ?? 0) + (Number(fields[11]) + Number(fields[12])) * TICK_MS;
  }
  return byName;
}

const difference = (after, before) =>
  Object.fromEntries(Object.entries(after).map(([name, ms]) => [name, ms - (before[name] ?? 0)]));
const total = (byName) => Object.values(byName).reduce((a, b) => a + b, 0);

/**
 * Types FIRST, Tab, SECOND, one key every KEY_MS, through one xdotool that
 * reads its commands from a pipe; gives, for each character, when its key
 * was written to xdotool (Date.now()).
 */
async function typeBothFields() {
  const typist = spawn('xdotool', ['-'], { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => typist.once('exit', resolve));
  const keys = [...FIRST, '\t', ...SECOND];
  const sent = [];
  const start = Date.now();
  for (let i = 0; i < keys.length; i++) {
    const wait = start + i * KEY_MS - Date.now();
    if (wait > 0) await sleep(wait);
    typist.stdin.write(`key ${keysym(keys[i])}\n`);
    sent.push(Date.now());
  }
  typist.stdin.end();
  await exited;
  return { first: sent.slice(0, FIRST.length), second: sent.slice(FIRST.length + 1) };
}

/** Per character, the time of the first frame that showed the field at least that long; null when none did. */
function shownTimes(records, field, count) {
  const shown = new Array(count).fill(null);
  for (const { field: id, length, shown: at } of records) {
    if (id !== field) continue;
    for (let i = 0; i < Math.min(length, count); i++) if (shown[i] === null || at < shown[i]) shown[i] = at;
  }
  return shown;
}

function delays(sent, records, [firstId, secondId]) {
  const shown = [...shownTimes(records, firstId, FIRST.length), ...shownTimes(records, secondId, SECOND.length)];
  const keys = [...sent.first, ...sent.second];
  const seen = shown.map((at, i) => (at === null ? null : at - keys[i]));
  return { delays: seen.filter((ms) => ms !== null), missing: seen.filter((ms) => ms === null).length };
}

// The CPU time the keys cost: what the processes spent from the first key
// until SETTLE_MS after the last (long enough for a program that lags behind
// to catch up), less what they spend at rest, as measured over IDLE_MS before.
async function measure(pid, window, records, fields) {
  run('xdotool', 'windowactivate', '--sync', window);
  await sleep(1000);
  const idleFrom = await cpuByProcess(pid);
  await sleep(IDLE_MS);
  const before = await cpuByProcess(pid);
  const restPerMs = Object.fromEntries(Object.entries(difference(before, idleFrom)).map(([n, v]) => [n, v / IDLE_MS]));
  const start = Date.now();
  const sent = await typeBothFields();
  await sleep(SETTLE_MS);
  const elapsed = Date.now() - start;
  const spent = Object.fromEntries(Object.entries(difference(await cpuByProcess(pid), before))
    .map(([n, v]) => [n, v - (restPerMs[n] ?? 0) * elapsed]));
  return { spent, ...delays(sent, await records(), fields) };
}

async function velmoraRun() {
  const profile = await freshHome();
  await storeSignedInAccount(profile);
  const program = await Program.start(velmoraBinary, profile.env);
  try {
    await program.waitForLog('Whisper model pre-warmed');
    const window = await mainWindowOnScreen();
    await program.script(`document.querySelector('.nav-item[data-section="snippets"]').click();
      document.getElementById('snippet-add-btn').click();`);
    await until('the trigger field focused', () => program.script("return document.activeElement?.id === 'snippet-add-trigger'"), 20000);
    await program.script(keyTimesScript);
    return await measure(await programPid(program), window, () => program.script('return window.keyTimes'),
      ['snippet-add-trigger', 'snippet-add-expansion']);
  } finally {
    await program.stop();
    await profile.remove();
  }
}

// What velmora's shell tells its web process (make_gtk_shell), for the bare
// window run the same way.
const VELMORA_WEB_SETTINGS = { WEBKIT_DISABLE_COMPOSITING_MODE: '1', JSC_useJIT: '0' };

async function bareRun(env = {}) {
  const child = spawn(bareBinary, ['--maximize', '--page', path.join(here, 'two_fields.html')],
    { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = collectLines(child);
  try {
    await until('the bare window painted', () => lines.includes('painted'), 30000);
    const [window] = await until('the bare window on screen', () => {
      const found = visibleWindowsTitled('bare webview');
      return found.length ? found : null;
    }, 20000);
    const records = async () => lines.filter((l) => l.startsWith('report ')).map((l) => JSON.parse(l.slice(7)));
    return await measure(child.pid, window, records, ['first', 'second']);
  } finally {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill();
    await exited;
  }
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const quantile = (values, q) => (values.length ? sorted(values)[Math.min(values.length - 1, Math.floor(q * values.length))] : NaN);
const median = (values) => sorted(values)[Math.floor((values.length - 1) / 2)];
const KEYS = FIRST.length + 1 + SECOND.length;
const CONTENDERS = [
  ['velmora', velmoraRun],
  ['bare', () => bareRun()],
  ["bare with velmora's web settings", () => bareRun(VELMORA_WEB_SETTINGS)],
];
const figures = Object.fromEntries(CONTENDERS.map(([who]) => [who, []]));
const load = underLoad ? await startCpuLoad() : null;
try {
  await sleep(underLoad ? 3000 : 0);  // the load average rises with the load
  console.log(`${underLoad ? `under load (${load.workers} busy processes), ` : ''}load average at the start: ` +
    `${(await fs.readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
  for (let round = 1; round <= Number(roundsText); round++) {
    // Each round in another order, so that none always goes first.
    const order = CONTENDERS.map((_, i) => CONTENDERS[(i + round) % CONTENDERS.length]);
    for (const [who, once] of order) {
      const { spent, delays: ms, missing } = await once();
      const cpu = total(spent) / KEYS;
      const figure = { cpu, median: quantile(ms, 0.5), p95: quantile(ms, 0.95), max: Math.max(...ms), missing };
      figures[who].push(figure);
      const parts = Object.entries(spent).filter(([, v]) => v > 0).map(([n, v]) => `${n} ${Math.round(v)}`).join(', ');
      console.log(`round ${round} ${who}: key to shown median ${figure.median} ms, 95th ${figure.p95} ms, ` +
        `max ${figure.max} ms${missing ? `, ${missing} characters never shown` : ''}; ` +
        `${cpu.toFixed(2)} ms CPU per key (${parts} ms)`);
    }
  }
} finally {
  await load?.stop();
}
for (const [who] of CONTENDERS) {
  const of = (key) => median(figures[who].map((f) => f[key]));
  console.log(`${who}, medians over ${roundsText} rounds of ${KEYS} keys: key to shown ${of('median')} ms ` +
    `(95th ${of('p95')} ms, max ${of('max')} ms), ${of('cpu').toFixed(2)} ms CPU per key`);
}
