// @ts-check
// Toasts at the bottom right of the main page. They stack; none replaces another.
import { byId } from './dom.js';

export const TOAST_DURATION_MS = 2500;
const FADE_MS = 220;

/**
 * Shows a toast holding `content`: a plain text or DOM nodes (never markup).
 * @param {string | Node | Array<string | Node>} content
 */
export function showToast(content, duration = TOAST_DURATION_MS) {
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.append(...(Array.isArray(content) ? content : [content]));
  byId('toast-stack').appendChild(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), FADE_MS);
  }, duration);
  return toast;
}
