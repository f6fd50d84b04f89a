// @ts-check
// Shortcut strings: the stored form ("CmdOrCtrl+Shift+KeyK", "CapsLock"),
// how it is shown, and how a key press becomes one.

const SYMBOLS = [
  ['Meta', 'Cmd'],
  ['Control', 'Ctrl'],
  ['Backquote', '`'],
  ['Minus', '-'],
  ['Equal', '='],
  ['BracketLeft', '['],
  ['BracketRight', ']'],
  ['Backslash', '\\'],
  ['Semicolon', ';'],
  ['Quote', "'"],
  ['Comma', ','],
  ['Period', '.'],
  ['Slash', '/'],
];

/** @param {string} [platform] */
export function isApplePlatform(platform) {
  return /Mac|iPhone|iPad|iPod/.test(platform || '');
}

/**
 * The form a stored shortcut is shown in.
 * @param {string | null | undefined} shortcut
 */
export function displayShortcut(shortcut, platform = navigator.platform) {
  const value = String(shortcut ?? '');
  if (value === 'CapsLock') return 'Caps Lock';
  let shown = value.replace('CmdOrCtrl', isApplePlatform(platform) ? 'Cmd' : 'Ctrl');
  shown = shown.replace(/Key|Digit|Arrow/g, '');
  // Backquote and Backslash go before Quote and Slash, which they contain.
  for (const [word, symbol] of SYMBOLS) shown = shown.split(word).join(symbol);
  return shown;
}

const NAMED_KEYS = new Set([
  'Space', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Insert', 'Home', 'End',
  'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Backquote',
  'Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote',
  'Comma', 'Period', 'Slash',
]);

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

/** @param {string} code */
function acceptedCode(code) {
  return /^(Key|Digit|Numpad)/.test(code) || NAMED_KEYS.has(code);
}

/**
 * The stored form of the combination a key press gives, or null when the key
 * cannot be a shortcut.
 * @param {Pick<KeyboardEvent, 'code' | 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>} press
 */
export function comboFromKeyPress(press) {
  const code = String(press.code || '');
  if (code === 'CapsLock') return 'CapsLock';
  if (!acceptedCode(code)) return null;
  if (MODIFIER_KEYS.has(press.key)) return null;
  const parts = [];
  if (press.ctrlKey || press.metaKey) parts.push('CmdOrCtrl');
  if (press.shiftKey) parts.push('Shift');
  if (press.altKey) parts.push('Alt');
  parts.push(code);
  return parts.join('+');
}
