// The pre-warmed microphone between dictations, in the real program on a
// sound server that suspends a source nothing uses for 5 s (as a desktop's
// does; a real device is closed then, and reopening it can cost the first
// words of the next dictation): the microphone is never suspended, it runs in
// large buffers while idle and small ones while recording, and a dictation
// pressed while a sound is already playing begins with that sound, not with
// the silence of a device coming back.
//   node microphone_stays_on.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 and scripts/with-pulse or scripts/with-pipewire)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { pipewireNodes, recordStreams, run, soundServer } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { sleep, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node microphone_stays_on.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

/** One field of a source as `pactl list sources` gives it ("State", "Latency"). */
function sourceSays(source, field) {
  const block = run('pactl', 'list', 'sources').split(/^Source #/m).find((b) => b.includes(`Name: ${source}\n`));
  const line = block?.split('\n').find((l) => l.trimStart().startsWith(`${field}: `));
  return line ? line.trim().slice(field.length + 2) : 'no source';
}

/**
 * The latency the server runs the microphone with, as velmora's stream asked
 * for it (ms): PulseAudio tells it of the source, pipewire-pulse of neither,
 * but the stream's node in PipeWire carries it.
 */
function configuredMs() {
  if (soundServer.name === 'pipewire') {
    const node = pipewireNodes().find((n) => n.mediaName === 'Dictation');
    return node && Number.isFinite(node.latencyMs) ? node.latencyMs : -1;
  }
  const match = /configured (\d+) usec/.exec(sourceSays('vmic', 'Latency'));
  return match ? Number(match[1]) / 1000 : -1;
}

/** Whether velmora's record stream is corked, as the server says. */
const dictationCorked = () => recordStreams().find((stream) => stream.name === 'Dictation')?.corked ?? 'no stream';

/** A WAV of a 440 Hz tone at 48 kHz, mono, 16-bit. */
function toneWav(seconds, level) {
  const samples = Math.round(48000 * seconds);
  const bytes = Buffer.alloc(44 + 2 * samples);
  bytes.write('RIFF', 0, 'latin1');
  bytes.writeUInt32LE(36 + 2 * samples, 4);
  bytes.write('WAVEfmt ', 8, 'latin1');
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(48000, 24);
  bytes.writeUInt32LE(96000, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36, 'latin1');
  bytes.writeUInt32LE(2 * samples, 40);
  for (let i = 0; i < samples; ++i)
    bytes.writeInt16LE(Math.round(32767 * level * Math.sin((2 * Math.PI * 440 * i) / 48000)), 44 + 2 * i);
  return bytes;
}

/** The root mean square of 16-bit samples [from, to) of a WAV's data, in [0, 1]. */
function level(wav, from, to) {
  let sum = 0;
  for (let i = from; i < to; ++i) sum += (wav.readInt16LE(44 + 2 * i) / 32768) ** 2;
  return Math.sqrt(sum / (to - from));
}

/**
 * Waits until what plays into the sink has been at least `wanted` loud for
 * `ms`, listening on its monitor. The null sink renders up to the latency its
 * listeners asked for ahead of its clock (the idle microphone's large buffers),
 * so a sound is on the monitor that long before it plays by that clock.
 */
async function heard(wanted, ms) {
  const probe = spawn('parec', ['-d', 'vspk.monitor', '--raw', '--format=s16le', '--rate=16000', '--channels=1',
    '--latency-msec=20'], { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the tone was never heard on the sink')), 20000);
      let loud = 0;
      probe.stdout.on('data', (chunk) => {
        const frames = Math.floor(chunk.length / 2);
        let sum = 0;
        for (let i = 0; i < frames; ++i) sum += (chunk.readInt16LE(2 * i) / 32768) ** 2;
        loud = frames > 0 && Math.sqrt(sum / frames) >= wanted ? loud + frames : 0;
        if (loud >= 16 * ms) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
  } finally {
    probe.kill();
  }
}

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
const profile = await test.home();
const folder = await test.folder('velmora-tone-');

await test.run(async () => {
  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // A source beside the microphone that nothing records from: once the
  // server has suspended it, it would have suspended an unused microphone.
  // The monitor of a sink of its own: PipeWire runs a source remapped from
  // vspk's monitor as long as vspk runs.
  const unused = run('pactl', 'load-module', 'module-null-sink', 'sink_name=unused');
  test.atEnd(() => run('pactl', 'unload-module', unused));
  await until('the server to suspend the unused source',
    () => sourceSays('unused.monitor', 'State') === 'SUSPENDED', 30000);
  checks.check('the idle pre-warmed microphone is not suspended', sourceSays('vmic', 'State'), 'RUNNING');
  checks.check('its stream is not corked', dictationCorked(), 'no');
  checks.check('it runs in large buffers while idle', configuredMs() >= 200, true);

  // A sound that is already playing when the dictation is pressed.
  const tone = path.join(folder, 'tone.wav');
  await fs.writeFile(tone, toneWav(30, 0.3));
  test.process(spawn('paplay', ['-d', 'vspk', tone], { stdio: 'ignore' }));
  await heard(0.1, 1000);

  relay.on('/transcribe', { json: { transcript: 'a tone' } });
  const started = await program.invoke('toggle_recording');
  checks.check('the recording starts', started, { ok: true, value: 'recording' });
  await until('small buffers while recording', () => configuredMs() <= 50, 10000)
    .catch(() => checks.fail(`the microphone ran at ${configuredMs()} ms while recording`));
  await sleep(800);  // the dictation's length: the tone all along
  checks.check('the recording stops', (await program.invoke('toggle_recording')).ok, true);

  const [request] = await relay.waitForRequests('/transcribe', 1);
  const audio = parseMultipart(request).find((part) => part.filename === 'audio.wav');
  const wav = audio ? describeWav(audio.body) : { dataBytes: 0 };
  const samples = wav.dataBytes / 2;
  checks.check('the recording holds the time it ran (over half a second)', samples > 8000, true);
  if (samples > 8000) {
    // The first 10 ms: the tone that sounded at the press.
    const first = level(audio.body, 0, 160);
    checks.check(`the recording begins with the sound of the press's instant (level ${first.toFixed(3)})`,
      first > 0.1, true);
    const quiet = [];
    for (let at = 0; at + 160 <= samples - 160; at += 160) if (level(audio.body, at, at + 160) < 0.1) quiet.push(at / 16);
    checks.check('and holds it without a gap', quiet, []);
  }
  await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('tone'))
    .catch((err) => checks.fail(`the text did not land: ${err.message}`));

  await until('large buffers again after the dictation', () => configuredMs() >= 200, 10000)
    .catch(() => checks.fail(`the microphone ran at ${configuredMs()} ms after the dictation`));
  checks.check('the microphone still runs after the dictation', sourceSays('vmic', 'State'), 'RUNNING');
});
