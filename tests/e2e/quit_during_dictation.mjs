// Quitting in the middle of a dictation, by the tray's "Quit velmora" and by
// the session's termination signal: one rule for both. A dictation whose
// recording has ended is finished (pasted into the GTK entry of another
// process, stored in the history) when the relay answers within 5 s of the
// quit; a relay that never answers has its request cancelled. A recording
// still in progress is dropped: nothing is sent. Every time the program exits
// with status 0 within 6 s of the quit.
//   node quit_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SNI_WATCHER
//     PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { run, speak } from './lib/desktop.mjs';
import { launch, sanitizerReportsIn, sleep, until } from './lib/program.mjs';
import { askToQuit, checkQuitEnds, withoutLeakScan } from './lib/quit.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary, watcherBinary, pixelsBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !watcherBinary || !pixelsBinary) {
  console.error('usage: node quit_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const TOGGLE_SHORTCUT = 'ctrl+shift+space';
const REPLY_AFTER_MS = 2000;

// Each transcript carries a word found nowhere else.
const cases = [
  { quit: 'tray', relay: 'slow', transcript: 'the tray waited for tamberline' },
  { quit: 'signal', relay: 'slow', transcript: 'the signal waited for corvandel' },
  { quit: 'tray', relay: 'hung', transcript: 'never pasted from the tray pellucine' },
  { quit: 'signal', relay: 'hung', transcript: 'never pasted from the signal ostravine' },
  { quit: 'signal', relay: 'recording', transcript: 'never sent at all quenderby' },
];
const describe = (c) => `${c.quit === 'tray' ? 'Quit from the tray' : 'SIGTERM'} ${{
  slow: `while a relay answering after ${REPLY_AFTER_MS} ms transcribes`,
  hung: 'while a relay that never answers transcribes',
  recording: 'while recording',
}[c.relay]}`;

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
let current = cases[0];
relay.on('/transcribe', () => {
  const { relay: behaviour, transcript } = current;
  if (behaviour === 'hung') return new Promise(() => {});
  return sleep(REPLY_AFTER_MS).then(() => ({ json: { transcript } }));  // a slow relay, as the case asks
});
const profile = await test.home();
const database = path.join(profile.dataDir, 'velmora.sqlite');
let fixture = null;
let program = null;
test.logOf('the last start of the program', () => program?.log ?? '');
const storedTexts = () => run('sqlite3', database, 'SELECT cleaned_text FROM transcriptions');
const pastedLine = (word) => fixture.lines.find((line) => line.startsWith('name=') && line.includes(word));

await test.run(async () => {
  const watcher = await test.watcher(watcherBinary);
  fixture = await test.fixture(fixtureBinary);

  for (const c of cases) {
    current = c;
    const what = describe(c);
    const word = c.transcript.split(' ').pop();
    const watcherSince = watcher.lines.length;
    const requestsBefore = relay.requestsTo('/transcribe').length;
    const failedBefore = checks.failed;

    let env = { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') };
    // Where the time limit is tight (a dictation past its recording), the
    // leak scan is off (the recording case, the unit tests and
    // quit_and_signals check these roads for leaks).
    if (c.relay !== 'recording') env = withoutLeakScan(env);
    program = launch(binary, [], env);
    const started = program;
    test.atEnd(() => started.stop());
    await ready(program);
    fixture.activate();

    run('xdotool', 'key', TOGGLE_SHORTCUT);
    await program.waitForLog('Toggle result: recording');
    await speak('a few words before the quit');
    if (c.relay !== 'recording') {
      run('xdotool', 'key', TOGGLE_SHORTCUT);
      await relay.waitForRequests('/transcribe', requestsBefore + 1);
    }

    // The quit is the moment the menu item is chosen, or the signal sent.
    const quitAsked = await askToQuit(program, c.quit, { watcher, pixelsBinary, since: watcherSince });
    await checkQuitEnds(checks, what, program, quitAsked);

    if (c.relay === 'slow') {
      checks.check(`${what}: the reply was waited for`, program.log.includes('Quitting: the dictation ended'), true);
      const pasted = await until('the pasted text in the entry', () => pastedLine(word), 5000).catch(() => null);
      checks.check(`${what}: the dictation is pasted into the other program's entry`, pasted !== null, true);
      checks.check(`${what}: the dictation is stored`, storedTexts().includes(word), true);
    } else {
      checks.check(`${what}: nothing is pasted`, pastedLine(word) ?? null, null);
      checks.check(`${what}: nothing is stored`, storedTexts().includes(word), false);
    }
    if (c.relay === 'hung')
      checks.check(`${what}: the request is cancelled`, program.log.includes('requests are cancelled'), true);
    if (c.relay === 'recording') {
      checks.check(`${what}: the recording is dropped`,
        program.log.includes('Quitting: the recording in progress was dropped'), true);
      checks.check(`${what}: nothing reaches the relay`, relay.requestsTo('/transcribe').length, requestsBefore);
    }
    checks.check(`${what}: no memory error or undefined behaviour`, sanitizerReportsIn(program.log), []);
    if (checks.failed && !failedBefore) console.log(`the program said:\n${program.log}`);
  }
});
