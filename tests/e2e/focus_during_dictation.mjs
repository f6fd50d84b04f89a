// The focus stays where the user dictates: with the main window closed and a
// GTK entry of another program focused, Activate on velmora's bus name during
// the recording and a second start of velmora during the transcription leave
// the window closed and the entry focused; the text is pasted into the entry,
// and only then does the main window come up.
//   node focus_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import { EntryFixture, run, speak } from './lib/desktop.mjs';
import { FakeService } from './lib/fakes.mjs';
import { Checks, Program, freshHome, launch, sanitizerReportsIn, sleep, until } from './lib/program.mjs';
import { closeWindow, isViewable, mainWindowOnScreen } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node focus_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const TRANSCRIPT = 'words for the entry pellucid';
const DEFERRED = 'Started again during a dictation: the main window is shown once it is over';

const checks = new Checks();
const relay = await FakeService.start();
// The transcription is answered when the test says so.
let answer = null;
relay.on('/transcribe', () => new Promise((resolve) => {
  answer = () => resolve({ json: { transcript: TRANSCRIPT } });
}));
const profile = await freshHome();
const env = { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') };
let program = null;
let fixture = null;
let again = null;

try {
  program = await Program.start(binary, env);
  await program.waitForLog('Whisper model pre-warmed');
  await program.switchTo(program.mainHandle);
  // The stop below answers only once the held transcription is pasted.
  await program.call('POST', `${program.session}/timeouts`, { script: 180000 });
  fixture = await EntryFixture.start(fixtureBinary);
  const main = await mainWindowOnScreen();
  await closeWindow(main);
  fixture.activate();

  checks.check('the recording starts', (await program.invoke('toggle_recording')).ok, true);
  run('gdbus', 'call', '--session', '--dest', 'com.velmora.app', '--object-path', '/com/velmora/app', '--method',
    'org.freedesktop.Application.Activate', '{}');
  await program.waitForLog(DEFERRED, 10000);
  await speak(TRANSCRIPT);
  // The stop answers once the text is pasted.
  const stopped = program.invoke('toggle_recording');
  await relay.waitForRequests('/transcribe');

  again = launch(binary, [], env);
  const status = await Promise.race([again.exited, sleep(20000).then(() => 'still running')]);
  checks.check('a second start during the transcription hands over and ends with status 0', status, 0);
  // A window raised by mistake would be on screen by now.
  await sleep(1000);
  checks.check('the main window stays closed during the dictation', isViewable(main), false);
  checks.check('... the entry keeps the focus', fixture.hasFocus(), true);
  checks.check('... and velmora put off showing it once', program.log.split(DEFERRED).length - 1, 1);
  checks.check('... rather than showing it at once', program.log.includes('Started again: showing the main window'),
    false);

  answer();
  checks.check('the dictation ends', (await stopped).ok, true);
  const pasted = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('pellucid'), 20000)
    .catch(() => null);
  checks.check('the text is pasted into the entry', pasted !== null, true);
  await until('the main window on screen', () => isViewable(main), 20000).catch(() => {});
  checks.check('then the main window comes up', isViewable(main), true);
  checks.check('... and velmora says why', program.log.includes('The dictation is over: showing the main window'),
    true);
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
  if (again) console.log(`the second start said:\n${again.log}`);
} finally {
  if (answer) answer();
  if (program) await program.stopAndCheck(checks);
  if (again) {
    await again.stop();
    checks.check('the second start reported no memory error or undefined behaviour', sanitizerReportsIn(again.log), []);
  }
  if (fixture) await fixture.stop();
  await relay.close();
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
