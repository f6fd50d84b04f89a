// The page tests in WebKitGTK, the engine the program shows its pages in:
// WebKitGTK's own small browser started by WebKitWebDriver, on the display of
// scripts/with-x11. The pages get the same fake shell as in Chromium, put in
// by the test server ahead of their own scripts; its answers come back from
// Node over HTTP. `page` offers the part of playwright's Page that the tests
// run here use, over WebDriver; what it lacks throws saying so.
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { Program } from '../../tests/e2e/lib/program.mjs';
import { answerFor, installFakeShell, startServer } from './harness.mjs';

function miniBrowser() {
  const found = spawnSync('pkg-config', ['--variable=libdir', 'webkit2gtk-4.1'], { encoding: 'utf8' });
  if (found.status !== 0) throw new Error('pkg-config finds no webkit2gtk-4.1');
  return path.join(found.stdout.trim(), 'webkit2gtk-4.1', 'MiniBrowser');
}

// Runs in the page before its scripts: keeps what playwright would have
// reported as events (console lines, uncaught errors, dialogs) until the
// harness takes it, and answers dialogs from the test's list (else accepts).
function installPageRecorder() {
  const kept = { console: [], pageErrors: [], dialogs: [], dialogAnswers: [] };
  const text = (value) => (typeof value === 'string' ? value : String(value));
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      kept.console.push(args.map(text).join(' '));
      original(...args);
    };
  }
  window.addEventListener('error', (event) => kept.pageErrors.push(text(event.error ?? event.message)));
  window.addEventListener('unhandledrejection', (event) => kept.pageErrors.push(text(event.reason)));
  const dialog = (message) => {
    kept.dialogs.push(text(message));
    return kept.dialogAnswers.length ? kept.dialogAnswers.shift() : true;
  };
  window.alert = (message) => { dialog(message); };
  window.confirm = (message) => dialog(message);
  window.__recorder = {
    /** Adds the dialog answers given since the last call; hands over what was kept. */
    exchange(dialogAnswers) {
      kept.dialogAnswers.push(...dialogAnswers);
      const taken = { console: kept.console, pageErrors: kept.pageErrors, dialogs: kept.dialogs };
      kept.console = [];
      kept.pageErrors = [];
      kept.dialogs = [];
      return taken;
    },
  };
}

// The fake shell asks Node for each answer through the test server.
function installAnswerChannel() {
  window.__fakeShellAnswer = (name, isCommand) => fetch('/__fake-shell/answer', {
    method: 'POST',
    body: JSON.stringify({ name, isCommand }),
  }).then((response) => response.json());
}

const HEAD_SCRIPT = [installPageRecorder, installFakeShell, installAnswerChannel].map((f) => `(${f})();`).join('');

// WebDriver's key values for playwright's key names; a letter or digit key
// (KeyA, Digit3) and a printable character stand for themselves.
const KEYS = {
  Control: '\uE009', Shift: '\uE008', Alt: '\uE00A', Meta: '\uE03D',
  Escape: '\uE00C', Enter: '\uE007', Tab: '\uE004', Backspace: '\uE003', Delete: '\uE017', Space: '\uE00D',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015', Home: '\uE011', End: '\uE010',
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
  Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/',
  ...Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`F${i + 1}`, String.fromCharCode(0xE031 + i)])),
};

function keyValue(name) {
  if (Object.hasOwn(KEYS, name)) return KEYS[name];
  const letterOrDigit = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(name);
  if (letterOrDigit) return (letterOrDigit[1] ?? letterOrDigit[2]).toLowerCase();
  if ([...name].length === 1) return name;
  throw new Error(`WebDriver has no key ${name}`);
}

/** A browser's WebDriver session (a Program), with playwright's Page methods the tests use. */
class WebDriverPage {
  constructor(browser, env) {
    this.browser = browser;
    this.env = env;
    this.chrome = null;
    this.keyboard = { press: (keys) => this.press(keys) };
  }

  call(method, route, body) {
    return this.browser.call(method, route, body);
  }

  in(route) {
    return `${this.browser.session}${route}`;
  }

  get clock() {
    throw new Error('the WebKitGTK run has no page clock');
  }

  /** Runs `fn(arg)` in the page, as page.evaluate does, and takes what the page kept meanwhile. */
  async evaluate(fn, arg) {
    const source = typeof fn === 'function' ? fn.toString() : `() => (${fn})`;
    const dialogAnswers = this.env.current ? this.env.current.dialogAnswers.splice(0) : [];
    const result = await this.call('POST', this.in('/execute/async'), {
      script: `const done = arguments[arguments.length - 1];
        const recorder = window.__recorder;
        const exchange = (answers) => (recorder ? recorder.exchange(answers) : null);
        const answersTaken = exchange(arguments[1]);
        new Promise((resolve) => resolve((${source})(arguments[0]))).then(
          // As text, since the driver does not keep the order of an object's keys.
          (value) => done({ ok: true, json: value === undefined ? null : JSON.stringify(value), answersTaken, kept: exchange([]) }),
          (error) => done({ ok: false, error: String(error), answersTaken, kept: exchange([]) }));`,
      args: [arg === undefined ? null : arg, dialogAnswers],
    });
    for (const kept of [result.answersTaken, result.kept]) this.takeKept(kept);
    if (!result.ok) throw new Error(result.error);
    return result.json === null ? undefined : JSON.parse(result.json);
  }

  takeKept(kept) {
    const current = this.env.current;
    if (!kept || !current) return;
    current.console.push(...kept.console);
    current.pageErrors.push(...kept.pageErrors);
    current.dialogs.push(...kept.dialogs);
  }

  /** Waits until `fn(arg)` gives a truthy value in the page; it is asked again after each of its answers. */
  async waitForFunction(fn, arg, { timeout = 30000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn}`);
    }
  }

  /** Loads `url` and waits, as playwright does, for its load event (the driver can answer before it). */
  async goto(url) {
    await this.call('POST', this.in('/url'), { url });
    await this.waitForFunction(() => document.readyState === 'complete');
  }

  /** The window sized so that the page's viewport has this size. */
  async setViewportSize({ width, height }) {
    const viewport = () => this.evaluate(() => [window.innerWidth, window.innerHeight]);
    if (!this.chrome) {
      await this.call('POST', this.in('/window/rect'), { width, height });
      const [innerWidth, innerHeight] = await viewport();
      this.chrome = { width: width - innerWidth, height: height - innerHeight };
    }
    await this.call('POST', this.in('/window/rect'), { width: width + this.chrome.width, height: height + this.chrome.height });
  }

  async emulateMedia({ reducedMotion }) {
    if (reducedMotion !== 'no-preference') throw new Error('the WebKitGTK run cannot emulate reduced motion');
  }

  /** The dialog answers go in before, and what the page kept comes out after, an action WebDriver performs. */
  async act(action) {
    await this.evaluate(() => null);
    await action();
    await this.evaluate(() => null);
  }

  click(selector) {
    return this.act(() => this.browser.click(selector));
  }

  /** Picks the option of that value as a user does, by a click on it. */
  selectOption(selector, value) {
    return this.act(async () => {
      await this.browser.click(`${selector} option[value=${JSON.stringify(value)}]`);
    });
  }

  /** Presses a key with modifiers ("Control+Shift+KeyK") and lets them all go again. */
  press(keys) {
    const values = keys.split('+').map(keyValue);
    const actions = [
      ...values.map((value) => ({ type: 'keyDown', value })),
      ...values.reverse().map((value) => ({ type: 'keyUp', value })),
    ];
    return this.act(async () => {
      await this.call('POST', this.in('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
      await this.call('DELETE', this.in('/actions'));
    });
  }

  /** Of playwright's locators, only the count of the elements a selector finds. */
  locator(selector) {
    return { count: () => this.evaluate((s) => document.querySelectorAll(s).length, selector) };
  }

  focus(selector) {
    return this.evaluate((s) => document.querySelector(s).focus(), selector);
  }

  inputValue(selector) {
    return this.evaluate((s) => document.querySelector(s).value, selector);
  }

  textContent(selector) {
    return this.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  isDisabled(selector) {
    return this.evaluate((s) => document.querySelector(s).disabled === true, selector);
  }

  getAttribute(selector, name) {
    return this.evaluate(([s, n]) => document.querySelector(s).getAttribute(n), [selector, name]);
  }
}

/** Server, WebKitWebDriver and one browser window for a test file, as startEnv gives for Chromium. */
export async function startWebKitEnv() {
  const env = { current: null };
  const server = await startServer({ headScript: HEAD_SCRIPT, answer: (name, isCommand) => answerFor(env, name, isCommand) });
  let browser;
  try {
    browser = await Program.start(miniBrowser(), {}, ['--automation']);
    // A page waits for answers from Node; an element is looked for as long as
    // playwright would wait for it.
    await browser.call('POST', `${browser.session}/timeouts`, { script: 60000, implicit: 10000 });
  } catch (err) {
    await browser?.stop();
    server.close();
    throw err;
  }
  Object.assign(env, {
    origin: server.origin,
    page: new WebDriverPage(browser, env),
    stop: async () => {
      await browser.stop();
      server.close();
    },
  });
  return env;
}
