// The captions window: shows a dictation's text as it arrives, then hides itself.
import { currentWindow, listen } from './bridge.js';
import { isBlank } from './dom.js';

const FADE_MS = 200;
const HIDE_AFTER_FINAL_MS = 500;
const HIDE_AFTER_READY_MS = 120;

const card = document.getElementById('caption-card');
const text = document.getElementById('caption-text');
const ownWindow = currentWindow();
let hideTimer = null;
let fadeTimer = null;

function cancelHide() {
  clearTimeout(hideTimer);
  clearTimeout(fadeTimer);
  hideTimer = null;
  fadeTimer = null;
}

function show(caption, kind) {
  text.textContent = caption;
  card.classList.remove('partial', 'final');
  card.classList.add(kind, 'visible');
  cancelHide();
  ownWindow.show().catch(() => {});
}

function hideAfter(delay) {
  cancelHide();
  hideTimer = setTimeout(() => {
    hideTimer = null;
    card.classList.remove('visible');
    fadeTimer = setTimeout(() => {
      fadeTimer = null;
      ownWindow.hide().catch(() => {});
    }, FADE_MS);
  }, delay);
}

listen('transcription://partial', (partial) => {
  if (partial && typeof partial.text === 'string') show(partial.text, 'partial');
});
listen('transcription://final', (final) => {
  if (typeof final === 'string' && !isBlank(final)) show(final, 'final');
  hideAfter(HIDE_AFTER_FINAL_MS);
});
listen('recording-state', (state) => {
  if (state === 'Ready') hideAfter(HIDE_AFTER_READY_MS);
});
