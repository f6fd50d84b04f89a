// What the user types into velmora's own "+ Add snippet" form is kept while
// other processes keep every core busy: ten rounds of a trigger and an
// expansion typed with real X keys at 60 ms a key, then, after the user's
// pause of 1.5 s, real clicks on the "Dynamic" check box and on Add. Each
// round the database holds the snippet exactly as typed, each text in its own
// field, with the box ticked.
//   node snippet_form_under_load.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { underCpuLoad } from './lib/load.mjs';
import { storeSignedInAccount } from './lib/oauth.mjs';
import { sleep, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node snippet_form_under_load.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const ROUNDS = 10;
const KEY_MS = 60;
const USER_PAUSE_MS = 1500;
const WORDS = ['alpha', 'bravo', 'delta', 'gamma', 'kilo', 'lima', 'oscar', 'romeo', 'sierra', 'tango'];
const trigger = (round) => `sign off ${WORDS[round]}`;
const expansion = (round) => `Kind regards, Quentin ${WORDS[round].toUpperCase()}`;

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const database = path.join(profile.dataDir, 'velmora.sqlite');
const sql = (query) => run('sqlite3', '-separator', '|', database, query);
await test.run(async () => {
  await storeSignedInAccount(profile);
  const program = await test.program(binary, profile.env);
  await ready(program);
  const main = await mainWindowOnScreen();
  await program.script(`document.querySelector('.nav-item[data-section="snippets"]').click()`);
  await until('the snippets list', () => program.script("return document.querySelectorAll('#snippets-list .snippet-card').length > 0"), 20000);
  run('xdotool', 'windowactivate', '--sync', main);

  // A click where the user sees the element, as the window manager and the
  // page take it.
  const clickOn = async (id) => {
    const [x, y] = await program.script(`const box = document.getElementById('${id}').getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]`);
    run('xdotool', 'mousemove', '--window', main, String(x), String(y), 'click', '1');
  };
  const formState = () => program.script(`return {
    hidden: document.getElementById('snippet-add-form').classList.contains('hidden'),
    trigger: document.getElementById('snippet-add-trigger').value,
    expansion: document.getElementById('snippet-add-expansion').value,
    dynamic: document.getElementById('snippet-add-dynamic').checked }`);

  await underCpuLoad(async () => {
    for (let round = 0; round < ROUNDS; round++) {
      const stored = Number(sql('SELECT COUNT(*) FROM snippets'));
      await clickOn('snippet-add-btn');
      await until('the trigger field focused', () => program.script("return document.activeElement?.id === 'snippet-add-trigger'"), 20000);
      run('xdotool', 'type', '--delay', String(KEY_MS), trigger(round));
      run('xdotool', 'key', '--delay', String(KEY_MS), 'Tab');
      run('xdotool', 'type', '--delay', String(KEY_MS), expansion(round));
      // The user looks over what they typed, then ticks the box and adds:
      // what has not arrived by then is what the user loses.
      await sleep(USER_PAUSE_MS);
      await clickOn('snippet-add-dynamic');
      await clickOn('snippet-add-confirm');
      const row = await until('the snippet stored', () => (Number(sql('SELECT COUNT(*) FROM snippets')) > stored
        ? sql('SELECT trigger, expansion, is_dynamic FROM snippets ORDER BY id DESC LIMIT 1') : null), 20000)
        .catch(async () => `nothing stored; the form: ${JSON.stringify(await formState())}`);
      checks.check(`round ${round + 1}: every letter stored, in its field, with the box ticked`, row,
        `${trigger(round)}|${expansion(round)}|1`);
      if (checks.failed) break;  // an alert of the page may stand in the way of the next round
      await until('the form closed and emptied', async () => {
        const form = await formState();
        return form.hidden && form.trigger === '' && form.expansion === '' && !form.dynamic;
      }, 20000);
    }
  });
});
