// @ts-check
// Toasts at the bottom right of the main page. They stack; none replaces another.
import { byId, isBlank } from './dom.js';

export const TOAST_DURATION_MS = 2500;
// Long enough to reach the button of a toast that offers one.
export const ACTION_TOAST_DURATION_MS = 10000;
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
  const timer = setTimeout(() => dismissToast(toast), duration);
  toast.addEventListener('toast-dismissed', () => clearTimeout(timer), { once: true });
  return toast;
}

/**
 * Fades `toast` out and removes it; once only.
 * @param {HTMLElement} toast
 */
function dismissToast(toast) {
  if (toast.dataset.dismissed) return;
  toast.dataset.dismissed = 'true';
  toast.dispatchEvent(new Event('toast-dismissed'));
  toast.classList.remove('visible');
  setTimeout(() => toast.remove(), FADE_MS);
}

/**
 * @typedef {{ label: string, command: string, args: Record<string, unknown> }} ToastAction
 * @typedef {{ text: string, action: ToastAction | null }} ToastMessage
 */

/**
 * What a "toast" event carries: a plain text, or an object with its `text`
 * and one `action` (the button's `label`, the `command` it calls and that
 * command's `args`). Null when there is nothing to show.
 * @param {unknown} payload
 * @returns {ToastMessage | null}
 */
export function readToast(payload) {
  if (typeof payload === 'string') return isBlank(payload) ? null : { text: payload, action: null };
  if (!payload || typeof payload !== 'object') return null;
  const { text, action } = /** @type {{ text?: unknown, action?: unknown }} */ (payload);
  if (typeof text !== 'string' || isBlank(text)) return null;
  if (!action || typeof action !== 'object') return { text, action: null };
  const { label, command, args } = /** @type {{ label?: unknown, command?: unknown, args?: unknown }} */ (action);
  if (typeof label !== 'string' || isBlank(label) || typeof command !== 'string' || isBlank(command)) {
    return { text, action: null };
  }
  const given = args && typeof args === 'object' && !Array.isArray(args) ? args : {};
  return { text, action: { label, command, args: /** @type {Record<string, unknown>} */ (given) } };
}

/**
 * Shows `message`; its action, if any, is a button that leaves with the
 * toast once pressed and hands the action to `run`, once.
 * @param {ToastMessage} message
 * @param {(action: ToastAction) => void} run
 */
export function showMessageToast(message, run) {
  if (!message.action) return showToast(message.text);
  const { action } = message;
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'toast-action';
  button.textContent = action.label;
  const toast = showToast([document.createTextNode(message.text), button], ACTION_TOAST_DURATION_MS);
  button.addEventListener('click', () => {
    if (button.disabled) return;
    button.disabled = true;
    dismissToast(toast);
    run(action);
  });
  return toast;
}
