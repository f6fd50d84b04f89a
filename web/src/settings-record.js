// @ts-check
// The main page's copy of the settings record and the one routine that stores it.
import { invoke } from './bridge.js';
import { byId, isBlank } from './dom.js';

export const SHORTCUTS_MUST_DIFFER = 'Hotkeys must be different. Update one of them before saving.';

/**
 * The record as get_settings answered it, edited in place by the sections;
 * empty before that, so a control used early reads no value rather than
 * failing, and `loaded` refuses the save.
 * @type {{ settings: Partial<Settings>, loaded: boolean }}
 */
export const page = {
  settings: {},
  // Set once every control has been filled from the record: until then a save
  // would write the blank controls over the stored values.
  loaded: false,
};

/** @type {Array<() => unknown>} */
const afterSaveHooks = [];

/**
 * Runs `hook` after every successful save.
 * @param {() => unknown} hook
 */
export function afterSave(hook) {
  afterSaveHooks.push(hook);
}

/**
 * Shows a text in the shortcut note, hiding the note when the text is blank.
 * @param {string} text
 */
export function setShortcutNote(text) {
  const note = byId('hotkey-capture-status');
  note.textContent = text;
  note.classList.toggle('hidden', isBlank(text));
}

/** @param {Partial<Settings>} settings */
export function shortcutsCollide(settings) {
  const { toggleHotkey: a, pushToTalkHotkey: b, fixupHotkey: c } = settings;
  return a === b || a === c || b === c;
}

/** @param {string} id */
function checked(id) {
  return /** @type {HTMLInputElement} */ (byId(id)).checked;
}

/**
 * Copies the controls into the record and stores it whole. Rejects with the
 * error text; the caller logs it and decides whether to revert its control.
 */
export async function saveSettings() {
  if (!page.settings || !page.loaded) throw 'The settings have not been loaded.';
  // Loaded: filled from get_settings's whole record.
  const settings = /** @type {Settings} */ (page.settings);
  settings.microphone = byId('mic-select').value;
  settings.whisperModel = byId('model-select').value;
  settings.saveTranscriptions = checked('save-transcriptions');
  settings.keepAudioClips = checked('keep-audio-clips');
  settings.loginStartup = checked('login-startup');
  settings.startHiddenOnLogin = checked('start-hidden-on-login');
  settings.prewarmMicrophone = checked('prewarm-microphone');
  settings.formAwareDictation = checked('form-aware-dictation');
  settings.cloudLanguage = byId('cloud-language').value;
  settings.cloudMode = byId('cloud-mode').value;
  // Every save turns both off; the page offers neither. Not stray code: keep them.
  settings.streamingCaptions = false;
  settings.vadSilenceMs = 0;
  if (shortcutsCollide(settings)) {
    setShortcutNote(SHORTCUTS_MUST_DIFFER);
    throw SHORTCUTS_MUST_DIFFER;
  }
  await invoke('save_settings', { settings });
  for (const hook of afterSaveHooks) await hook();
}
