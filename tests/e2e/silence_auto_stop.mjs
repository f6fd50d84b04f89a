// The silence auto-stop in the real program: a dictation started with the
// toggle, with "stop after silence" at 1.5 s, ends by itself once the user has
// spoken and then said nothing; its text is pasted, and the clip it keeps is
// the audio it sent.
//   node silence_auto_stop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { speak } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node silence_auto_stop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
const profile = await test.home();

await test.run(async () => {
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'),
    JSON.stringify({ vadSilenceMs: 1500, keepAudioClips: true }));
  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  relay.on('/transcribe', { json: { transcript: 'stopped by silence' } });
  const started = await program.invoke('toggle_recording');
  checks.check('the recording starts', started, { ok: true, value: 'recording' });
  await speak('testing the silence stop');

  // No second toggle: the silence after the words ends the recording.
  const [request] = await relay.waitForRequests('/transcribe', 1, 30000);
  await program.waitForLog('VAD auto-stop: ', 10000)
    .catch(() => checks.fail('the program did not say that the silence stopped the dictation'));
  const pasted = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('silence'))
    .catch((err) => err.message);
  checks.check('the text lands in the focused entry', pasted.startsWith('name='), true);

  const sent = parseMultipart(request).find((part) => part.filename === 'audio.wav')?.body;
  const format = sent ? describeWav(sent) : { dataBytes: 0 };
  checks.check('the audio sent holds the words and 1.5 s of silence after them', format.dataBytes / 2 > 2.5 * 16000,
    true);
  const clips = await fs.readdir(path.join(profile.dataDir, 'audio')).catch(() => []);
  checks.check('one clip is kept', clips.length, 1);
  if (clips.length === 1 && sent) {
    const clip = await fs.readFile(path.join(profile.dataDir, 'audio', clips[0]));
    checks.check('the kept clip is the audio sent', clip.equals(sent), true);
  }
});
