// Form-aware dictation in the browsers of this desktop, with the setting on:
// the transcript "asha at example dot com" lands as the address
//  - in Debian's Chromium, started as a user starts it (no accessibility
//    flag), in a page served on 127.0.0.1 whose focused field is an e-mail
//    input labelled Email;
//  - in a GTK entry labelled Email of a program whose executable is named
//    firefox-esr (a copy of the entry fixture).
//   node form_aware_browsers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { copyAs } from './lib/accessibility.mjs';
import { EntryFixture, run, runWithin } from './lib/desktop.mjs';
import { FakeService } from './lib/fakes.mjs';
import { Checks, Program, dictateThroughPage, freshHome, sleep, until } from './lib/program.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node form_aware_browsers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const SPOKEN = 'asha at example dot com';
const ADDRESS = 'asha@example.com';
// The page tells the test what its field holds and when it has the focus.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Sign up</title></head>
<body>
  <form><label for="email">Email</label> <input type="email" id="email" autofocus></form>
  <script>
    const field = document.getElementById('email');
    const tell = (what, body) => fetch(what, { method: 'POST', body });
    field.addEventListener('input', () => tell('/value', field.value));
    field.addEventListener('focus', () => tell('/focused', ''));
    field.focus();
    if (document.activeElement === field) tell('/focused', '');
  </script>
</body></html>`;

const checks = new Checks();
const relay = await FakeService.start();
relay.on('/transcribe', { json: { transcript: SPOKEN } });
const site = await FakeService.start();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/value', { body: '' });
site.on('/focused', { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await freshHome();
const browserProfile = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-chromium-'));
const clipFolder = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-clip-'));
const clip = path.join(clipFolder, 'clip.wav');
let program = null;
let browser = null;
let browserLog = '';
let fixture = null;
let firefoxEsr = null;

/** One dictation into whatever has the focus, with a short clip in the microphone. */
async function dictate() {
  await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
}

const fieldValue = () => site.requestsTo('/value').at(-1)?.body.toString();

try {
  run('espeak-ng', '-w', clip, 'test');
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ formAwareDictation: true }));
  program = await Program.start(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await program.waitForLog('Whisper model pre-warmed');
  await program.switchTo(program.mainHandle);

  // ---- Chromium, as a user starts it ------------------------------------------------------
  browser = spawn('chromium', [
    '--no-sandbox', `--user-data-dir=${browserProfile}`, '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-gpu', '--ozone-platform=x11', site.url('/'),
  ], { env: { ...process.env, ...profile.env }, stdio: ['ignore', 'pipe', 'pipe'] });
  browser.stdout.on('data', (chunk) => { browserLog += chunk; });
  browser.stderr.on('data', (chunk) => { browserLog += chunk; });
  await site.waitForRequests('/focused', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  await sleep(2000);  // the helper greets applications that appeared once a second
  await dictate();
  const inChromium = await until('the address in the page\'s field', () => fieldValue() === ADDRESS && fieldValue(), 15000)
    .catch(() => fieldValue());
  checks.check('Chromium\'s e-mail field labelled Email receives the address', inChromium, ADDRESS);
  checks.check('the program formatted it for an e-mail field', program.log.includes('form-aware: kind=email'), true);

  // ---- a GTK entry in a program named like Debian's Firefox ----------------------------------
  firefoxEsr = await copyAs(fixtureBinary, 'firefox-esr');
  fixture = await EntryFixture.start(firefoxEsr.path, ['--label', '_Email']);
  fixture.activate();
  const linesBefore = fixture.lines.length;
  await dictate();
  await until('the paste into the entry', () => fixture.lines.slice(linesBefore).includes(`name=${ADDRESS}`), 15000)
    .catch(() => {});
  checks.check('a GTK entry labelled Email in firefox-esr receives the address', fixture.nameText, ADDRESS);
  if (checks.failed) {
    console.log(`the page reported: ${JSON.stringify(site.requests.map((r) => [r.path, r.body.toString()]))}`);
    console.log(`the program said:\n${program.log}`);
  }
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
  console.log(`the browser said:\n${browserLog.slice(-3000)}`);
} finally {
  if (fixture) await fixture.stop();
  if (browser && browser.exitCode === null) {
    const exited = new Promise((resolve) => browser.once('exit', resolve));
    browser.kill();
    await exited;
  }
  if (program) await program.stopAndCheck(checks);
  await relay.close();
  await site.close();
  await profile.remove();
  await firefoxEsr?.remove();
  await fs.rm(browserProfile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  await fs.rm(clipFolder, { recursive: true, force: true });
}
process.exitCode = checks.failed ? 1 : 0;
