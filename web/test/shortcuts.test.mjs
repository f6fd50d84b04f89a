import { test } from 'node:test';
import assert from 'node:assert/strict';
import { comboFromKeyPress, displayShortcut } from '../src/shortcuts.js';

test('stored shortcuts are shown in their display form', () => {
  const cases = [
    ['CapsLock', 'Linux x86_64', 'Caps Lock'],
    ['CmdOrCtrl+Shift+Space', 'Linux x86_64', 'Ctrl+Shift+Space'],
    ['CmdOrCtrl+Shift+Semicolon', 'Win32', 'Ctrl+Shift+;'],
    ['CmdOrCtrl+Alt+KeyD', 'Win32', 'Ctrl+Alt+D'],
    ['CmdOrCtrl+Shift+Space', 'MacIntel', 'Cmd+Shift+Space'],
    ['CmdOrCtrl+Digit3', 'iPad', 'Cmd+3'],
    ['Alt+ArrowUp', 'Win32', 'Alt+Up'],
    ['Control+Meta+KeyQ', 'Win32', 'Ctrl+Cmd+Q'],
    ['CmdOrCtrl+Backquote', 'Win32', 'Ctrl+`'],
    ['Shift+Backslash', 'Win32', 'Shift+\\'],
    ['Alt+Quote', 'Win32', "Alt+'"],
    ['Alt+Slash', 'Win32', 'Alt+/'],
    ['CmdOrCtrl+Minus+Equal', 'Win32', 'Ctrl+-+='],
    ['BracketLeft', 'Win32', '['],
    ['Shift+BracketRight', 'Win32', 'Shift+]'],
    ['Comma', 'Win32', ','],
    ['Alt+Period', 'Win32', 'Alt+.'],
    ['Shift+CapsLock', 'Win32', 'Shift+CapsLock'],
    ['Numpad7', 'Win32', 'Numpad7'],
    ['', 'Win32', ''],
  ];
  for (const [stored, platform, shown] of cases) {
    assert.equal(displayShortcut(stored, platform), shown, `${stored} on ${platform}`);
  }
});

test('a key press gives the stored form of its combination, or nothing', () => {
  const press = (code, key, mods = '') => ({
    code, key, ctrlKey: mods.includes('c'), metaKey: mods.includes('m'),
    shiftKey: mods.includes('s'), altKey: mods.includes('a'),
  });
  const cases = [
    [press('KeyK', 'K', 'cs'), 'CmdOrCtrl+Shift+KeyK'],
    [press('Digit3', '3', 'ac'), 'CmdOrCtrl+Alt+Digit3'],
    [press('Digit3', '3', 'mas'), 'CmdOrCtrl+Shift+Alt+Digit3'],
    [press('KeyA', 'a'), 'KeyA'],
    [press('CapsLock', 'CapsLock', 'cs'), 'CapsLock'],
    [press('Numpad5', '5', 'c'), 'CmdOrCtrl+Numpad5'],
    [press('Space', ' ', 'cs'), 'CmdOrCtrl+Shift+Space'],
    [press('Semicolon', ';', 'cs'), 'CmdOrCtrl+Shift+Semicolon'],
    [press('ArrowLeft', 'ArrowLeft', 'a'), 'Alt+ArrowLeft'],
    [press('Escape', 'Escape', 'c'), 'CmdOrCtrl+Escape'],
    [press('ShiftLeft', 'Shift', 's'), null],
    [press('ControlRight', 'Control', 'c'), null],
    [press('AltLeft', 'Alt', 'a'), null],
    [press('MetaLeft', 'Meta', 'm'), null],
    [press('F5', 'F5', 's'), null],
    [press('F12', 'F12'), null],
    [press('AudioVolumeUp', 'AudioVolumeUp'), null],
    [press('IntlBackslash', '<'), null],
    [press('', 'Unidentified'), null],
  ];
  for (const [keyPress, combo] of cases) {
    assert.equal(comboFromKeyPress(keyPress), combo, JSON.stringify(keyPress));
  }
});
