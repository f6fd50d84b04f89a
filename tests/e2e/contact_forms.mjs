// Form-aware dictation into a contact form (name, e-mail, phone, telephone,
// ZIP code, age, message) in Debian's Chromium and firefox-esr, each started
// as a user starts it on a fresh profile and dictated into as soon as its
// first field has the focus: every field gets the text its kind asks for,
// whether its label or only its id names the kind ("Telephone", `zipcode`,
// compounds of a keyword); a number said in words arrives as that number; and
// the message (whose words hold "age" only inside "message") keeps every word.
//   node contact_forms.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, runWithin, startChromium, startFirefox, stopProcess } from './lib/desktop.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { searchWindows } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node contact_forms.mjs PATH_TO_VELMORA');
  process.exit(2);
}

// Said into each field in this order, and what the field must then hold.
const FIELDS = [
  { id: 'email', said: 'asha at example dot com', holds: 'asha@example.com', kind: 'email' },
  { id: 'phone', said: 'plus nine one nine eight seven six five four three two one oh', holds: '+919876543210', kind: 'phone' },
  { id: 'landline', said: 'nine eight seven six five four three two one zero', holds: '987-654-3210', kind: 'phone' },
  { id: 'zipcode', said: 'nine four one oh three', holds: '94103', kind: 'zip' },
  // The sentence's closing full stop is no decimal point.
  { id: 'age', said: 'twenty five', holds: '25', kind: 'number' },
  { id: 'message', said: 'Hello, I would like to book a table for two.', holds: 'Hello, I would like to book a table for two.' },
  { id: 'name', said: 'Asha Rao', holds: 'Asha Rao.' },
];

// Each field tells the test when it has the focus and what it holds; a
// field's first paste moves the focus to the next one.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Contact us</title></head>
<body><form>
  <p><label for="name">Name</label> <input id="name" name="name"></p>
  <p><label for="email">E-mail</label> <input type="email" id="email" name="email" autofocus></p>
  <p><label for="phone">Phone</label> <input type="tel" id="phone" name="phone"></p>
  <p><label for="landline">Telephone</label> <input id="landline" name="landline"></p>
  <p><label for="zipcode">PLZ</label> <input id="zipcode" name="zipcode"></p>
  <p><label for="age">Age</label> <input id="age" name="age"></p>
  <p><label for="message">Message</label> <textarea id="message" name="message" rows="4" placeholder="How can we help?"></textarea></p>
</form>
<script>
  const order = ${JSON.stringify(FIELDS.map((f) => f.id))};
  const tell = (what, body) => fetch(what, { method: 'POST', body });
  for (const [i, id] of order.entries()) {
    const field = document.getElementById(id);
    field.addEventListener('focus', () => tell('/focused', id));
    field.addEventListener('input', () => {
      tell('/value', JSON.stringify({ id, value: field.value }));
      if (order[i + 1]) document.getElementById(order[i + 1]).focus();
    }, { once: true });
  }
  const first = document.getElementById(order[0]);
  first.focus();
  if (document.activeElement === first) tell('/focused', order[0]);
</script></body></html>`;

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const site = await test.service();
site.on('/', { headers: { 'content-type': 'text/html; charset=utf-8' }, body: PAGE });
site.on('/focused', { body: '' });
site.on('/value', { body: '' });
site.on('/favicon.ico', { status: 204 });
const profile = await test.home();
const work = await test.folder('velmora-forms-');
const clip = path.join(work, 'clip.wav');
let program = null;

test.logOf('the page', () => JSON.stringify(site.requests.map((r) => [r.path, r.body.toString()])));

const focusedNow = () => site.requestsTo('/focused').at(-1)?.body.toString();
const valueOf = (id, from) => site.requestsTo('/value').slice(from).map((r) => JSON.parse(r.body.toString()))
  .find((v) => v.id === id)?.value;

/** Fills the form in a browser just started: each field dictated into once it has the focus. */
async function fillForm(name, start) {
  const folder = await fs.mkdtemp(path.join(work, `${name}-`));
  const focusedFrom = site.requestsTo('/focused').length;
  const valuesFrom = site.requestsTo('/value').length;
  const browser = test.process(await start(folder), name);
  await site.waitForRequests('/focused', focusedFrom + 1, 90000);
  const window = await until(`the ${name} window`, () => searchWindows('--onlyvisible', '--pid', String(browser.pid)).at(-1), 30000);
  runWithin(20000, 'xdotool', 'windowactivate', '--sync', window);
  const got = [];
  for (const field of FIELDS) {
    await until(`the ${field.id} field to have the focus in ${name}`, () => focusedNow() === field.id, 60000);
    relay.transcript = field.said;
    const logFrom = program.log.length;
    await dictateThroughPage(program, relay, async () => run('paplay', '-d', 'vspk', clip));
    await until(`the paste into the ${field.id} field in ${name}`, () => valueOf(field.id, valuesFrom) !== undefined, 60000)
      .catch(() => {});
    const formatted = program.log.slice(logFrom).match(/form-aware: kind=(\S+)/)?.[1];
    got.push({ id: field.id, value: valueOf(field.id, valuesFrom), kind: formatted });
  }
  checks.check(`every field of the form in ${name} holds what it asks for`, got,
    FIELDS.map((f) => ({ id: f.id, value: f.holds, kind: f.kind })));
  await stopProcess(browser);
}

await test.run(async () => {
  run('espeak-ng', '-w', clip, 'test');
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ formAwareDictation: true }));
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);

  await fillForm('chromium', (folder) => startChromium(folder, site.url('/'), profile.env));
  await fillForm('firefox-esr', (folder) => startFirefox(folder, site.url('/'), profile.env));
});
