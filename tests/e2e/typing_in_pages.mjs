// Every key typed into velmora's own page arrives, in order, in the field it
// was typed into: 200 characters typed with xdotool at 30 ms a key into the
// two fields of the app-profile form (Tab moves between them), then the
// profile is added and the database holds exactly what was typed.
//   node typing_in_pages.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { storeSignedInAccount } from './lib/oauth.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node typing_in_pages.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const upTo100 = (phrase) => phrase.repeat(Math.ceil(100 / phrase.length)).slice(0, 100).trimEnd().padEnd(100, 'x');
const NAME = upTo100('Text Editor 42, quick brown fox; ');
const BUNDLE = upTo100('gnome-text-editor.');

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  await storeSignedInAccount(profile);
  const program = await test.program(binary, profile.env);
  await ready(program);
  const main = await mainWindowOnScreen();
  await program.script(`document.querySelector('.nav-item[data-section="apps"]').click();
    document.getElementById('apps-add-btn').click();`);
  await until('the name field focused', () => program.script("return document.activeElement?.id === 'apps-add-name'"), 20000);
  run('xdotool', 'windowactivate', '--sync', main);

  run('xdotool', 'type', '--delay', '30', NAME);
  run('xdotool', 'key', '--delay', '30', 'Tab');
  run('xdotool', 'type', '--delay', '30', BUNDLE);

  const values = () => program.script("return [document.getElementById('apps-add-name').value, document.getElementById('apps-add-bundle').value]");
  // Every key is already with the X server; on a busy machine the page can
  // take a while to take them all.
  await until('every key in the fields', async () => (await values()).join('').length >= 200, 60000).catch(() => {});
  const typed = await values();
  checks.check('the first 100 characters, in order, in the name field', typed[0], NAME);
  checks.check('the next 100, in order, in the program-name field', typed[1], BUNDLE);

  await program.script("document.getElementById('apps-add-confirm').click()");
  const stored = await until('the profile stored', () => run('sqlite3', path.join(profile.dataDir, 'velmora.sqlite'),
    "SELECT display_name || '|' || bundle_id FROM app_profiles WHERE display_name LIKE 'Text Editor%'"), 10000)
    .catch(() => '');
  checks.check('the database holds what was typed', stored, `${NAME}|${BUNDLE}`);
});
