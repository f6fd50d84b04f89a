// The pre-warmed microphone across a restart of the sound server, in the real
// program: a dictation records and pastes; the server is killed as a crash
// would end it; a dictation started while it is away fails with a toast that
// says why; the server starts again on the same socket, the microphone comes
// back by itself, and the next dictation records and pastes.
//   node microphone_restart.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 and scripts/with-pulse or scripts/with-pipewire)
import { run, soundServer, speak } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node microphone_restart.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
const profile = await test.home();
let program = null;
let fixture = null;

/** One dictation through the page's toggle: speech in, `transcript` pasted. */
async function dictate(label, transcript, requestsSoFar) {
  relay.on('/transcribe', { json: { transcript } });
  const started = await program.startRecording();
  checks.check(`${label}: the recording starts`, started, { ok: true, value: 'recording' });
  await speak('testing the microphone');
  checks.check(`${label}: the recording stops`, (await program.invoke('toggle_recording')).ok, true);

  const requests = await relay.waitForRequests('/transcribe', requestsSoFar + 1);
  const audio = parseMultipart(requests[requestsSoFar]).find((part) => part.filename === 'audio.wav');
  const wav = audio ? describeWav(audio.body) : { dataBytes: 0 };
  checks.check(`${label}: the recording holds the speech (over half a second)`, wav.dataBytes > 16000, true);
  const tail = transcript.slice(1);
  const pasted = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes(tail))
    .catch((err) => err.message);
  checks.check(`${label}: the text lands in the focused entry`, pasted.startsWith('name='), true);
}

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  await dictate('before the restart', 'before the restart', 0);

  run(soundServer.script, '--kill-server');
  await program.waitForLog('Audio stream error', 10000)
    .catch(() => checks.fail('the program did not notice that the sound server went away'));
  const refused = await program.invoke('toggle_recording');
  checks.check('a start while the server is away fails', refused.ok, false);
  checks.check('its error names the sound server', String(refused.error).includes('Cannot connect to the sound server'), true);
  const toasts = await until('the toast', async () => {
    const seen = await program.received('toast');
    return seen.length > 0 ? seen : null;
  }, 10000).catch(() => []);
  checks.check('the main page shows the reason as a toast',
    toasts.some((text) => String(text).startsWith('Cannot connect to the sound server')), true);

  run(soundServer.script, '--start-server');
  await program.waitForLog('Audio stream reopened', 30000)
    .catch(() => checks.fail('the microphone did not come back by itself'));
  fixture.activate();
  await dictate('after the restart', 'after the restart', 1);
});
