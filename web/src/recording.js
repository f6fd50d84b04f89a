// @ts-check
// The Recording section: microphone, the three shortcut editors, the cloud
// language and mode, and the engine controls kept hidden in this build.
import { invoke, listen, pickFolder } from './bridge.js';
import { byId, isBlank } from './dom.js';
import { comboFromKeyPress, displayShortcut } from './shortcuts.js';
import {
  SHORTCUTS_MUST_DIFFER, afterSave, page, saveSettings, setShortcutNote, shortcutsCollide,
} from './settings-record.js';

/** @typedef {'toggle' | 'ptt' | 'fixup'} ActionName */
/**
 * @type {Record<ActionName, { key: 'toggleHotkey' | 'pushToTalkHotkey' | 'fixupHotkey', label: string,
 *   button: string, name: string }>}
 */
const ACTIONS = {
  toggle: { key: 'toggleHotkey', label: 'toggle-hotkey-text', button: 'toggle-hotkey-set', name: 'toggle' },
  ptt: { key: 'pushToTalkHotkey', label: 'ptt-hotkey-text', button: 'ptt-hotkey-set', name: 'push-to-talk' },
  fixup: { key: 'fixupHotkey', label: 'fixup-hotkey-text', button: 'fixup-hotkey-set', name: 'fix-up' },
};
const DEFAULT_NOTE = 'Click a shortcut button, then press the new key combo.';
const MODELS = ['cloud-indic-v1', 'moonshine-base-en'];
const OFFLINE_MODEL = 'moonshine-base-en';

/** @type {ActionName | null} */
let captureMode = null;
let captureSaving = false;
let downloading = false;

/**
 * @param {string} value
 * @param {string} text
 */
function option(value, text) {
  const element = document.createElement('option');
  element.value = value;
  element.textContent = text;
  return element;
}

/**
 * Selects `value`, keeping a stored value the choices lack so a save never drops it.
 * @param {HTMLSelectElement} select
 * @param {string} value
 * @param {(value: string) => string} textForUnknown
 */
function selectKeeping(select, value, textForUnknown) {
  if (![...select.options].some((o) => o.value === value)) {
    select.prepend(option(value, textForUnknown(value)));
  }
  select.value = value;
}

// ---- microphone ---------------------------------------------------------------

export async function fillMicrophones() {
  const microphones = await invoke('list_microphones');
  const select = byId('mic-select');
  select.replaceChildren();
  for (const mic of Array.isArray(microphones) ? microphones : []) {
    const name = String(mic.name);
    select.append(option(name, mic.is_default ? `${name} (default)` : name));
  }
  // "default" (the system's device) and a device that is not plugged in are
  // both valid stored values; they stay as they are until the user picks one.
  const stored = String(page.settings.microphone ?? 'default');
  selectKeeping(select, stored, (value) =>
    value === 'default' ? 'System default' : `${value} (not connected)`);
}

// ---- cloud language and mode ------------------------------------------------

export function fillCloudPickers() {
  const settings = page.settings;
  selectKeeping(byId('cloud-language'), String(settings.cloudLanguage ?? 'unknown'), (v) => v);
  selectKeeping(byId('cloud-mode'), String(settings.cloudMode ?? 'transcribe'), (v) => v);
}

// ---- shortcuts ----------------------------------------------------------------

export function renderShortcutLabels() {
  for (const action of Object.values(ACTIONS)) {
    byId(action.label).textContent = displayShortcut(page.settings[action.key]);
  }
}

export function renderShortcutConflictNote() {
  setShortcutNote(shortcutsCollide(page.settings) ? SHORTCUTS_MUST_DIFFER : '');
}

/** @param {ActionName | null} activeAction */
function setButtonLabels(activeAction) {
  for (const [name, action] of Object.entries(ACTIONS)) {
    byId(action.button).textContent = name === activeAction ? 'Press keys...' : 'Set shortcut';
  }
}

export function captureRunning() {
  return captureMode !== null;
}

/** Ends a running capture and tells the back end its shortcuts count again. */
export async function endCapture(note = DEFAULT_NOTE) {
  captureMode = null;
  captureSaving = false;
  const call = invoke('set_hotkey_capture_active', { active: false });
  setButtonLabels(null);
  setShortcutNote(note);
  try {
    await call;
  } catch (err) {
    console.error('Failed to disable capture mode:', err);
  }
}

/** @param {ActionName} actionName */
async function startCapture(actionName) {
  if (captureMode !== null) {
    await endCapture();
    return;
  }
  captureMode = actionName;
  try {
    await invoke('set_hotkey_capture_active', { active: true });
  } catch (err) {
    console.error('Failed to start hotkey capture:', err);
    if (captureMode === actionName) captureMode = null;
    setShortcutNote('Unable to enter shortcut capture mode.');
    return;
  }
  if (captureMode !== actionName) return; // ended while the back end answered
  setShortcutNote(`Recording ${ACTIONS[actionName].name} hotkey. Press the new combo or Esc to cancel.`);
  setButtonLabels(actionName);
}

/** @param {KeyboardEvent} event */
async function onCaptureKey(event) {
  if (captureMode === null) return;
  event.preventDefault();
  event.stopPropagation();
  if (event.repeat || captureSaving) return;
  if (event.key === 'Escape') {
    await endCapture();
    return;
  }
  const combo = comboFromKeyPress(event);
  if (combo === null) return;
  const action = ACTIONS[captureMode];
  const usedElsewhere = Object.values(ACTIONS)
    .some((other) => other !== action && page.settings[other.key] === combo);
  if (usedElsewhere) {
    setShortcutNote('That shortcut is already used by another action.');
    return;
  }
  page.settings[action.key] = combo;
  renderShortcutLabels();
  captureSaving = true;
  try {
    await saveSettings();
    await endCapture('Shortcut saved.');
  } catch (err) {
    console.error('Failed to save hotkey:', err);
    await endCapture('Save failed. Try again.');
  }
}

// ---- hidden engine controls --------------------------------------------------

async function refreshDownloadState() {
  const downloaded = await invoke('check_model_downloaded', { modelSize: byId('model-select').value });
  if (downloading) return;
  const button = byId('download-btn');
  button.textContent = downloaded === true ? '✓' : 'Download';
  button.disabled = downloaded === true;
}

async function refreshDownloadStateLogged() {
  try {
    await refreshDownloadState();
  } catch (err) {
    console.error('check_model_downloaded failed:', err);
  }
}

export async function renderModelDir() {
  const field = byId('model-dir');
  const modelDir = page.settings.modelDir ?? '';
  if (!isBlank(modelDir)) {
    field.value = modelDir;
    field.classList.remove('is-default');
  } else {
    try {
      field.value = String(await invoke('resolved_model_dir'));
      field.classList.add('is-default');
    } catch (err) {
      console.error('resolved_model_dir failed:', err);
      field.value = '';
      field.classList.remove('is-default');
    }
  }
  byId('reset-model-dir').disabled = isBlank(page.settings.modelDir ?? '');
}

/** Fills the engine controls; rejects when the download state cannot be read. */
export async function fillEngineControls() {
  if (!MODELS.includes(String(page.settings.whisperModel))) page.settings.whisperModel = OFFLINE_MODEL;
  byId('model-select').value = /** @type {string} */ (page.settings.whisperModel);
  await refreshDownloadState();
  await renderModelDir();
}

/**
 * @param {string} text
 * @param {number} percent
 * @param {boolean} indeterminate
 */
function setProgress(text, percent, indeterminate) {
  byId('progress-text').textContent = text;
  const fill = byId('progress-fill');
  fill.style.width = `${percent}%`;
  fill.classList.toggle('indeterminate', indeterminate);
}

/** @param {{ downloaded?: number, total?: number, percent?: number } | null} progress */
function onDownloadProgress(progress) {
  if (!downloading || !progress) return;
  /** @param {number | undefined} bytes */
  const mb = (bytes) => Math.round(Number(bytes || 0) / 1048576);
  if (Number(progress.total) > 0) {
    const percent = Math.round(Math.min(100, Math.max(0, Number(progress.percent) || 0)));
    setProgress(`${percent}% (${mb(progress.downloaded)} / ${mb(progress.total)} MB)`, percent, false);
  } else {
    setProgress(`Downloading... (${mb(progress.downloaded)} MB)`, 100, true);
  }
}

async function downloadModel() {
  const picker = byId('model-select');
  const button = byId('download-btn');
  downloading = true;
  picker.disabled = true;
  button.disabled = true;
  button.textContent = 'Downloading...';
  setProgress('Preparing download...', 0, false);
  byId('download-progress').classList.remove('hidden');
  try {
    await invoke('download_model', { modelSize: picker.value });
    setProgress('Download complete', 100, false);
    button.textContent = '✓';
  } catch (err) {
    console.error('Download failed:', err);
    setProgress('Download failed', 0, false);
    button.textContent = 'Retry';
    button.disabled = false;
  }
  downloading = false;
  picker.disabled = false;
  await refreshDownloadStateLogged();
  setTimeout(() => {
    byId('download-progress').classList.add('hidden');
    byId('progress-fill').classList.remove('indeterminate');
  }, 600);
}

async function chooseModelDir() {
  try {
    const start = (page.settings.modelDir ?? '').trim() || byId('model-dir').value;
    const chosen = await pickFolder({ title: 'Pick a folder for Whisper models', defaultPath: start });
    if (typeof chosen !== 'string' || isBlank(chosen)) return;
    page.settings.modelDir = chosen;
    const field = byId('model-dir');
    field.value = chosen;
    field.classList.remove('is-default');
    await saveSettings();
  } catch (err) {
    console.error('Failed to pick model directory:', err);
  }
}

async function resetModelDir() {
  try {
    page.settings.modelDir = '';
    await saveSettings();
  } catch (err) {
    console.error('Failed to reset model directory:', err);
  }
}

// ---- wiring -------------------------------------------------------------------

async function saveLogged() {
  try {
    await saveSettings();
  } catch (err) {
    console.error('Failed to save settings:', err);
  }
}

export function initRecording() {
  for (const id of ['mic-select', 'cloud-language', 'cloud-mode']) {
    byId(id).addEventListener('change', saveLogged);
  }
  for (const name of /** @type {ActionName[]} */ (Object.keys(ACTIONS))) {
    byId(ACTIONS[name].button).addEventListener('click', () => startCapture(name));
  }
  document.addEventListener('keydown', onCaptureKey, true);
  window.addEventListener('blur', () => {
    if (captureMode !== null) endCapture();
  });
  byId('model-select').addEventListener('change', async () => {
    await refreshDownloadStateLogged();
    await saveLogged();
  });
  byId('download-btn').addEventListener('click', downloadModel);
  byId('select-model-dir').addEventListener('click', chooseModelDir);
  byId('reset-model-dir').addEventListener('click', resetModelDir);
  listen('download-progress', onDownloadProgress);
  afterSave(async () => {
    renderShortcutLabels();
    await renderModelDir();
  });
}
