// Page-test harness: serves web/ from 127.0.0.1, drives Debian's chromium
// through playwright-core, and stands in for the native window shell at the
// bridge's wire level, so the pages run their real bridge.js.
import http from 'node:http';
import fs from 'node:fs/promises';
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

export function launchBrowser() {
  // launch() gives every run a fresh temporary profile (its own --user-data-dir).
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Runs in the page before its scripts: the native side of the bridge.
function installFakeShell(initialAnswers) {
  const mock = {
    answers: initialAnswers,
    calls: [],
    posted: [],
    held: [],
  };
  const deliver = (message) => window.__velmora.deliver(message);
  const reply = (id, spec) => {
    if (spec && Object.prototype.hasOwnProperty.call(spec, 'error')) {
      deliver({ kind: 'reply', id, ok: false, error: spec.error });
    } else {
      deliver({ kind: 'reply', id, ok: true, value: spec ? spec.value : null });
    }
  };
  const answerFor = (name) => {
    const spec = mock.answers[name];
    if (Array.isArray(spec)) return spec.length > 1 ? spec.shift() : spec[0];
    return spec === undefined ? { error: `Command ${name} not found` } : spec;
  };
  mock.settle = (name, spec) => {
    const index = mock.held.findIndex((h) => h.name === name);
    if (index < 0) throw new Error(`no held call of ${name}`);
    const [held] = mock.held.splice(index, 1);
    reply(held.id, spec);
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
          const spec = answerFor(name);
          if (spec && spec.hold) {
            mock.held.push({ name, id: message.id });
            return;
          }
          queueMicrotask(() => reply(message.id, spec));
        },
      },
    },
  };
}

/**
 * Opens a page of web/ with the fake shell. `answers` maps a command name (or
 * "window:hide", "pick-folder", ...) to {value}, {error} or {hold: true} (kept
 * until settle()); an array answers its entries in turn and repeats the last.
 */
export async function openPage(env, pagePath, { answers = {}, clock = true, viewport } = {}) {
  const context = await env.browser.newContext({ viewport: viewport || { width: 1100, height: 720 } });
  const blocked = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${env.origin}/`)) return route.continue();
    blocked.push(url);
    return route.abort('internetdisconnected');
  });
  if (clock) await context.clock.install({ time: new Date('2026-03-02T10:00:00Z') });
  await context.addInitScript(installFakeShell, answers);
  const page = await context.newPage();
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  const dialogs = [];
  let dialogAnswers = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    const accept = dialogAnswers.length ? dialogAnswers.shift() : true;
    if (accept) await dialog.accept(); else await dialog.dismiss();
  });
  await page.goto(`${env.origin}${pagePath}`);
  const mock = {
    calls: async (name) => {
      const all = await page.evaluate(() => window.__mock.calls);
      return name ? all.filter((c) => c.name === name) : all;
    },
    clearCalls: () => page.evaluate(() => { window.__mock.calls.length = 0; }),
    posted: (kind) => page.evaluate((k) => window.__mock.posted.filter((m) => m.kind === k), kind),
    answer: (name, spec) => page.evaluate(([n, s]) => { window.__mock.answers[n] = s; }, [name, spec]),
    settle: (name, spec) => page.evaluate(([n, s]) => window.__mock.settle(n, s), [name, spec]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload]),
    focus: (focused) => page.evaluate((f) => window.__mock.focus(f), focused),
  };
  return {
    page,
    context,
    mock,
    console: consoleLines,
    pageErrors,
    blocked,
    dialogs,
    /** The next dialogs are accepted (true) or dismissed (false) in this order. */
    answerDialogs: (...accepts) => { dialogAnswers = accepts; },
    close: () => context.close(),
  };
}

/** Server and browser for one test file. */
export async function startEnv() {
  const server = await startServer();
  const browser = await launchBrowser();
  return {
    origin: server.origin,
    browser,
    async stop() {
      await browser.close();
      server.close();
    },
  };
}

/** Lets pending promise callbacks and replies run (they use microtasks, not timers). */
export async function settleMicrotasks(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}
