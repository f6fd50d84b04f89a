// Page-test harness: serves web/ from 127.0.0.1, drives Debian's chromium
// through playwright-core, and stands in for the native window shell at the
// bridge's wire level, so the pages run their real bridge.js.
import http from 'node:http';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const WEB_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function startServer() {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const file = path.resolve(WEB_ROOT, `.${decodeURIComponent(url.pathname)}`);
      if (!file.startsWith(`${WEB_ROOT}${path.sep}`) || file.includes(`${path.sep}node_modules${path.sep}`)) {
        res.writeHead(403).end();
        return;
      }
      const body = await fs.readFile(file);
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
// come from the test's table in Node through the exposed __fakeShellAnswer.
function installFakeShell() {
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
          window.__fakeShellAnswer(name).then((answer) => {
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
  await context.exposeFunction('__fakeShellAnswer', (name) => {
    const answers = env.current ? env.current.answers : {};
    const answer = answers[name];
    if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
    return answer === undefined ? { error: `Command ${name} not found` } : answer;
  });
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
    answer: (name, answer) => { current.answers[name] = structuredClone(answer); },
    settle: (name, answer) => page.evaluate(([n, s]) => window.__mock.settle(n, s), [name, answer]),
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
