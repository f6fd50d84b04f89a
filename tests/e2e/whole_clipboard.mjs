// The user's clipboard comes back whole after a dictation is pasted through it:
//  - part of a page with a picture, and then the picture itself, copied in
//    Debian's Chromium (started as a user starts it): every target it offered,
//    with the same bytes;
//  - an image copied with `xclip -t image/png`, large enough that it travels
//    in chunks both ways: the same image.
// Each time the dictation lands in the GTK entry fixture meanwhile.
//   node whole_clipboard.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE   (inside scripts/with-x11 scripts/with-pulse)
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { NOT_CONTENT, clipboardBytes, clipboardTargets, noisePng } from './lib/clipboard.mjs';
import { run, runWithin, speak, startChromium } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node whole_clipboard.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

/** Every content target of the clipboard with its bytes, in the owner's order. */
function clipboardContent() {
  const content = {};
  for (const target of clipboardTargets() ?? []) {
    if (!NOT_CONTENT.has(target)) content[target] = clipboardBytes(target).toString('base64');
  }
  return content;
}

const summary = (content) => Object.entries(content).map(([target, bytes]) => `${target} (${Buffer.from(bytes, 'base64').length} bytes)`);

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>A page with a picture</title></head>
<body>
  <p>Some words before the picture, caf\u00e9 and all.</p>
  <p><img id="picture" src="/picture.png" width="64" height="48" alt="noise"></p>
  <p>And a few after it.</p>
  <script>
    const picture = document.getElementById('picture');
    const selectAll = () => {
      const range = document.createRange();
      range.selectNodeContents(document.body);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      fetch('/selected', { method: 'POST' });
    };
    if (picture.complete) selectAll(); else picture.addEventListener('load', selectAll);
  </script>
</body></html>`;

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', { json: { transcript: 'words pasted over the clipboard' } });
const site = await test.service();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/picture.png', { headers: { 'content-type': 'image/png' }, body: noisePng(64, 48) });
site.on('/selected', { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await test.home();
const browserProfile = await test.folder('velmora-chromium-');
const work = await test.folder('velmora-clipboard-');
let program = null;
let fixture = null;

/** One dictation into the entry; resolves once it is there. */
async function dictateIntoTheEntry() {
  fixture.activate();
  const from = fixture.lines.length;
  await dictateThroughPage(program, relay, () => speak('words pasted over the clipboard'));
  await until('the dictation in the entry', () =>
    fixture.lines.slice(from).some((line) => line.startsWith('name=') && line.includes('pasted over the clipboard')), 20000);
}

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  fixture = await test.fixture(fixtureBinary);

  // ---- part of a page, copied in Chromium ------------------------------------------------
  test.process(startChromium(browserProfile, site.url('/'), profile.env), 'the browser');
  await site.waitForRequests('/selected', 1, 60000);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', 'ctrl+c');
  await until("Chromium's copy on the clipboard", () => clipboardTargets()?.includes('text/html'), 20000);
  const copied = clipboardContent();
  console.log(`Chromium offers: ${summary(copied).join(', ')}`);
  checks.check('Chromium offers the page as HTML and as text',
    ['text/html', 'UTF8_STRING'].every((target) => target in copied), true);

  await dictateIntoTheEntry();
  await until("Chromium's copy to come back", () => clipboardTargets()?.includes('text/html'), 20000).catch(() => {});
  const back = clipboardContent();
  checks.check('after the dictation the clipboard offers the same targets', Object.keys(back), Object.keys(copied));
  checks.check('with the same bytes', Object.keys(copied).filter((target) => back[target] !== copied[target]), []);

  // The picture opened on its own: Chromium copies it as an image.
  const pictureLoads = site.requestsTo('/picture.png').length;
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  run('xdotool', 'key', 'ctrl+l');
  run('xdotool', 'type', '--delay', '20', site.url('/picture.png'));
  run('xdotool', 'key', 'Return');
  await site.waitForRequests('/picture.png', pictureLoads + 1, 30000);
  await until("Chromium's copy of the picture", () => {
    run('xdotool', 'key', 'ctrl+c');
    return clipboardTargets()?.includes('image/png');
  }, 30000);
  const picture = clipboardContent();
  console.log(`For the picture Chromium offers: ${summary(picture).join(', ')}`);
  await dictateIntoTheEntry();
  await until("Chromium's picture to come back", () => clipboardTargets()?.includes('image/png'), 20000).catch(() => {});
  const pictureBack = clipboardContent();
  checks.check('after the dictation the clipboard offers the picture\'s targets', Object.keys(pictureBack), Object.keys(picture));
  checks.check('with the same bytes', Object.keys(picture).filter((target) => pictureBack[target] !== picture[target]), []);

  // ---- an image copied with xclip -------------------------------------------------------
  const image = noisePng(1024, 1024);  // 3 MiB: more than one request carries
  const imageFile = path.join(work, 'image.png');
  await fs.writeFile(imageFile, image);
  const holder = test.process(spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', imageFile],
    { stdio: 'ignore' }));
  await until('xclip to hold the image', () => clipboardTargets()?.includes('image/png'), 20000);
  checks.check('xclip serves the image as it was written', clipboardBytes('image/png').equals(image), true);

  await dictateIntoTheEntry();
  await until('the image to come back', () => clipboardTargets()?.includes('image/png'), 20000).catch(() => {});
  checks.check('xclip has handed the clipboard over', holder.exitCode !== null || holder.signalCode !== null, true);
  checks.check('after the dictation the clipboard offers the image', (clipboardTargets() ?? []).filter((t) => !NOT_CONTENT.has(t)),
    ['image/png']);
  const imageBack = clipboardBytes('image/png');
  checks.check('the same image, byte for byte', [imageBack.length, imageBack.equals(image)], [image.length, true]);
  checks.check('no restore failed', program.log.includes('clipboard restore failed'), false);
});
