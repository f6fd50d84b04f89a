// Toasts at the bottom right of the main page. They stack; none replaces another.
import { byId } from './dom.js';

export const TOAST_DURATION_MS = 2500;
const FADE_MS = 220;

/** Shows a toast whose body is `markup`; every outside text in it must be escaped. */
export function showToast(markup, duration = TOAST_DURATION_MS) {
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.innerHTML = markup;
  byId('toast-stack').appendChild(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), FADE_MS);
  }, duration);
  return toast;
}
