// Stop to paste with a snippet that uses the selection defined and nothing
// selected, against the same dictation without that snippet, in the GTK entry
// fixture and in an input of a page in Debian's Chromium. The two kinds of
// dictation take turns; each is timed from the stop's call to the pasted
// text reaching the field (the fixture's line, the page's report), with an
// instant stand-in for the relay. Run by bench/selection/measure.
//   node stop_to_paste.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE ROUNDS
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { EntryFixture, runWithin, startChromium, stopProcess } from '../../tests/e2e/lib/desktop.mjs';
import { FakeService } from '../../tests/e2e/lib/fakes.mjs';
import { Program, freshHome, sleep, until } from '../../tests/e2e/lib/program.mjs';
import { searchWindows } from '../../tests/e2e/lib/x11.mjs';

const [binary, fixtureBinary, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 9);

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Notes</title></head>
<body><input id="field" autofocus>
  <script>
    const field = document.getElementById('field');
    field.addEventListener('input', () => fetch('/value', { method: 'POST', body: field.value }));
    field.focus();
  </script>
</body></html>`;

let transcript = '';
const relay = await FakeService.start();
relay.on('/transcribe', () => ({ json: { transcript } }));
const site = await FakeService.start();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/favicon.ico', { status: 204 });
const profile = await freshHome();
const browserProfile = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-chromium-'));
let program = null;
let fixture = null;
let browser = null;

// When a field last showed a text, by the text's marker.
const arrivals = new Map();
const noteArrival = (text) => {
  for (const marker of text.toLowerCase().match(/word\d+/g) ?? []) if (!arrivals.has(marker)) arrivals.set(marker, performance.now());
};
site.on('/value', (request) => {
  noteArrival(request.body.toString());
  return { body: '' };
});

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

let snippetId = null;
async function defineSnippet(on) {
  if (on && snippetId === null) {
    const saved = await program.invoke('save_snippet',
      { snippet: { trigger: 'quote it', expansion: '"{{selection}}" she said', is_dynamic: true } });
    if (!saved.ok) throw new Error(`save_snippet: ${saved.error}`);
    snippetId = saved.value;
  } else if (!on && snippetId !== null) {
    const removed = await program.invoke('delete_snippet', { id: snippetId });
    if (!removed.ok) throw new Error(`delete_snippet: ${removed.error}`);
    snippetId = null;
  }
}

let count = 0;
/** One dictation; the milliseconds from the stop's call to the text in the field. */
async function timedDictation() {
  const marker = `word${++count}`;
  transcript = `${marker} `;
  const started = await program.invoke('toggle_recording');
  if (!started.ok) throw new Error(`toggle_recording (start): ${started.error}`);
  await sleep(1000);
  const stoppedAt = performance.now();
  const stopped = await program.invoke('toggle_recording');
  if (!stopped.ok) throw new Error(`toggle_recording (stop): ${stopped.error}`);
  await until(`${marker} in the field`, () => arrivals.has(marker), 20000);
  return arrivals.get(marker) - stoppedAt;
}

async function measure(where) {
  const times = { without: [], with: [] };
  await defineSnippet(false);
  await timedDictation();  // the first after the start waits for the microphone's first buffers
  for (let round = 0; round < rounds; round++) {
    // Each kind goes first in every other round.
    for (const kind of round % 2 ? ['with', 'without'] : ['without', 'with']) {
      await defineSnippet(kind === 'with');
      await sleep(300);
      times[kind].push(await timedDictation());
    }
  }
  const without = median(times.without);
  const withSnippet = median(times.with);
  console.log(`${where}: stop to paste, median of ${rounds}: without the snippet ${without.toFixed(1)} ms, ` +
    `with it and nothing selected ${withSnippet.toFixed(1)} ms (+${(withSnippet - without).toFixed(1)} ms)`);
  console.log(`  without: ${times.without.map((t) => t.toFixed(0)).join(' ')}`);
  console.log(`  with:    ${times.with.map((t) => t.toFixed(0)).join(' ')}`);
}

try {
  program = await Program.start(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await program.waitForLog('Whisper model pre-warmed');

  fixture = await EntryFixture.start(fixtureBinary);
  fixture.child.stdout.on('data', (chunk) => noteArrival(chunk.toString()));
  fixture.activate();
  await measure('GTK entry');
  await fixture.stop();
  fixture = null;

  browser = startChromium(browserProfile, site.url('/'), profile.env);
  const window = await until('the browser window', () => searchWindows('--onlyvisible', '--class', 'chromium').at(-1), 60000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  await sleep(3000);  // the page loaded, the browser greeted and its tree built
  await measure('Chromium');
} catch (err) {
  console.error(err.stack ?? err.message);
  if (program) console.error(`the program said:\n${program.log.slice(-5000)}`);
  process.exitCode = 1;
} finally {
  if (fixture) await fixture.stop();
  if (browser) await stopProcess(browser);
  if (program) await program.stop();
  await relay.close();
  await site.close();
  await profile.remove();
  await fs.rm(browserProfile, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}
