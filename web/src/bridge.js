// @ts-check
// The page side of the bridge to the native window shell. Pages reach the
// back end only through this module.
//
// Wire protocol (the shell implements the native half):
//   page -> shell: window.webkit.messageHandlers.velmora.postMessage(text), text being
//   one JSON object:
//     {kind:"invoke", id, name, args}        call a command; args is a JSON object
//     {kind:"listen", event}                 deliver this application event to the page
//     {kind:"unlisten", event}               the page has no handler left for it
//     {kind:"drag"}                          move the window with the pressed mouse button
//     {kind:"window", id, op}                op "show" | "hide" | "focus" on the page's own window
//     {kind:"pick-folder", id, title, defaultPath}   native folder chooser
//     {kind:"visible-area", x, y, width, height, radius}   the rounded rectangle of its own
//                                            window the page draws in (CSS pixels); without a
//                                            compositing manager the window is cut to it
//   shell -> page: the shell evaluates `window.__velmora.deliver(<JSON object>)`:
//     {kind:"reply", id, ok:true, value}     answer to the request with that id (a
//     {kind:"reply", id, ok:false, error}    folder pick answers the path or null)
//     {kind:"event", event, payload}         an application event the page listens for
//     {kind:"focus", focused}                the page's own window gained or lost focus
//   Every request that carries an id gets exactly one reply; ids are unique per page.

const pending = new Map();
const listeners = new Map();
const focusHandlers = new Set();
let nextId = 1;

function channel() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.velmora ? handlers.velmora : null;
}

function post(message) {
  const target = channel();
  if (!target) return false;
  target.postMessage(JSON.stringify(message));
  return true;
}

function request(message) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let sent;
    try {
      sent = post({ ...message, id });
    } catch (/** @type {any} */ err) {
      pending.delete(id);
      reject(String(err && err.message ? err.message : err));
      return;
    }
    if (!sent) {
      pending.delete(id);
      reject('The velmora window shell is not available.');
    }
  });
}

function deliver(message) {
  if (!message || typeof message !== 'object') return;
  switch (message.kind) {
    case 'reply': {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (message.ok) waiter.resolve(message.value === undefined ? null : message.value);
      else waiter.reject(typeof message.error === 'string' ? message.error : String(message.error));
      return;
    }
    case 'event': {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) callSafely(handler, message.payload);
      return;
    }
    case 'focus':
      for (const handler of [...focusHandlers]) callSafely(handler, message.focused === true);
      return;
    default:
  }
}

function callSafely(handler, value) {
  try {
    handler(value);
  } catch (err) {
    console.error('[velmora] event handler failed:', err);
  }
}

Object.defineProperty(window, '__velmora', {
  value: Object.freeze({ deliver }),
  writable: false,
  configurable: false,
});

/** Calls a back-end command; resolves with its answer, rejects with its error text. */
export function invoke(name, args = {}) {
  return request({ kind: 'invoke', name, args });
}

/** Calls handler(payload) for every `event`; returns the function that stops it. */
export function listen(event, handler) {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
    post({ kind: 'listen', event });
  }
  const entry = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    if (!handlers.delete(entry) || handlers.size > 0) return;
    listeners.delete(event);
    post({ kind: 'unlisten', event });
  };
}

/** Starts moving the page's window with the mouse button that is down. */
export function startDragging() {
  post({ kind: 'drag' });
}

/** The page's own window. */
export function currentWindow() {
  return {
    show: () => request({ kind: 'window', op: 'show' }),
    hide: () => request({ kind: 'window', op: 'hide' }),
    focus: () => request({ kind: 'window', op: 'focus' }),
    /** Where in the window the page draws: {x, y, width, height, radius} in CSS pixels. */
    setVisibleArea: ({ x, y, width, height, radius = 0 }) => {
      post({ kind: 'visible-area', x, y, width, height, radius });
    },
    /** handler(focused: boolean) on each focus change; returns the function that stops it. */
    onFocusChanged(handler) {
      const entry = (focused) => handler(focused);
      focusHandlers.add(entry);
      return () => focusHandlers.delete(entry);
    },
  };
}

/**
 * Tells the shell once that the page has been painted for the first time: a
 * timer set in the next frame's callback runs once that frame has been drawn.
 */
export function reportFirstPaint() {
  requestAnimationFrame(() => setTimeout(() => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.velmoraPainted) handlers.velmoraPainted.postMessage('');
  }, 0));
}

/** Opens the native folder chooser; resolves with the chosen path, or null when cancelled. */
export function pickFolder({ title = '', defaultPath = '' } = {}) {
  return request({ kind: 'pick-folder', title, defaultPath });
}
