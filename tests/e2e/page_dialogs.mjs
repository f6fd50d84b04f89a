// A page's confirmation is one of velmora's own dialogs: deleting a snippet
// from the main page asks in a window titled "velmora", modal and transient
// for the main window; the test answers it from the keyboard, as the user
// does. Cancel keeps the snippet, OK deletes it from the page and the database.
//   node page_dialogs.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { storeSignedInAccount } from './lib/oauth.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen, visibleWindowsTitled } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node page_dialogs.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  await storeSignedInAccount(profile);
  const program = await test.program(binary, profile.env);
  await ready(program);
  const main = Number(await mainWindowOnScreen());
  for (const trigger of ['keep me', 'my signature']) {
    const saved = await program.invoke('save_snippet',
      { snippet: { id: 0, trigger, expansion: `${trigger} expanded`, is_dynamic: false, created_at: 0 } });
    checks.check(`the snippet "${trigger}" is saved`, saved.ok, true);
  }
  await program.click('.nav-item[data-section="snippets"]');
  // The test's own snippets (the database starts with a few of its own).
  const ours = ['keep me', 'my signature'];
  const cards = async () => (await program.script(
    "return [...document.querySelectorAll('#snippets-list [data-trigger]')].map((card) => card.dataset.trigger)"))
    .filter((trigger) => ours.includes(trigger)).sort();
  await until('both snippets on the page', async () => (await cards()).length === 2, 20000);
  const database = path.join(profile.dataDir, 'velmora.sqlite');
  const stored = () => run('sqlite3', database,
    "SELECT trigger FROM snippets WHERE trigger IN ('keep me', 'my signature') ORDER BY trigger").split('\n').filter(Boolean);

  /** Presses "Delete" on a snippet's card; resolves with the dialog that asks, once it is on screen. */
  const askToDelete = async (trigger) => {
    // From a timer, so that the driver's call returns before the page waits for the answer.
    await program.script(`const card = document.querySelector('#snippets-list [data-trigger="' + arguments[0] + '"]');
      setTimeout(() => card.querySelector('.snippet-delete').click(), 0);`, trigger);
    return Number(await until('a dialog titled "velmora"', () =>
      visibleWindowsTitled('velmora').map(Number).find((window) => window !== main), 20000));
  };
  const answer = async (dialog, key) => {
    run('xdotool', 'windowactivate', '--sync', String(dialog));
    run('xdotool', 'key', key);
    await until('the dialog gone', () => !visibleWindowsTitled('velmora').map(Number).includes(dialog), 10000);
  };

  const dialog = await askToDelete('my signature');
  const properties = run('xprop', '-id', String(dialog), 'WM_TRANSIENT_FOR', '_NET_WM_WINDOW_TYPE', '_NET_WM_STATE');
  const transientFor = /WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)/.exec(properties);
  checks.check('the dialog is transient for the main window', transientFor ? Number(transientFor[1]) : null, main);
  checks.check('the dialog is a dialog window', /_NET_WM_WINDOW_TYPE_DIALOG/.test(properties), true);
  checks.check('the dialog is modal', /_NET_WM_STATE_MODAL/.test(properties), true);
  await answer(dialog, 'Escape');
  checks.check('Cancel: the page still shows the snippet', await cards(), ['keep me', 'my signature']);
  checks.check('Cancel: the database still holds it', stored(), ['keep me', 'my signature']);

  await answer(await askToDelete('my signature'), 'Return');
  checks.check('OK: the page no longer shows the snippet',
    await until('the card gone', async () => {
      const left = await cards();
      return left.length === 1 ? left : null;
    }, 10000).catch(() => cards()), ['keep me']);
  checks.check('OK: the database no longer holds it', stored(), ['keep me']);
});
