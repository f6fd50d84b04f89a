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

/**
 * What the shell delivers (see above).
 * @typedef {{ kind: 'reply', id: number, ok: boolean, value?: unknown, error?: unknown }
 *   | { kind: 'event', event: string, payload: unknown }
 *   | { kind: 'focus', focused: unknown }} ShellMessage
 */

/** @type {Map<number, { resolve: (value: unknown) => void, reject: (error: string) => void }>} */
const pending = new Map();
/** @type {Map<string, Set<(payload: unknown) => void>>} */
const listeners = new Map();
/** @type {Set<(focused: boolean) => void>} */
const focusHandlers = new Set();
let nextId = 1;

function channel() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers && handlers.velmora ? handlers.velmora : null;
}

/** @param {Record<string, unknown>} message */
function post(message) {
  const target = channel();
  if (!target) return false;
  target.postMessage(JSON.stringify(message));
  return true;
}

/**
 * @param {Record<string, unknown>} message
 * @returns {Promise<unknown>}
 */
function request(message) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    let sent;
    try {
      sent = post({ ...message, id });
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err.message : String(err));
      return;
    }
    if (!sent) {
      pending.delete(id);
      reject('The velmora window shell is not available.');
    }
  });
}

/** @param {unknown} delivered */
function deliver(delivered) {
  if (!delivered || typeof delivered !== 'object') return;
  const message = /** @type {ShellMessage} */ (delivered);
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

/**
 * @template T
 * @param {(value: T) => void} handler
 * @param {T} value
 */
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

/**
 * Calls a back-end command; resolves with its answer, rejects with its error text.
 * @template {CommandName} Name
 * @param {Name} name
 * @param {InvokeArgs<Name>} args
 * @returns {Promise<CommandAnswer<Name>>}
 */
export function invoke(name, ...args) {
  return /** @type {Promise<CommandAnswer<Name>>} */ (request({ kind: 'invoke', name, args: args[0] ?? {} }));
}

/**
 * Calls handler(payload) for every `event`; returns the function that stops it.
 * The payload is taken as the handler's parameter says: events are not typed.
 * @template [Payload=unknown]
 * @param {string} event
 * @param {(payload: Payload) => void} handler
 * @returns {() => void}
 */
export function listen(event, handler) {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
    post({ kind: 'listen', event });
  }
  /** @param {unknown} payload */
  const entry = (payload) => handler(/** @type {Payload} */ (payload));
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
    /**
     * Where in the window the page draws, in CSS pixels.
     * @param {{ x: number, y: number, width: number, height: number, radius?: number }} area
     */
    setVisibleArea: ({ x, y, width, height, radius = 0 }) => {
      post({ kind: 'visible-area', x, y, width, height, radius });
    },
    /**
     * handler(focused) on each focus change; returns the function that stops it.
     * @param {(focused: boolean) => void} handler
     */
    onFocusChanged(handler) {
      /** @param {boolean} focused */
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

/**
 * Opens the native folder chooser; resolves with the chosen path, or null when cancelled.
 * @returns {Promise<unknown>}
 */
export function pickFolder({ title = '', defaultPath = '' } = {}) {
  return request({ kind: 'pick-folder', title, defaultPath });
}
