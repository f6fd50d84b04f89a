// The shortcut editor of the main page, with its keys pressed on the keyboard
// as a user presses them. While it records the push-to-talk shortcut, a
// combination velmora itself holds (the toggle, the fix-up shortcut) reaches
// the page, which says "That shortcut is already used by another action."
// and goes on recording; no dictation starts and nothing is saved. Escape
// ends the recording, and the toggle shortcut starts a dictation again.
//   node shortcut_editor.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run } from './lib/desktop.mjs';
import { storeSignedInAccount } from './lib/oauth.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { mainWindowOnScreen } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node shortcut_editor.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const TAKEN = 'That shortcut is already used by another action.';
const held = [
  { name: 'the toggle shortcut', keys: 'ctrl+shift+space' },
  { name: 'the fix-up shortcut', keys: 'ctrl+shift+semicolon' },
];

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', () => ({ json: { transcript: 'a dictation after the editor' } }));
const profile = await test.home();
let program = null;

const note = () => program.script("return document.getElementById('hotkey-capture-status').textContent");
const pttButton = () => program.script("return document.getElementById('ptt-hotkey-set').textContent");
const recordingState = async () => (await program.invoke('get_recording_state')).value;
const storedPushToTalk = async () =>
  JSON.parse(await fs.readFile(path.join(profile.dataDir, 'config.json'), 'utf8').catch(() => '{}')).pushToTalkHotkey;
const toggles = () => (program.log.match(/Toggle (result|error):/g) ?? []).length;

await test.run(async () => {
  await storeSignedInAccount(profile);
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const main = await mainWindowOnScreen();
  await program.script(`document.querySelector('.nav-item[data-section="recording"]').click()`);
  run('xdotool', 'windowactivate', '--sync', main);
  const storedBefore = await storedPushToTalk();

  for (const combination of held) {
    await program.script("document.getElementById('ptt-hotkey-set').click()");
    await until('the editor to record', async () => (await note()).startsWith('Recording push-to-talk hotkey'), 10000);
    run('xdotool', 'key', combination.keys);
    const shown = await until(`the page's answer to ${combination.name}`, async () => {
      const text = await note();
      return text.startsWith('Recording') ? null : text;
    }, 10000).catch(() => note());
    checks.check(`${combination.name} pressed in the editor is said to be taken`, shown, TAKEN);
    checks.check('... the editor goes on recording, and no dictation starts',
      [await pttButton(), await recordingState(), toggles()], ['Press keys...', 'Ready', 0]);
    checks.check('... and nothing is saved', await storedPushToTalk(), storedBefore);
    run('xdotool', 'key', 'Escape');
    await until('the editor to stop recording', async () => (await pttButton()) === 'Set shortcut', 10000);
  }

  // The shortcuts are velmora's again.
  run('xdotool', 'key', 'ctrl+shift+space');
  await program.waitForLog('Toggle result: recording', 20000);
  checks.check('after the editor, the toggle shortcut starts a dictation', await recordingState(), 'Recording');
  run('xdotool', 'key', 'ctrl+shift+space');
  await until('the toggle to stop it', () => toggles() >= 2, 30000);
});
