// A dictation longer than one cloud request may carry, through the real
// program: about a minute of speech with pauses goes into the virtual
// microphone between two toggles; the stand-in relay receives it in pieces,
// each a valid 16 kHz WAV of at most 28.0 s, together the whole kept clip in
// order, never more than three at once, and answers each with its number
// (the first to arrive the last to be answered); the entry receives the
// numbers in the order of the pieces, and the history holds one row with the
// whole duration. (A piece that fails: long_dictation_failed_piece.mjs.)
//   node long_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { run } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { dictateThroughPage, sleep, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node long_dictation.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const MAX_PIECE_SAMPLES = 28 * 16000;

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const speechFolder = await test.folder('velmora-speech-');

// Sentences of about five seconds, each followed by a pause (13 make a
// minute).
async function speech(name, sentences) {
  const file = path.join(speechFolder, `${name}.wav`);
  let ssml = '<speak>';
  for (let i = 1; i <= sentences; i++)
    ssml += ` Sentence number ${i} tells the quick brown fox to jump over the lazy dog. <break time="900ms"/>`;
  run('espeak-ng', '-m', '-w', file, `${ssml}</speak>`);
  return file;
}
const play = (file) => promisify(execFile)('paplay', ['-d', 'vspk', file]);

// The stand-in relay: numbers the requests of each dictation as they arrive
// and answers the earlier ones later, so the pieces end out of order.
const relay = await test.service();
let arrived = 0;
let open = 0;
let mostOpen = 0;
const numbered = new Map();  // request -> its number
relay.on('/transcribe', async (request) => {
  const number = ++arrived;
  numbered.set(request, number);
  mostOpen = Math.max(mostOpen, ++open);
  await sleep(Math.max(0, 3 - number) * 500);  // the relay's own time
  open--;
  return { json: { transcript: `part ${number}` } };
});

/** The WAV file of each request to the relay since `from`. */
function piecesSince(from) {
  return relay.requestsTo('/transcribe').slice(from).map((request) => ({
    number: numbered.get(request),
    wav: parseMultipart(request).find((part) => part.filename === 'audio.wav')?.body,
  }));
}

await test.run(async () => {
  const long = await speech('long', 13);
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ keepAudioClips: true }));
  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // ---- about a minute: three pieces ------------------------------------------------------
  await dictateThroughPage(program, relay, () => play(long));
  const pasted = await fixture.waitForLine((line) => line.startsWith('name=') && /part/i.test(line), 60000)
    .catch((err) => checks.fail(err.message));
  const pieces = piecesSince(0);
  checks.check('the minute goes in three pieces', pieces.length, 3);
  checks.check('never more than three pieces at once', mostOpen <= 3, true);

  const formats = pieces.map(({ wav }) => {
    const format = describeWav(wav);
    return {
      format: [format.sampleRate, format.channels, format.bitsPerSample],
      whole: wav.length === 44 + format.dataBytes && wav.readUInt32LE(4) === 36 + format.dataBytes,
      short: format.dataBytes / 2 <= MAX_PIECE_SAMPLES,
    };
  });
  checks.check('each piece is a whole 16 kHz mono 16-bit WAV of at most 28.0 s', formats,
    pieces.map(() => ({ format: [16000, 1, 16], whole: true, short: true })));

  // The kept clip is the whole recording; the pieces lie in it end to end.
  const clips = await fs.readdir(path.join(profile.dataDir, 'audio'));
  checks.check('one clip is kept', clips.length, 1);
  const clip = await fs.readFile(path.join(profile.dataDir, 'audio', clips[0]));
  const audio = clip.subarray(44);
  const placed = pieces.map(({ number, wav }) => ({ number, at: audio.indexOf(wav.subarray(44)), bytes: wav.length - 44 }))
    .sort((a, b) => a.at - b.at);
  let end = 0;
  const tiled = placed.every(({ at, bytes }) => {
    const next = at === end;
    end += bytes;
    return next;
  }) && end === audio.length;
  checks.check('the pieces are the kept clip cut in order, nothing left out', tiled, true);
  checks.check('each piece but the last ends within the 4 s before 28.0 s',
    placed.slice(0, -1).every(({ bytes }) => bytes / 2 >= MAX_PIECE_SAMPLES - 4 * 16000), true);
  checks.check('the entry receives the pieces\' numbers in the order of the pieces',
    (pasted ?? '').match(/\d+/g)?.map(Number), placed.map(({ number }) => number));

  const database = path.join(profile.dataDir, 'velmora.sqlite');
  const row = await until('the history row', () =>
    run('sqlite3', database, 'SELECT raw_text, duration_ms, audio_path FROM transcriptions'), 10000);
  checks.check('one history row: the joined pieces, the whole duration, the whole clip', row.split('|'), [
    placed.map(({ number }) => `part ${number}`).join(' '),
    String(Math.floor(audio.length / 2 * 1000 / 16000)),
    path.join(profile.dataDir, 'audio', clips[0]),
  ]);
  checks.check('nothing is missing, so nothing is told', await program.received('toast'), []);
});
