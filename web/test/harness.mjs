// Page-test harness: serves web/ from 127.0.0.1, drives Debian's chromium
// through playwright-core (or WebKitGTK through WebKitWebDriver when
// VELMORA_PAGE_ENGINE=webkitgtk, see webkitgtk.mjs), and stands in for the
// native window shell at the bridge's wire level, so the pages run their real
// bridge.js. Like the shell, it answers only the commands the program
// registers.
import http from 'node:http';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { commandNotFound, registeredCommands } from './commands.mjs';

/** The browser engine the page tests run in: "chromium" or "webkitgtk". */
export const ENGINE = process.env.VELMORA_PAGE_ENGINE || 'chromium';
if (!['chromium', 'webkitgtk'].includes(ENGINE)) throw new Error(`unknown VELMORA_PAGE_ENGINE ${ENGINE}`);

// What the WebDriver run lacks, by the feature a test needs.
const MISSING_IN_WEBKITGTK = {
  clock: 'playwright page clock',
  capsLock: 'CapsLock key in WebDriver',
};

/**
 * The options of a test that needs `features` (keys of MISSING_IN_WEBKITGTK):
 * it is skipped, saying why, in an engine that lacks one of them.
 */
export function needs(...features) {
  if (ENGINE === 'chromium') return {};
  const missing = features.map((f) => MISSING_IN_WEBKITGTK[f] ?? f);
  return { skip: `WebKitGTK here has no ${missing.join(', no ')}` };
}

const COMMANDS = registeredCommands();
// The requests the shell answers itself (shell/bridge.cc), by their names here.
const SHELL_REQUESTS = new Set(['window:show', 'window:hide', 'window:focus', 'pick-folder']);

/** Refuses a test's answer for a request the program does not know. */
function checkAnswerName(name) {
  if (!COMMANDS.has(name) && !SHELL_REQUESTS.has(name)) {
    throw new Error(`the test answers "${name}", which the program does not register`);
  }
}

/**
 * The answer to a request: what the test's table holds for it, and for a
 * command the program does not register what the shell says.
 */
export function answerFor(env, name, isCommand) {
  if (isCommand && !COMMANDS.has(name)) return { error: commandNotFound(name) };
  const answers = env.current ? env.current.answers : {};
  const answer = answers[name];
  if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
  return answer === undefined ? { error: `the test gave no answer for ${name}` } : answer;
}

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/**
 * Serves web/. `headScript`, when given, runs in each page before its own
 * scripts, and POST /__fake-shell/answer {name, isCommand} is answered by
 * `answer(name, isCommand)`: the WebDriver run has no other way in.
 */
export function startServer({ headScript, answer } = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (answer && req.method === 'POST' && url.pathname === '/__fake-shell/answer') {
        let body = '';
        for await (const chunk of req) body += chunk;
        const { name, isCommand } = JSON.parse(body);
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer(name, isCommand)));
        return;
      }
      const file = path.resolve(WEB_ROOT, `.${decodeURIComponent(url.pathname)}`);
      if (!file.startsWith(`${WEB_ROOT}${path.sep}`) || file.includes(`${path.sep}node_modules${path.sep}`)) {
        res.writeHead(403).end();
        return;
      }
      let body = await fs.readFile(file);
      if (headScript && path.extname(file) === '.html') {
        body = body.toString('utf8').replace(/<head>/i, (head) => `${head}<script>${headScript}</script>`);
      }
      res.writeHead(200, { 'content-type': MIME[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() });
    });
  });
}

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/**
 * Debian's chromium on a fresh profile folder (playwright passes it as
 * --user-data-dir), in the user locale `locale` (a BCP 47 tag) when one is given.
 */
export async function launchBrowser(profileDir, { locale } = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1100, height: 720 },
    ...(locale ? { locale } : {}),
  });
}

// Runs in the page before its scripts: the native side of the bridge. Answers
// come from the test's table in Node through __fakeShellAnswer(name, isCommand).
export function installFakeShell() {
  const mock = { calls: [], posted: [], held: [], outstanding: 0 };
  const deliver = (message) => window.__velmora.deliver(message);
  const reply = (id, answer) => {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
      deliver({ kind: 'reply', id, ok: false, error: answer.error });
    } else {
      deliver({ kind: 'reply', id, ok: true, value: answer ? answer.value : null });
    }
  };
  mock.settle = (name, answer) => {
    const index = mock.held.findIndex((h) => h.name === name);
    if (index < 0) throw new Error(`no held call of ${name}`);
    const [held] = mock.held.splice(index, 1);
    reply(held.id, answer);
  };
  mock.emit = (event, payload) => deliver({ kind: 'event', event, payload });
  mock.focus = (focused) => deliver({ kind: 'focus', focused });
  window.__mock = mock;
  window.webkit = {
    messageHandlers: {
      velmora: {
        postMessage(text) {
          const message = JSON.parse(text);
          mock.posted.push(message);
          let name = null;
          if (message.kind === 'invoke') {
            name = message.name;
            mock.calls.push({ name, args: message.args });
          } else if (message.kind === 'window') {
            name = `window:${message.op}`;
          } else if (message.kind === 'pick-folder') {
            name = 'pick-folder';
          }
          if (name === null) return;
          mock.outstanding += 1;
          window.__fakeShellAnswer(name, message.kind === 'invoke').then((answer) => {
            mock.outstanding -= 1;
            if (answer && answer.hold) mock.held.push({ name, id: message.id });
            else reply(message.id, answer);
          });
        },
      },
    },
  };
}

const CLOCK_START = Date.parse('2026-03-02T10:00:00Z');

/**
 * Server, browser and one reusable page for a test file: a fresh renderer per
 * test costs about a second here, a navigation a few hundred milliseconds.
 * `locale` pins the user locale the pages see.
 */
export async function startEnv({ locale } = {}) {
  if (ENGINE === 'webkitgtk') {
    if (locale) throw new Error('the WebKitGTK run has no user locale of its own');
    const { startWebKitEnv } = await import('./webkitgtk.mjs');
    return startWebKitEnv();
  }
  const server = await startServer();
  const profileDir = await fs.mkdtemp(path.join(os.tmpdir(), 'velmora-pages-'));
  const context = await launchBrowser(profileDir, { locale });
  const env = { origin: server.origin, context, current: null };
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${server.origin}/`)) return route.continue();
    env.current?.blocked.push(url);
    return route.abort('internetdisconnected');
  });
  // The page clock stands still unless a test moves it.
  await context.clock.install({ time: new Date(CLOCK_START) });
  await context.clock.pauseAt(new Date(CLOCK_START + 1000));
  await context.exposeFunction('__fakeShellAnswer', (name, isCommand) => answerFor(env, name, isCommand));
  await context.addInitScript(installFakeShell);
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => env.current?.console.push(message.text()));
  page.on('pageerror', (error) => env.current?.pageErrors.push(String(error)));
  page.on('dialog', async (dialog) => {
    const current = env.current;
    current?.dialogs.push(dialog.message());
    const accept = current && current.dialogAnswers.length ? current.dialogAnswers.shift() : true;
    if (accept) await dialog.accept(); else await dialog.dismiss();
  });
  env.page = page;
  env.stop = async () => {
    await context.close();
    server.close();
    await fs.rm(profileDir, { recursive: true, force: true });
  };
  return env;
}

/**
 * Loads a page of web/ with the fake shell. `answers` maps a command name (or
 * "window:hide", "pick-folder", ...) to {value}, {error} or {hold: true} (kept
 * until mock.settle()); an array answers its entries in turn and repeats the last.
 */
export async function openPage(env, pagePath, { answers = {}, viewport, reducedMotion = 'no-preference' } = {}) {
  const { page } = env;
  Object.keys(answers).forEach(checkAnswerName);
  const current = {
    answers: structuredClone(answers),
    console: [],
    pageErrors: [],
    blocked: [],
    dialogs: [],
    dialogAnswers: [],
  };
  await page.goto('about:blank');
  env.current = current;
  await page.setViewportSize(viewport || { width: 1100, height: 720 });
  await page.emulateMedia({ reducedMotion });
  await page.goto(`${env.origin}${pagePath}`);
  const mock = {
    calls: async (name) => {
      const all = await page.evaluate(() => window.__mock.calls);
      return name ? all.filter((c) => c.name === name) : all;
    },
    clearCalls: () => page.evaluate(() => { window.__mock.calls.length = 0; }),
    posted: (kind) => page.evaluate((k) => window.__mock.posted.filter((m) => m.kind === k), kind),
    answer: (name, answer) => {
      checkAnswerName(name);
      current.answers[name] = structuredClone(answer);
    },
    // A call is known to be held only once its answer has come from Node, which
    // in WebKitGTK can be after the click that made it has returned.
    settle: async (name, answer) => {
      await settle(page);
      return page.evaluate(([n, s]) => window.__mock.settle(n, s), [name, answer]);
    },
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
    focus: (focused) => page.evaluate((f) => window.__mock.focus(f), focused),
  };
  return {
    page,
    mock,
    console: current.console,
    pageErrors: current.pageErrors,
    blocked: current.blocked,
    dialogs: current.dialogs,
    /** The next dialogs are accepted (true) or dismissed (false) in this order. */
    answerDialogs: (...accepts) => { current.dialogAnswers.push(...accepts); },
  };
}

/**
 * Waits until every request the page has made is answered (held ones aside) and
 * the page has run what those answers started, timers excepted: each check is a
 * task of its own, so the microtasks of earlier answers have drained by then.
 */
export async function settle(page) {
  for (let i = 0; i < 500; i++) {
    if (await page.evaluate(() => window.__mock.outstanding) === 0) return;
  }
  throw new Error('the page kept waiting for answers');
}
