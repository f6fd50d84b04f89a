// Pastes arrive on a busy machine: while other processes keep every core
// busy, dictations one after another into the GTK entry fixture and into
// Debian's mousepad (started as a user starts it), each with the user's own
// text on the clipboard before it: every dictation arrives, and the user's
// text is back on the clipboard after each. VELMORA_E2E_PASTES sets how many
// dictations there are in all (50 by default), half of them into each program.
//   node pastes_under_load.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { clipboardText, copyText, textComesBack } from './lib/clipboard.mjs';
import { run, runWithin, stopProcessGroup } from './lib/desktop.mjs';
import { underCpuLoad } from './lib/load.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node pastes_under_load.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}
const TOTAL = Number(process.env.VELMORA_E2E_PASTES ?? 50);
const INTO_ENTRY = Math.ceil(TOTAL / 2);
const INTO_MOUSEPAD = TOTAL - INTO_ENTRY;
const UNFETCHED = 'took nothing of the paste';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const clip = path.join(await test.folder('velmora-load-'), 'clip.wav');
let program = null;

// The words of dictation `n`, as the relay answers them: one word made of a
// letter for each digit, never a number nor a repeated word (which the text
// steps would rewrite).
const wordsOf = (n) => `paste ${String(n).split('').map((d) => 'klmnoprstu'[d]).join('')}q done`;

/**
 * One dictation into the window in front with the user's `own` text on the
 * clipboard before it; resolves once `arrived()` holds and the clipboard
 * holds `own` again. Gives whether each came in time.
 */
async function dictateOnce(n, own, arrived) {
  const t0 = Date.now();
  await copyText(own, until);
  relay.transcript = wordsOf(n);
  const t1 = Date.now();
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
  const t2 = Date.now();
  const came = await until(`dictation ${n} to arrive`, arrived, 30000).then(() => true, () => false);
  const t3 = Date.now();
  const back = await textComesBack(own);
  if (process.env.VELMORA_E2E_VERBOSE) console.log(`copy ${t1 - t0} dictate ${t2 - t1} arrive ${t3 - t2} back ${Date.now() - t3}`);
  return { came, back };
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') }, { logTail: 20000 });
  await ready(program);
  await program.switchTo(program.mainHandle);
  const fixture = await test.fixture(fixtureBinary);
  const mousepad = spawn('mousepad', [], { env: { ...process.env, ...profile.env }, stdio: 'ignore', detached: true });
  test.atEnd(() => stopProcessGroup(mousepad));
  const mousepadWindow = await until('the mousepad window', () => searchWindows('--onlyvisible', '--class', 'mousepad').at(-1), 90000);

  const started = Date.now();
  await underCpuLoad(async (load) => {
    console.log(`${load.workers} busy processes`);
    // ---- the GTK entry ----------------------------------------------------------------------
    fixture.activate();
    let arrived = 0;
    let back = 0;
    for (let n = 1; n <= INTO_ENTRY; n++) {
      const from = fixture.lines.length;
      const words = new RegExp(`${wordsOf(n)}\\b`, 'i');
      const result = await dictateOnce(n, `entry clipboard ${n}`,
        () => fixture.lines.slice(from).some((line) => line.startsWith('name=') && words.test(line)));
      arrived += result.came;
      back += result.back;
    }
    checks.check(`every dictation arrived in the GTK entry (of ${INTO_ENTRY})`, arrived, INTO_ENTRY);
    checks.check(`the user's clipboard was back after each (of ${INTO_ENTRY})`, back, INTO_ENTRY);

    // ---- mousepad: each on a line of its own, read back at the end ----------------------------
    runWithin(20000, 'xdotool', 'windowactivate', '--sync', mousepadWindow);
    const pasted = [];
    back = 0;
    for (let n = 1; n <= INTO_MOUSEPAD; n++) {
      if (n > 1) run('xdotool', 'key', '--clearmodifiers', 'Return');
      const result = await dictateOnce(n, `mousepad clipboard ${n}`, () => true);
      back += result.back;
      pasted.push(wordsOf(n));
    }
    checks.check(`the user's clipboard was back after each paste into mousepad (of ${INTO_MOUSEPAD})`, back, INTO_MOUSEPAD);
    // Its whole text through its own copy, once every paste is in.
    execFileSync('xclip', ['-selection', 'clipboard'], { input: 'not copied yet', stdio: ['pipe', 'ignore', 'ignore'] });
    run('xdotool', 'key', '--clearmodifiers', 'ctrl+a');
    run('xdotool', 'key', '--clearmodifiers', 'ctrl+c');
    const text = await until("mousepad's copy of its text", () => {
      const copied = clipboardText();
      return copied !== 'not copied yet' && copied;
    }, 20000);
    const lines = text.split('\n').map((line) => line.trim().toLowerCase().replace(/[.!?]$/, ''));
    const missing = pasted.filter((words, i) => lines[i] !== words);
    checks.check(`every dictation arrived in mousepad, in order (of ${INTO_MOUSEPAD})`, missing, []);
  });
  console.log(`${TOTAL} dictations under load took ${Math.round((Date.now() - started) / 1000)} s`);
  checks.check('no paste was left unfetched', program.log.split(UNFETCHED).length - 1, 0);
});
