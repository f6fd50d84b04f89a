// A dictation of two pieces whose second piece the stand-in relay fails,
// through the real program: answered with a 500, with its connection reset,
// and with its connection closed without a reply. Each time the first piece's
// text is pasted into the entry and stored in the history, each piece is sent
// once, and the user is told which stretch of the recording is missing and
// why: as a toast on the main page, and, with the main window closed, as a
// desktop notification.
//   node long_dictation_failed_piece.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { run } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { collectLines, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { closeWindow, mainWindowOnScreen } from './lib/x11.mjs';

const [binary, fixtureBinary, monitorBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !monitorBinary) {
  console.error('usage: node long_dictation_failed_piece.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_NOTIFY_MONITOR');
  process.exit(2);
}

const RATE = 16000;
// The first piece of a recording over 28.0 s is cut in the 4 s before the
// limit; the second is what is left.
const SHORTEST_FIRST_PIECE = 24 * RATE;
// Just over the limit, so each dictation is two pieces and no longer.
const CLIP_SECONDS = 29.5;
const BROKEN = { error: { message: 'relay broke', code: 'internal' } };

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const speechFolder = await test.folder('velmora-speech-');
let program = null;
let fixture = null;
let monitor = null;

// Six sentences of speech with pauses, then silence up to CLIP_SECONDS.
async function speech() {
  const file = path.join(speechFolder, 'speech.wav');
  let ssml = '<speak>';
  for (let i = 1; i <= 6; i++)
    ssml += ` Sentence number ${i} tells the quick brown fox to jump over the lazy dog. <break time="900ms"/>`;
  run('espeak-ng', '-m', '-w', file, `${ssml}</speak>`);
  const wav = await fs.readFile(file);
  const { sampleRate, channels, bitsPerSample } = describeWav(wav);
  const frame = channels * bitsPerSample / 8;
  const data = wav.subarray(44);
  const wanted = Math.ceil(CLIP_SECONDS * sampleRate) * frame;
  const padded = Buffer.concat([data, Buffer.alloc(Math.max(0, wanted - data.length))]);
  const header = Buffer.from(wav.subarray(0, 44));
  header.writeUInt32LE(36 + padded.length, 4);
  header.writeUInt32LE(padded.length, 40);
  await fs.writeFile(file, Buffer.concat([header, padded]));
  return file;
}
const play = (file) => promisify(execFile)('paplay', ['-d', 'vspk', file]);

const samplesOf = (request) => describeWav(parseMultipart(request).find((part) => part.filename === 'audio.wav').body).dataBytes / 2;

// m:ss of a place in the recording, in whole seconds down (or up).
const place = (samples, up = false) => {
  const seconds = up ? Math.ceil(samples / RATE) : Math.floor(samples / RATE);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
};

// The stand-in relay: the first piece of each dictation is transcribed, the
// second (the short one) fails as the dictation asks.
const relay = await test.service();
let dictation = null;  // { name, failure }
relay.on('/transcribe', (request) => {
  if (samplesOf(request) < SHORTEST_FIRST_PIECE) return dictation.failure;
  return { json: { transcript: `first piece of the ${dictation.name} dictation` } };
});

/** The Notify calls the monitor saw. */
const notifications = () => monitor.lines.map((line) => JSON.parse(line)).filter((record) => record.call)
  .map((record) => record.call);

/**
 * One dictation of the clip whose second piece fails with `failure`;
 * `told` tells whether the error text is the one expected. Checks the paste,
 * the requests and the toast; resolves with the toast.
 */
async function dictate(name, failure, told) {
  dictation = { name, failure };
  const requestsBefore = relay.requestsTo('/transcribe').length;
  const toastsBefore = (await program.received('toast')).length;
  const linesBefore = fixture.lines.length;
  const textBefore = fixture.nameText ?? '';
  await program.startRecording();
  await play(clip);
  const stopped = await program.invoke('toggle_recording');
  const expected = `name=${textBefore}First piece of the ${name} dictation.`;
  checks.check(`${name}: the dictation succeeds`, stopped.ok, true);
  const pasted = await fixture.waitForLine((line, i) => i >= linesBefore && line.startsWith('name=') &&
    line.length > `name=${textBefore}`.length, 20000).catch((err) => err.message);
  checks.check(`${name}: the first piece is pasted`, pasted, expected);

  const toast = await until(`the toast of the ${name} dictation`, async () =>
    (await program.received('toast')).slice(toastsBefore)[0], 20000).catch((err) => checks.fail(err.message));
  const pieces = relay.requestsTo('/transcribe').slice(requestsBefore);
  checks.check(`${name}: two pieces, each sent once`, pieces.length, 2);
  const first = pieces.map(samplesOf).find((samples) => samples >= SHORTEST_FIRST_PIECE);
  const total = pieces.map(samplesOf).reduce((sum, samples) => sum + samples, 0);
  const prefix = `Part of the dictation (${place(first)} to ${place(total, true)}) could not be transcribed: `;
  const text = String(toast ?? '');
  checks.check(`${name}: the toast names the missing stretch`, text.slice(0, prefix.length), prefix);
  checks.check(`${name}: ... and why (${text.slice(prefix.length)})`, told(text.slice(prefix.length)), true);
  return text;
}

const networkError = (error) => error.startsWith('Cloud network error: ') && error.length > 'Cloud network error: '.length;

let clip = null;
await test.run(async () => {
  clip = await speech();
  test.process(spawn('/usr/lib/notification-daemon/notification-daemon', [], { stdio: 'ignore' }));
  await until('the notification server to own its name', () => run('dbus-send', '--session', '--print-reply',
    '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.Notifications').includes('boolean true'), 20000);
  const child = test.process(spawn(monitorBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
  monitor = { child, lines: collectLines(child) };
  await until('the monitor', () => monitor.lines.includes('{"ready":true}'), 20000);

  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  const broken = 'Cloud error 500 Internal Server Error: relay broke (internal)';
  await dictate('broken', { status: 500, json: BROKEN }, (error) => error === broken);
  await dictate('reset', { reset: true }, networkError);

  // With the main window closed the same words come as a notification.
  await closeWindow(await mainWindowOnScreen());
  fixture.activate();
  const hungUp = await dictate('hung up', { hangUp: true }, networkError);
  const shown = await until('the notification', () => notifications().find((call) => call.summary === hungUp), 20000)
    .catch(() => null);
  checks.check('with the window closed the missing stretch is a desktop notification', shown?.app_name, 'velmora');

  const database = path.join(profile.dataDir, 'velmora.sqlite');
  checks.check('the history holds the first piece of each dictation',
    run('sqlite3', database, 'SELECT raw_text FROM transcriptions ORDER BY id').split('\n'),
    ['broken', 'reset', 'hung up'].map((name) => `first piece of the ${name} dictation`));
  checks.check('no piece was sent again', relay.requestsTo('/transcribe').length, 6);
});
