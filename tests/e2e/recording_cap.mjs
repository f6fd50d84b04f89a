// A dictation that reaches the recording cap, through the real program with
// the cap lowered to a few seconds (a knob of the test build only), the main
// window closed, Debian's notification server and a GTK entry of another
// process holding the focus:
//  - CapsLock held past the cap: the recording ends at the cap while the key
//    is still down; the user is told at once, as a desktop notification; the
//    audio up to the cap, and no more, is sent, and its text is pasted into
//    the entry; the release that comes later does nothing;
//  - the same for a recording started with the overlay button (the toggle).
//   node recording_cap.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { run } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { collectLines, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, mainWindowOnScreen } from './lib/x11.mjs';

const [binary, fixtureBinary, monitorBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !monitorBinary) {
  console.error('usage: node recording_cap.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR');
  process.exit(2);
}

const CAP_SECONDS = 4;
const NOTICE = `The recording stopped at its ${CAP_SECONDS}-second limit; what was said until then is being transcribed.`;
const RATE = 16000;

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const speechFolder = await test.folder('velmora-speech-');
const relay = await test.relay();
let program = null;
let fixture = null;
let monitor = null;

// About ten seconds of speech: it goes on well past the cap.
function speech() {
  const file = path.join(speechFolder, 'speech.wav');
  run('espeak-ng', '-w', file, 'This dictation goes on and on, well past the limit of the recording, '.repeat(3));
  return file;
}
const play = (file) => promisify(execFile)('paplay', ['-d', 'vspk', file]);

const samplesOf = (request) =>
  describeWav(parseMultipart(request).find((part) => part.filename === 'audio.wav').body).dataBytes / 2;
const noticesShown = () => monitor.lines.map((line) => JSON.parse(line))
  .filter((record) => record.call?.summary === NOTICE).length;
const recordingState = async () => (await program.invoke('get_recording_state')).value;

/**
 * Checks one recording held past the cap, from `start()` on: the notice comes
 * at the cap and not before, while the recording is still held; the relay gets
 * the cap's audio; `words` are pasted. Resolves once the paste is logged.
 */
async function pastTheCap(road, start, words, clip) {
  relay.transcript = words;
  const requestsBefore = relay.requestsTo('/transcribe').length;
  const noticesBefore = noticesShown();
  const linesBefore = fixture.lines.length;
  const asked = Date.now();
  await start();
  await until(`${road}: the recording`, async () => (await recordingState()) === 'Recording', 20000);
  const playing = play(clip);
  await until(`${road}: the notice`, () => noticesShown() > noticesBefore, 30000);
  // The recording begins with the audio of its start, as far as the sound
  // server can tell where that lies in a stream that ran in large buffers
  // until then (seen: 0.3 s early).
  const toldAfterMs = Date.now() - asked;
  console.log(`${road}: told ${toldAfterMs} ms after the recording was asked for`);
  checks.check(`${road}: the user is told as a desktop notification, not before the cap`,
    toldAfterMs >= (CAP_SECONDS - 1) * 1000, true);
  checks.check(`${road}: ... while the user still speaks`, playing.child.exitCode, null);
  checks.check(`${road}: the recording has ended`, await recordingState() !== 'Recording', true);

  const [request] = await relay.waitForRequests('/transcribe', requestsBefore + 1, 30000)
    .then((requests) => requests.slice(requestsBefore));
  const samples = samplesOf(request);
  checks.check(`${road}: the audio sent is the cap's (${samples} samples)`,
    Math.abs(samples - CAP_SECONDS * RATE) <= 16, true);
  const pasted = await fixture.waitForLine((line, i) => i >= linesBefore && line.startsWith('name=') &&
    line.includes(words.slice(1)), 20000).catch((err) => err.message);
  checks.check(`${road}: the text is pasted into the entry`, pasted.startsWith('name='), true);
  await program.waitForLog('Recording cap stop: ', 20000);
  await playing;
}

await test.run(async () => {
  const clip = speech();
  test.process(spawn('/usr/lib/notification-daemon/notification-daemon', [], { stdio: 'ignore' }));
  await until('the notification server to own its name', () => run('dbus-send', '--session', '--print-reply',
    '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.Notifications').includes('boolean true'), 20000);
  const child = test.process(spawn(monitorBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  monitor = { child, lines: collectLines(child) };
  test.logOf('the monitor', () => monitor.lines.join('\n'));
  await until('the monitor', () => monitor.lines.includes('{"ready":true}'), 20000);

  program = await test.program(binary, {
    ...profile.env,
    VELMORA_RELAY_URL: relay.url('/transcribe'),
    VELMORA_TEST_RECORDING_CAP_SECONDS: String(CAP_SECONDS),
  });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  await program.listenFor('capslock://release');
  fixture = await test.fixture(fixtureBinary);
  await closeWindow(await mainWindowOnScreen());
  fixture.activate();

  // ---- CapsLock held past the cap, then let go ----------------------------------------
  await pastTheCap('CapsLock held', () => run('xdotool', 'keydown', 'Caps_Lock'), 'held past the cap', clip);
  run('xdotool', 'keyup', 'Caps_Lock');
  await until('the release', async () => (await program.received('capslock://release')).length === 1, 10000);

  // ---- the overlay button: a toggle recording -------------------------------------------
  // Its start goes through the triggers' queue behind the release: by then the
  // release has been handled.
  await pastTheCap('the overlay button', async () => {
    const answer = await program.invoke('toggle_recording');
    if (!answer.ok || answer.value !== 'recording') throw new Error(`toggle_recording: ${JSON.stringify(answer)}`);
    checks.check('the release after the cap stopped nothing and sent nothing',
      [relay.requestsTo('/transcribe').length, /CapsLock (transcription|stop_and_transcribe)/.test(program.log)],
      [1, false]);
  }, 'toggled past the cap', clip);

  checks.check('each cap is told once, and nothing else is', await program.received('toast'), [NOTICE, NOTICE]);
  checks.check('two dictations reach the relay', relay.requestsTo('/transcribe').length, 2);
});
