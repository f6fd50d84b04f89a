// The shortcuts while a tray menu holds the keyboard. xfce4-panel, a real
// tray host, shows velmora's item; a right click on the icon opens the
// panel's own menu, which grabs the keyboard, so no key grab of velmora's
// sees a press. While that menu stays open:
//  - the toggle shortcut starts a dictation and, pressed again, stops it;
//  - the push-to-talk shortcut held down records, and its release stops it;
// and, with no menu open, one press of the toggle is one start and the next
// one stop: no press is acted on twice.
//   node shortcuts_during_grab.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, speak } from './lib/desktop.mjs';
import { ICON_PIXELS, iconPixels, panels, popupMenus, startPanel, stopPanel } from './lib/panels.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { grabbed } from './lib/x11.mjs';

const [binary, fixtureBinary, pixelsBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary || !pixelsBinary) {
  console.error('usage: node shortcuts_during_grab.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const TOGGLE = 'ctrl+shift+space';  // "CmdOrCtrl+Shift+Space", the default
const PUSH_TO_TALK = { stored: 'CmdOrCtrl+Alt+KeyR', down: ['keydown', 'ctrl+alt+r'], up: ['keyup', 'r', 'keyup', 'alt', 'keyup', 'ctrl'] };

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', () => ({ json: { transcript: 'words said while a menu was open' } }));
const profile = await test.home();
let program = null;

const occurrences = (pattern) => (program.log.match(pattern) ?? []).length;
const logged = (pattern, times, what) => until(what, () => occurrences(pattern) >= times, 30000);
const recordingState = async () => (await program.invoke('get_recording_state')).value;
const requests = () => relay.requestsTo('/transcribe').length;
const STARTED = /Toggle result: recording/g;
const STOPPED = /Toggle result: \d+ chars/g;

await test.run(async () => {
  await fs.mkdir(profile.dataDir, { recursive: true });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ pushToTalkHotkey: PUSH_TO_TALK.stored }));
  const panel = await startPanel(panels.find((p) => p.name === 'xfce4-panel'), profile);
  test.logOf(panel.name, () => panel.log);
  test.atEnd(() => stopPanel(panel));
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program, { trayHost: true });
  const icon = await until("velmora's icon in the panel", () => {
    const seen = iconPixels(pixelsBinary, panel.box);
    return seen.count >= ICON_PIXELS ? seen : null;
  }, 20000);
  await program.switchTo(program.mainHandle);
  const fixture = await test.fixture(fixtureBinary);
  fixture.activate();

  // No menu: each press acts once.
  run('xdotool', 'key', TOGGLE);
  await logged(STARTED, 1, 'the first press to start a recording');
  checks.check('a press of the toggle starts a recording', await recordingState(), 'Recording');
  await speak('words said with no menu open');
  run('xdotool', 'key', TOGGLE);
  await logged(STOPPED, 1, 'the second press to stop it');
  checks.check('... and the next one stops it: one start, one stop, one recording sent',
    [occurrences(STARTED), occurrences(STOPPED), requests()], [1, 1, 1]);

  // The panel's menu, open on the icon, holds the keyboard.
  const before = new Set(popupMenus().map((menu) => menu.window));
  run('xdotool', 'mousemove', String(icon.x), String(icon.y), 'click', '3');
  const [menu] = await until("the panel's menu, holding the keyboard", () => {
    const opened = popupMenus().filter((found) => !before.has(found.window) && found.height > 0);
    return opened.length > 0 && grabbed(pixelsBinary, 'keyboard') ? opened : null;
  }, 20000);
  checks.check("the menu is the panel's own", menu.windowClass !== 'velmora', true);
  const menuOpen = () => popupMenus().some((found) => found.window === menu.window);

  run('xdotool', 'key', TOGGLE);
  await logged(STARTED, 2, 'the toggle to start a recording while the menu is open');
  checks.check('the toggle starts a recording while the menu holds the keyboard',
    [await recordingState(), menuOpen()], ['Recording', true]);
  await speak('words said while a menu was open');
  run('xdotool', 'key', TOGGLE);
  await relay.waitForRequests('/transcribe', 2);
  await logged(STOPPED, 2, 'the toggle to stop the recording while the menu is open');
  checks.check('... and stops it, the menu still open', menuOpen(), true);

  await until('the recorder to be ready', async () => (await recordingState()) === 'Ready', 20000);
  run('xdotool', ...PUSH_TO_TALK.down);
  await program.waitForLog('Recording started', 20000);
  checks.check('push-to-talk held down records while the menu holds the keyboard',
    [await recordingState(), menuOpen()], ['Recording', true]);
  await speak('words said while a menu was open');
  run('xdotool', ...PUSH_TO_TALK.up);
  await relay.waitForRequests('/transcribe', 3);
  await program.waitForLog('[velmora] Transcription:', 30000);
  checks.check('... and its release stops it, the menu still open', menuOpen(), true);
  checks.check('every press acted once: two starts, two stops, one push-to-talk recording, three sent',
    [occurrences(STARTED), occurrences(STOPPED), occurrences(/PTT pressed, current state/g), requests()],
    [2, 2, 1, 3]);

  run('xdotool', 'key', 'Escape');
  await until('the menu to close', () => !menuOpen(), 10000);
});
