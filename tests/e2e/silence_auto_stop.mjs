// The silence auto-stop in the real program: a dictation started with the
// toggle, with "stop after silence" at 1.5 s, ends by itself once the user has
// spoken and then said nothing; its text is pasted, and the clip it keeps is
// the audio it sent.
//   node silence_auto_stop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { EntryFixture, speak } from './lib/desktop.mjs';
import { FakeService, describeWav, parseMultipart } from './lib/fakes.mjs';
import { Checks, Program, freshHome } from './lib/program.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node silence_auto_stop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const checks = new Checks();
const relay = await FakeService.start();
const profile = await freshHome();
let program = null;
let fixture = null;

try {
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'),
    JSON.stringify({ vadSilenceMs: 1500, keepAudioClips: true }));
  program = await Program.start(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await program.waitForLog('Audio prewarmed');
  await program.waitForLog('Whisper model pre-warmed');
  fixture = await EntryFixture.start(fixtureBinary);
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
} catch (err) {
  checks.fail(err.stack ?? err.message);
} finally {
  if (checks.failed && program) console.log(`the program said:\n${program.log}`);
  if (fixture) await fixture.stop();
  if (program) await program.stopAndCheck(checks);
  await relay.close();
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
