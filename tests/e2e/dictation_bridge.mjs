// Dictations through the real program, started by its pages through the real
// bridge: every window shows its own page (a hidden one once it is sent
// an event its page listens for); the main page calls
// toggle_recording while a GTK entry of another process has the focus, speech
// goes into the virtual microphone, a second call stops it, the fake relay
// receives a 16 kHz mono WAV and answers, the text lands in the entry and in
// the history, and "transcription://final" reaches the page. Then two real
// clicks on the overlay's button dictate again, and the entry keeps the focus.
// Meanwhile the history stops taking rows (an aborting trigger stands in for a
// full disk or a read-only file, since the tests run as root): the dictations
// still paste, and the user is told once why they are not kept.
//   node dictation_bridge.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 and scripts/with-pulse or scripts/with-pipewire)
import path from 'node:path';
import { clickAt, run, speak } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node dictation_bridge.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', { json: { transcript: 'hello from the relay' } });
const profile = await test.home();
await test.run(async () => {
  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);

  // The windows' pages, as far as they have loaded: a hidden window loads its
  // page when it is first shown or sent an event its page listens for.
  const loadedPages = async () => {
    const pages = [];
    for (const handle of await program.handles()) {
      await program.switchTo(handle);
      const url = await program.url();
      if (url.startsWith('velmora://app/')) pages.push(url.slice('velmora://app/'.length));
    }
    await program.switchTo(program.mainHandle);
    return pages.sort();
  };
  checks.check('each shown window shows its page (one overlay on one monitor), the hidden ones none yet',
    await loadedPages(), ['index.html', 'src/overlay.html']);

  await program.switchTo(program.mainHandle);
  await program.listenFor('transcription://final');
  await program.listenFor('toast');
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  checks.check('the first toggle_recording answers', (await program.startRecording()).ok, true);
  checks.check('the entry keeps the focus while recording', fixture.hasFocus(), true);
  await speak('hello from velmora');
  checks.check('the second toggle_recording answers', (await program.invoke('toggle_recording')).ok, true);

  const [request] = await relay.waitForRequests('/transcribe');
  const audio = parseMultipart(request).find((part) => part.filename === 'audio.wav');
  checks.check('the relay receives a WAV file', audio !== undefined, true);
  const wav = describeWav(audio.body);
  checks.check('the recording is 16 kHz mono 16-bit', [wav.sampleRate, wav.channels, wav.bitsPerSample], [16000, 1, 16]);
  checks.check('the recording holds the speech (over half a second)', wav.dataBytes > 16000, true);

  const pasted = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('ello from the relay'))
    .catch((err) => err.message);
  checks.check('the text lands in the focused entry of the other program', pasted.startsWith('name='), true);

  const finals = await until('transcription://final on the page', async () => {
    const seen = await program.received('transcription://final');
    return seen.length > 0 ? seen : null;
  }, 10000);
  checks.check('"transcription://final" reaches the page with the text', JSON.stringify(finals[0]).includes('ello from the relay'), true);

  const stored = await until('the history row', () =>
    run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'), 'SELECT cleaned_text FROM transcriptions'), 10000);
  checks.check('the dictation is in the history', stored.includes('ello from the relay'), true);
  checks.check('once the dictation has sent its events, the captions page is loaded; the fix-up page, which heard none of them, is not',
    await until('the captions page', async () => {
      const pages = await loadedPages();
      return pages.includes('src/captions.html') ? pages : null;
    }, 10000).catch(() => loadedPages()),
    ['index.html', 'src/captions.html', 'src/overlay.html']);

  const database = path.join(profile.dataDir, 'velmora.sqlite');
  run('sqlite3', database,
    "CREATE TRIGGER no_room BEFORE INSERT ON transcriptions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  // The overlay's button, clicked for real.
  relay.on('/transcribe', { json: { transcript: 'and again from the overlay' } });
  await program.switchToPage('src/overlay.html');
  await until('the overlay page', () => program.script("return document.readyState === 'complete' && document.getElementById('mic').className === 'mic'"));
  const box = await program.script('return [window.screenX, window.screenY, window.outerWidth, window.outerHeight]');
  const [x, y] = [box[0] + box[2] / 2, box[1] + box[3] / 2];
  const micClass = () => program.script("return document.getElementById('mic').className");
  clickAt(x, y);
  await until('the overlay to show the recording', async () => (await micClass()) === 'mic recording', 10000)
    .catch(() => checks.fail(`the click at ${x},${y} started no recording`));
  checks.check('the entry keeps the focus after the overlay click', fixture.hasFocus(), true);
  await speak('and again');
  clickAt(x, y);
  await relay.waitForRequests('/transcribe', 2);
  const again = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('gain from the overlay'))
    .catch((err) => err.message);
  checks.check('the overlay dictation lands in the entry that kept the focus', again.startsWith('name='), true);

  // One more from the page: the history's failure is not told twice.
  relay.on('/transcribe', { json: { transcript: 'a third one from the page' } });
  await program.switchTo(program.mainHandle);
  checks.check('a toggle_recording answers with the history failing', (await program.startRecording()).ok, true);
  await speak('a third one');
  checks.check('... and so does the stop', (await program.invoke('toggle_recording')).ok, true);
  const third = await fixture.waitForLine((line) => line.startsWith('name=') && line.includes('third one from the page'))
    .catch((err) => err.message);
  checks.check('a dictation pastes while the history takes no rows', third.startsWith('name='), true);
  await until('the second failed row', () => (program.log.match(/Failed to log transcription/g) || []).length >= 2, 10000);
  const toasts = (await program.received('toast')).filter((text) => String(text).startsWith('History is not being saved'));
  checks.check('the user is told once why the history is not kept', toasts,
    ['History is not being saved: database or disk is full']);
  checks.check('the history holds only the row from before', run('sqlite3', database, 'SELECT count(*) FROM transcriptions'), '1');
});
