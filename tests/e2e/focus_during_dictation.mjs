// The focus stays where the user dictates: with the main window closed and a
// GTK entry of another program focused, Activate on velmora's bus name during
// the recording and a second start of velmora during the transcription leave
// the window closed and the entry focused; the text is pasted into the entry,
// and only then does the main window come up.
//   node focus_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import { run, speak } from './lib/desktop.mjs';
import { exitWithin, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, isViewable, mainWindowOnScreen, watchWindow } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node focus_during_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const TRANSCRIPT = 'words for the entry pellucid';
const DEFERRED = 'Started again during a dictation: the main window is shown once it is over';

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
// The transcription is answered when the test says so.
let answer = null;
relay.on('/transcribe', () => new Promise((resolve) => {
  answer = () => resolve({ json: { transcript: TRANSCRIPT } });
}));
const profile = await test.home();
const env = { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') };

await test.run(async () => {
  const program = await test.program(binary, env);
  test.atEnd(() => answer?.());  // before the program stops: a held reply would hold up its quit
  await ready(program);
  await program.switchTo(program.mainHandle);
  // The stop below answers only once the held transcription is pasted.
  await program.call('POST', `${program.session}/timeouts`, { script: 180000 });
  const fixture = await test.fixture(fixtureBinary);
  const main = await mainWindowOnScreen();
  await closeWindow(main);
  fixture.activate();
  // What X tells of the main window and of the entry from now on.
  const mainEvents = await watchWindow(main, ['structure']);
  test.atEnd(mainEvents.stop);
  const entryEvents = await watchWindow(fixture.window, ['focus']);
  test.atEnd(entryEvents.stop);

  checks.check('the recording starts', (await program.startRecording()).ok, true);
  run('gdbus', 'call', '--session', '--dest', 'com.velmora.app', '--object-path', '/com/velmora/app', '--method',
    'org.freedesktop.Application.Activate', '{}');
  await program.waitForLog(DEFERRED, 10000);
  await speak(TRANSCRIPT);
  // The stop answers once the text is pasted.
  const stopped = program.invoke('toggle_recording');
  await relay.waitForRequests('/transcribe');

  const again = test.launch(binary, [], env);
  checks.check('a second start during the transcription hands over and ends with status 0', await exitWithin(again, 20000), 0);
  // The second start ends only once velmora has answered its Activate, and
  // the bus call before it was answered too: what either had velmora do is
  // on its way to the X server, which the watchers tell of up to a mark after.
  const mainDuring = await mainEvents.upToNow();
  const entryDuring = await entryEvents.upToNow();
  checks.check('the main window stays closed during the dictation',
    mainDuring.filter((event) => event.name === 'MapNotify').length, 0);
  checks.check('... the entry keeps the focus', entryDuring.filter((event) => event.name === 'FocusOut' &&
    /mode NotifyNormal, detail Notify(Ancestor|Virtual|Nonlinear)/.test(event.text)).length, 0);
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
});
