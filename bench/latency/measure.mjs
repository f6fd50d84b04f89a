// The driver of bench/latency/measure (run there, inside a private X session
// and sound server): N dictations by the toggle shortcut into the latency
// probe, each timed from the stop key's press to the text's arrival, both as
// the X server stamped them.
//   node measure.mjs PATH_TO_VELMORA PATH_TO_LATENCY_PROBE RUNS
import { EntryFixture, run, speak } from '../../tests/e2e/lib/desktop.mjs';
import { FakeService } from '../../tests/e2e/lib/fakes.mjs';
import { freshHome, launch, until } from '../../tests/e2e/lib/program.mjs';

const [binary, probeBinary, runsText] = process.argv.slice(2);
const runs = Number(runsText);
if (!binary || !probeBinary || !(runs > 0)) {
  console.error('usage: node measure.mjs PATH_TO_VELMORA PATH_TO_LATENCY_PROBE RUNS');
  process.exit(2);
}

const SHORTCUT = 'ctrl+shift+space';  // the toggle shortcut's default
const SHORTCUT_KEY = 'space';         // the press that acts
const TRANSCRIPT = 'the quick brown fox';
// The text steps capitalise and punctuate it; this part stays as it is.
const PASTED = 'quick brown fox';

const relay = await FakeService.start();
relay.on('/transcribe', { json: { transcript: TRANSCRIPT } });
const profile = await freshHome();
const program = launch(binary, [], { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
const occurrences = (needle) => program.log.split(needle).length - 1;
const pastes = () => (program.log.match(/Toggle result: \d+ chars/g) ?? []).length;
const results = [];
let probe = null;
try {
  await program.waitForLog('Global shortcuts registered successfully');
  await program.waitForLog('Whisper model pre-warmed');
  probe = await EntryFixture.start(probeBinary, [SHORTCUT_KEY]);
  probe.activate();
  for (let i = 1; i <= runs; i++) {
    const started = occurrences('Toggle result: recording');
    run('xdotool', 'key', SHORTCUT);
    await until('the recording to start', () => occurrences('Toggle result: recording') > started, 20000);
    await speak('one two three');
    const from = probe.lines.length;
    const stopped = pastes();
    run('xdotool', 'key', SHORTCUT);
    const arrived = await until('the text in the probe', () => probe.lines.slice(from).find(
      (line) => line.startsWith('text ') && line.split(PASTED).length - 1 === i), 20000);
    const textTime = Number(arrived.split(' ')[1]);
    const keyTime = Math.max(...probe.lines.slice(from).filter((line) => line.startsWith('key '))
      .map((line) => Number(line.split(' ')[1])).filter((time) => time <= textTime));
    if (!Number.isFinite(keyTime)) throw new Error('the probe saw no press of the stop key');
    results.push(textTime - keyTime);
    console.log(`run ${i}: ${textTime - keyTime} ms from the stop key to the text`);
    // The paste is over (the clipboard given back) before the next one starts.
    await until('the dictation to end', () => pastes() > stopped, 20000);
  }
} catch (err) {
  console.error(err.stack ?? err.message);
  console.error(`the program said:\n${program.log}`);
  if (probe) console.error(`the probe said:\n${probe.lines.join('\n')}`);
  process.exitCode = 1;
} finally {
  if (probe) await probe.stop();
  await program.stop();
  await relay.close();
  await profile.remove();
}
if (results.length) {
  const sorted = [...results].sort((a, b) => a - b);
  console.log(`stop key to text in the entry over ${results.length} dictations: median ${sorted[(sorted.length - 1) >> 1]} ms,` +
    ` fastest ${sorted[0]} ms, slowest ${sorted[sorted.length - 1]} ms`);
}
