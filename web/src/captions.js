// @ts-check
// The captions window: shows a dictation's text as it arrives, then hides itself.
import { currentWindow, listen } from './bridge.js';
import { isBlank } from './dom.js';

const FADE_MS = 200;
const HIDE_AFTER_FINAL_MS = 500;
const HIDE_AFTER_READY_MS = 120;

const card = /** @type {HTMLElement} */ (document.getElementById('caption-card'));
const text = /** @type {HTMLElement} */ (document.getElementById('caption-text'));
const ownWindow = currentWindow();
/** @type {ReturnType<typeof setTimeout> | undefined} */
let hideTimer;
/** @type {ReturnType<typeof setTimeout> | undefined} */
let fadeTimer;

function cancelHide() {
  clearTimeout(hideTimer);
  clearTimeout(fadeTimer);
  hideTimer = undefined;
  fadeTimer = undefined;
}

// The card's place in the window at rest (its layout box: the slide-in
// transform aside), so that a desktop without compositing shows the card alone.
function cardArea() {
  return {
    x: card.offsetLeft,
    y: card.offsetTop,
    width: card.offsetWidth,
    height: card.offsetHeight,
    radius: parseFloat(getComputedStyle(card).borderTopLeftRadius) || 0,
  };
}

/**
 * @param {string} caption
 * @param {'partial' | 'final'} kind
 */
function show(caption, kind) {
  text.textContent = caption;
  card.classList.remove('partial', 'final');
  card.classList.add(kind, 'visible');
  cancelHide();
  ownWindow.setVisibleArea(cardArea());
  ownWindow.show().catch(() => {});
}

/** @param {number} delay */
function hideAfter(delay) {
  cancelHide();
  hideTimer = setTimeout(() => {
    hideTimer = undefined;
    card.classList.remove('visible');
    fadeTimer = setTimeout(() => {
      fadeTimer = undefined;
      ownWindow.hide().catch(() => {});
    }, FADE_MS);
  }, delay);
}

// A window shown for the first time lays its page out at its real size only
// then: the card's place is told again once it is known.
window.addEventListener('resize', () => {
  if (card.classList.contains('visible')) ownWindow.setVisibleArea(cardArea());
});
listen('transcription://partial', (/** @type {{ text?: unknown } | null} */ partial) => {
  if (partial && typeof partial.text === 'string') show(partial.text, 'partial');
});
listen('transcription://final', (final) => {
  if (typeof final === 'string' && !isBlank(final)) show(final, 'final');
  hideAfter(HIDE_AFTER_FINAL_MS);
});
listen('recording-state', (state) => {
  if (state === 'Ready') hideAfter(HIDE_AFTER_READY_MS);
});
