// Dictation started from the desktop, not from a page: the real program with
// its X11 shortcuts and its CapsLock hook, a GTK entry of another process
// holding the focus, speech in the private microphone and the fake relay.
//  - the toggle shortcut starts a dictation, pressed again it pastes the text;
//  - the fix-up shortcut over the selected pasted text shows the fix-up window
//    with that dictation;
//  - CapsLock held past the threshold dictates, a letter typed meanwhile
//    reaches the entry unshifted, the release pastes, Caps Lock stays off;
//  - a short CapsLock tap records nothing and leaves Caps Lock off;
//  - once the program is stopped, CapsLock toggles Caps Lock again.
//   node desktop_triggers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import { run, speak } from './lib/desktop.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { capsLockOn, isViewable, visibleWindowsTitled } from './lib/x11.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node desktop_triggers.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const TOGGLE_SHORTCUT = 'ctrl+shift+space';      // "CmdOrCtrl+Shift+Space", the default
const FIXUP_SHORTCUT = 'ctrl+shift+semicolon';   // "CmdOrCtrl+Shift+Semicolon", the default
// Each carries a word found nowhere else, so the log can be searched for it.
const TOGGLED = 'words from the toggle shortcut quillfeather';
const HELD = 'words while caps lock was held marmalith';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay(TOGGLED);
const profile = await test.home();
let program = null;
let fixture = null;

const occurrences = (needle) => program.log.split(needle).length - 1;
const waitForMore = (needle, before, ms = 20000) =>
  until(`the program to say "${needle}" again`, () => occurrences(needle) > before, ms);
/** The first fixture line from index `from` on that passes `test`. */
const fixtureLineAfter = (from, test, what, ms = 20000) =>
  until(what, () => fixture.lines.slice(from).find(test), ms);
const recordingState = async () => (await program.invoke('get_recording_state')).value;

/** Once the program has stopped: stopped by a signal, it still gives the key its Lock action back. */
async function checkCapsLockGivenBack() {
  if (!program) return;
  run('xdotool', 'key', 'Caps_Lock');
  // The server handles the synthesized key after xdotool has gone: wait for the light.
  const lockedAfterStop = await until('the Caps Lock light', () => capsLockOn(), 3000).then(() => true, () => false);
  if (lockedAfterStop) run('xdotool', 'key', 'Caps_Lock');
  if (!checks.check('CapsLock toggles Caps Lock again once the program has stopped', lockedAfterStop, true))
    console.log(`the program's last words:\n${program.log.split('\n').slice(-12).join('\n')}`);
}

await test.run(async () => {
  test.atEnd(checkCapsLockGivenBack);  // registered first, so it runs once the program has stopped
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  checks.check('the shortcuts are registered at start', program.log.includes('Global shortcuts registered successfully'), true);
  checks.check('the CapsLock hook is installed at start',
    program.log.includes('CapsLock push-to-talk hook installed (threshold: 500 ms)'), true);

  await program.switchTo(program.mainHandle);
  fixture = await test.fixture(fixtureBinary);
  fixture.activate();
  checks.check('Caps Lock is off to begin with', capsLockOn(), false);

  // The toggle shortcut, twice.
  run('xdotool', 'key', TOGGLE_SHORTCUT);
  await program.waitForLog('Toggle result: recording');
  checks.check('the toggle shortcut starts a recording', await recordingState(), 'Recording');
  checks.check('the entry keeps the focus while recording', fixture.hasFocus(), true);
  await speak('words from the toggle shortcut');
  run('xdotool', 'key', TOGGLE_SHORTCUT);
  await relay.waitForRequests('/transcribe', 1);
  const toggled = await fixtureLineAfter(0, (line) => line.startsWith('name=') && line.includes(TOGGLED.slice(1)),
    'the toggled dictation in the entry');
  checks.check('the second press pastes the transcript into the other program', toggled.startsWith('name='), true);
  const pastedText = toggled.slice('name='.length);

  // The fix-up shortcut over the pasted text, selected.
  fixture.send('select');
  await until('the entry\'s selection', () => run('xclip', '-o', '-selection', 'primary') === pastedText, 10000);
  run('xdotool', 'key', FIXUP_SHORTCUT);
  const [fixupWindow] = await until('the fix-up window on screen', () => {
    const found = visibleWindowsTitled('Teach velmora a correction');
    return found.length > 0 ? found : null;
  }, 20000);
  checks.check('the fix-up window is mapped', isViewable(fixupWindow), true);
  await program.switchToPage('src/fixup.html');
  const subtitle = await until('the fix-up page to show a capture result', async () => {
    const text = await program.text('#fixup-subtitle');
    return text.startsWith('Capturing') ? null : text;
  }, 20000);
  checks.check('the fix-up page says it matched', subtitle.startsWith('Matched a transcription') || subtitle, true);
  checks.check('the fix-up page shows the dictation that was pasted',
    await program.script("return document.getElementById('fixup-original').value"), pastedText);
  checks.check('the fix-up capture reported no error', program.log.includes('Fixup error'), false);
  // A WebDriver click would wait on the window that it hides.
  await program.script("document.getElementById('fixup-cancel').click()");
  await until('the fix-up window to hide', () => !isViewable(fixupWindow), 10000);
  await program.switchTo(program.mainHandle);

  // CapsLock held past the threshold.
  relay.transcript = HELD;
  fixture.activate();
  const fromHold = fixture.lines.length;
  const pressesBefore = occurrences('CapsLock threshold reached — emitting press');
  run('xdotool', 'keydown', 'Caps_Lock');
  await waitForMore('CapsLock threshold reached — emitting press', pressesBefore);
  await until('the recording held by CapsLock', async () => (await recordingState()) === 'Recording', 10000);
  run('xdotool', 'key', 'a');
  const typed = await fixtureLineAfter(fromHold, (line) => line.startsWith('name='), 'the letter typed during the hold');
  checks.check('a letter typed during the hold reaches the entry, not shifted', typed.slice(-1), 'a');
  checks.check('Caps Lock stays off during the hold', capsLockOn(), false);
  await speak('words while caps lock was held');
  const fromRelease = fixture.lines.length;
  run('xdotool', 'keyup', 'Caps_Lock');
  await relay.waitForRequests('/transcribe', 2);
  const held = await fixtureLineAfter(fromRelease, (line) => line.startsWith('name=') && line.includes(HELD.slice(1)),
    'the held dictation in the entry');
  checks.check('the release pastes the transcript after the typed letter', held.startsWith(typed), true);
  await program.waitForLog('CapsLock transcription:', 20000);  // logged once the paste is done
  // What was said reaches the entry, never the log: only its length does.
  checks.check('the toggle\'s stop logs the length of its text', /Toggle result: \d+ chars/.test(program.log), true);
  checks.check('the CapsLock release logs the length of its text',
    /CapsLock transcription: \d+ chars/.test(program.log), true);
  checks.check('no dictated word reaches the log', ['quillfeather', 'marmalith'].filter((word) => program.log.includes(word)), []);
  checks.check('Caps Lock is off after the hold', capsLockOn(), false);

  // A short tap.
  await until('the recorder to be ready', async () => (await recordingState()) === 'Ready', 20000);
  await program.listenFor('recording-state');
  const ignoredBefore = occurrences('CapsLock released before threshold — ignored');
  const pressesAfterHold = occurrences('CapsLock threshold reached — emitting press');
  const requestsBefore = relay.requestsTo('/transcribe').length;
  run('xdotool', 'key', 'Caps_Lock');
  await waitForMore('CapsLock released before threshold — ignored', ignoredBefore);
  checks.check('a tap emits no press', occurrences('CapsLock threshold reached — emitting press'), pressesAfterHold);
  checks.check('a tap starts no recording', [await recordingState(), await program.received('recording-state')], ['Ready', []]);
  checks.check('a tap sends nothing to the relay', relay.requestsTo('/transcribe').length, requestsBefore);
  checks.check('Caps Lock is off after a tap', capsLockOn(), false);
});
