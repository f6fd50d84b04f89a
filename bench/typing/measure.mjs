// The CPU time velmora spends per key typed into its own page, against a bare
// WebKitGTK window (bench/floor/bare_webview showing two_fields.html), in
// turns in one private X session: 100 characters, Tab, 100 characters typed
// with xdotool at 30 ms a key, the CPU time (user + system) of the program
// and every process under it from the first key until 8 s after the last,
// less its CPU time at rest. velmora types into the two fields of its app-profile form, reached
// through WebDriver, so it takes the test build (the only one a driver can
// drive); the keys themselves are real X key events.
//   [WITH_X11_KEYRING=1] scripts/with-x11 scripts/with-pulse node bench/typing/measure.mjs VELMORA BARE_WEBVIEW [ROUNDS]
// (VELMORA: build/asan/src/main/velmora; BARE_WEBVIEW: build/release/bench/floor/bare_webview;
// WITH_X11_KEYRING=1 for a session with a keyring, as most desktops have.)
// Prints each run (with how many characters velmora's fields held when the
// typing ended), then the medians and the ratio.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { programPid } from '../../tests/e2e/lib/accessibility.mjs';
import { run } from '../../tests/e2e/lib/desktop.mjs';
import { storeSignedInAccount } from '../../tests/e2e/lib/oauth.mjs';
import { Program, collectLines, freshHome, sleep, until } from '../../tests/e2e/lib/program.mjs';
import { mainWindowOnScreen, visibleWindowsTitled } from '../../tests/e2e/lib/x11.mjs';

const [velmoraBinary, bareBinary, roundsText = '3'] = process.argv.slice(2);
if (!velmoraBinary || !bareBinary) {
  console.error('usage: node measure.mjs VELMORA BARE_WEBVIEW [ROUNDS]');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const FIRST = 'Text Editor 42, quick brown fox; '.repeat(4).slice(0, 100);
const SECOND = 'gnome-text-editor.'.repeat(6).slice(0, 100);
const KEYS = FIRST.length + 1 + SECOND.length;
const TICK_MS = 1000 / 100;  // USER_HZ
const IDLE_MS = 4000;
const SETTLE_MS = 8000;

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

function typeBothFields() {
  run('xdotool', 'type', '--delay', '30', FIRST);
  run('xdotool', 'key', '--delay', '30', 'Tab');
  run('xdotool', 'type', '--delay', '30', SECOND);
}

// The CPU time the keys cost: what the processes spent from the first key
// until SETTLE_MS after the last (long enough for a program that lags behind
// to catch up), less what they spend at rest, as measured over IDLE_MS before.
async function measure(pid, window) {
  run('xdotool', 'windowactivate', '--sync', window);
  await sleep(1000);
  const idleFrom = await cpuByProcess(pid);
  await sleep(IDLE_MS);
  const before = await cpuByProcess(pid);
  const restPerMs = Object.fromEntries(Object.entries(difference(before, idleFrom)).map(([n, v]) => [n, v / IDLE_MS]));
  const start = Date.now();
  typeBothFields();
  const typingEnded = Date.now();
  await sleep(SETTLE_MS);
  const elapsed = Date.now() - start;
  const spent = Object.fromEntries(Object.entries(difference(await cpuByProcess(pid), before))
    .map(([n, v]) => [n, v - (restPerMs[n] ?? 0) * elapsed]));
  return { spent, typingEnded };
}

async function velmoraRun() {
  const profile = await freshHome();
  await storeSignedInAccount(profile);
  const program = await Program.start(velmoraBinary, profile.env);
  try {
    await program.waitForLog('Whisper model pre-warmed');
    const window = await mainWindowOnScreen();
    await program.script(`document.querySelector('.nav-item[data-section="apps"]').click();
      document.getElementById('apps-add-btn').click();`);
    await until('the name field focused', () => program.script("return document.activeElement?.id === 'apps-add-name'"), 20000);
    const { spent, typingEnded } = await measure(await programPid(program), window);
    const [name, bundle] = await program.script("return [document.getElementById('apps-add-name').value, document.getElementById('apps-add-bundle').value]");
    const complete = name === FIRST && bundle === SECOND;
    const after = Math.round((Date.now() - typingEnded) / 1000);
    return { spent, note: complete ? `both fields complete and in order ${after} s after the last key`
      : `the fields ${after} s after the last key: ${JSON.stringify([name, bundle])}` };
  } finally {
    await program.stop();
    await profile.remove();
  }
}

async function bareRun() {
  const child = spawn(bareBinary, ['--maximize', '--page', path.join(here, 'two_fields.html')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = collectLines(child);
  try {
    await until('the bare window painted', () => lines.includes('painted'), 30000);
    const [window] = await until('the bare window on screen', () => {
      const found = visibleWindowsTitled('bare webview');
      return found.length ? found : null;
    }, 20000);
    const { spent } = await measure(child.pid, window);
    return { spent, note: '' };
  } finally {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill();
    await exited;
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const perKey = { velmora: [], bare: [] };
console.log(`load average at the start: ${(await fs.readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')}`);
for (let round = 1; round <= Number(roundsText); round++) {
  const order = round % 2 ? [['velmora', velmoraRun], ['bare', bareRun]] : [['bare', bareRun], ['velmora', velmoraRun]];
  for (const [who, once] of order) {
    const { spent, note } = await once();
    const ms = total(spent) / KEYS;
    perKey[who].push(ms);
    const parts = Object.entries(spent).filter(([, v]) => v > 0).map(([n, v]) => `${n} ${Math.round(v)}`).join(', ');
    console.log(`round ${round} ${who}: ${ms.toFixed(2)} ms CPU per key (${parts} ms)${note ? `; ${note}` : ''}`);
  }
}
const [ours, theirs] = [median(perKey.velmora), median(perKey.bare)];
console.log(`medians over ${roundsText} rounds of ${KEYS} keys: velmora ${ours.toFixed(2)} ms CPU per key, bare ${theirs.toFixed(2)} ms, ratio ${(ours / theirs).toFixed(2)}`);
