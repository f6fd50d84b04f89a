// velmora's memory before and after its first dictation: PSS summed over the
// program and every process under it, read at rest after start-up, a few
// seconds after the first dictation has been pasted, and once the fix-up
// window has been shown (its page loaded). The dictation is
// started and stopped with the toggle shortcut, as the user does, speech goes
// into the private microphone and a local stand-in relay answers.
//   scripts/with-x11 scripts/with-pulse node bench/dictation_memory/measure.mjs VELMORA_BINARY [RUNS]
// (RUNS defaults to 5; use a release build.) Prints each run, then the medians
// and the median growth of a run.
import fs from 'node:fs/promises';
import { run, speak } from '../../tests/e2e/lib/desktop.mjs';
import { FakeService } from '../../tests/e2e/lib/fakes.mjs';
import { freshHome, launch, sleep, until } from '../../tests/e2e/lib/program.mjs';

const [binary, runsText = '5'] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node measure.mjs VELMORA_BINARY [RUNS]');
  process.exit(2);
}
const TOGGLE_SHORTCUT = 'ctrl+shift+space';
const FIXUP_SHORTCUT = 'ctrl+shift+semicolon';
const SETTLE_MS = 5000;

async function descendants(pid) {
  const tasks = await fs.readdir(`/proc/${pid}/task`).catch(() => []);
  const children = (await Promise.all(tasks.map((t) => fs.readFile(`/proc/${pid}/task/${t}/children`, 'utf8').catch(() => ''))))
    .join(' ').split(/\s+/).filter(Boolean).map(Number);
  return [...children, ...(await Promise.all(children.map(descendants))).flat()];
}

async function pssKiB(rootPid) {
  let total = 0;
  for (const pid of [rootPid, ...(await descendants(rootPid))]) {
    const rollup = await fs.readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
    total += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
  }
  return total;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

const relay = await FakeService.start();
relay.on('/transcribe', { json: { transcript: 'hello from the relay' } });
const before = [];
const after = [];
const fixup = [];
try {
  for (let i = 1; i <= Number(runsText); i++) {
    const profile = await freshHome();
    const program = launch(binary, [], { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
    try {
      await program.waitForLog('Whisper model pre-warmed');
      await sleep(SETTLE_MS);
      const atRest = await pssKiB(program.child.pid);
      const requests = relay.requestsTo('/transcribe').length;
      run('xdotool', 'key', TOGGLE_SHORTCUT);
      await sleep(300);
      await speak('hello from velmora');
      run('xdotool', 'key', TOGGLE_SHORTCUT);
      await until('the dictation at the relay', () => relay.requestsTo('/transcribe').length > requests, 30000);
      await sleep(SETTLE_MS);
      const afterDictation = await pssKiB(program.child.pid);
      // What the fix-up window's page costs once loaded: it loads when the
      // window is first shown (the fix-up shortcut).
      run('xdotool', 'key', FIXUP_SHORTCUT);
      await sleep(SETTLE_MS);
      const afterFixup = await pssKiB(program.child.pid);
      before.push(atRest);
      after.push(afterDictation);
      fixup.push(afterFixup - afterDictation);
      console.log(`run ${i}: ${Math.round(atRest / 1024)} MiB at rest, ${Math.round(afterDictation / 1024)} MiB after the first dictation (+${((afterDictation - atRest) / 1024).toFixed(1)} MiB), +${((afterFixup - afterDictation) / 1024).toFixed(1)} MiB once the fix-up window was shown`);
    } finally {
      await program.stop();
      await profile.remove();
    }
  }
} finally {
  await relay.close();
}
const [b, a] = [median(before), median(after)];
const grown = median(after.map((kib, i) => kib - before[i]));
console.log(`medians: ${(b / 1024).toFixed(1)} MiB at rest, ${(a / 1024).toFixed(1)} MiB after the first dictation; each run grew by a median ${(grown / 1024).toFixed(1)} MiB, and by ${(median(fixup) / 1024).toFixed(1)} MiB more once the fix-up window was shown`);
