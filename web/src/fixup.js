// @ts-check
// The fix-up window: shows the dictation the user's selection came from and
// stores the corrected text as learned corrections.
import { currentWindow, invoke, listen } from './bridge.js';
import { byId, isBlank, loadWebFonts } from './dom.js';

const HIDE_AFTER_SAVE_MS = 600;
const SELECTION_PREVIEW_CHARS = 60;

const subtitle = byId('fixup-subtitle');
const main = byId('fixup-main');
const original = byId('fixup-original');
const corrected = byId('fixup-corrected');
const status = byId('fixup-status');
const saveButton = byId('fixup-save');
const ownWindow = currentWindow();

/** @type {Extract<FixupResult, { kind: 'match' }> | null} */
let current = null; // the "match" result being edited
let currentJson = '';
let currentSaved = false;

/** @param {string} selection */
function preview(selection) {
  const chars = [...String(selection ?? '')];
  const head = chars.slice(0, SELECTION_PREVIEW_CHARS).join('');
  return chars.length > SELECTION_PREVIEW_CHARS ? `${head}…` : head;
}

/** @param {FixupResult} result */
function showResult(result) {
  if (!result || typeof result !== 'object') return;
  const json = JSON.stringify(result);
  // The same result arrives by the event and by the take on focus: showing it
  // again would throw away what the user has typed so far.
  if (current && !currentSaved && json === currentJson) return;
  current = null;
  currentJson = '';
  currentSaved = false;
  saveButton.disabled = true;
  status.textContent = '';
  if (result.kind === 'match' && result.transcription) {
    const { transcription } = result;
    current = result;
    currentJson = json;
    main.classList.remove('hidden');
    const app = transcription.app_bundle_id ?? 'unknown app';
    subtitle.textContent = `Matched a transcription from ${app}. Edit the right side and save.`;
    original.value = String(transcription.cleaned_text ?? '');
    corrected.value = String(transcription.cleaned_text ?? '');
    corrected.focus();
    corrected.select();
    saveButton.disabled = false;
  } else if (result.kind === 'no-match') {
    main.classList.add('hidden');
    subtitle.textContent =
      `No transcription within the last 30 minutes matched "${preview(result.selection)}".`;
  } else if (result.kind === 'no-selection') {
    main.classList.add('hidden');
    subtitle.textContent = 'Select the pasted text in your app first, then press the fix-up shortcut again.';
  }
}

async function takePending() {
  try {
    const result = await invoke('take_pending_fixup');
    if (result !== null) showResult(result);
  } catch (err) {
    console.error('take_pending_fixup failed:', err);
  }
}

function onEdit() {
  if (!current) {
    saveButton.disabled = true;
    return;
  }
  const text = corrected.value;
  saveButton.disabled = isBlank(text) || text === current.transcription.cleaned_text;
}

async function save() {
  if (!current) return;
  const { transcription } = current;
  saveButton.disabled = true;
  status.textContent = 'Saving…';
  try {
    const count = await invoke('save_correction', {
      transcriptionId: transcription.id,
      finalText: corrected.value,
      cleanedText: transcription.cleaned_text,
      appBundleId: transcription.app_bundle_id ?? null,
    });
    currentSaved = true;
    status.textContent = `Saved. Recorded ${count} correction${count === 1 ? '' : 's'}.`;
    setTimeout(() => ownWindow.hide().catch(() => {}), HIDE_AFTER_SAVE_MS);
  } catch (err) {
    console.error('save_correction failed:', err);
    status.textContent = `Failed: ${err}`;
    saveButton.disabled = false;
  }
}

function hide() {
  ownWindow.hide().catch((err) => console.error('hide failed:', err));
}

loadWebFonts();
corrected.addEventListener('input', onEdit);
saveButton.addEventListener('click', save);
byId('fixup-cancel').addEventListener('click', hide);
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  event.preventDefault();
  hide();
});
listen('fixup://event', showResult);
ownWindow.onFocusChanged((focused) => {
  if (focused) takePending();
});
corrected.focus();
takePending();
