import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openPage, settle, startEnv } from './harness.mjs';
import { mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

const OTHER_SYSTEM = /\bWindows\b/;

// Every text of a page, shown or not: hidden sections and tooltips count too.
const pageTexts = (page) => page.evaluate(() => {
  const texts = [document.title, document.documentElement.textContent];
  for (const element of document.querySelectorAll('*')) {
    for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
      if (element.hasAttribute(name)) texts.push(element.getAttribute(name));
    }
  }
  return texts;
});

test('no text on any page names another operating system', async () => {
  for (const [pagePath, answers] of [
    ['/index.html', mainAnswers()],
    ['/src/overlay.html', {}],
    ['/src/fixup.html', {}],
    ['/src/captions.html', {}],
  ]) {
    const o = await openPage(env, pagePath, { answers });
    await settle(o.page);
    const named = (await pageTexts(o.page)).flatMap((text) => text.split('\n'))
      .filter((line) => OTHER_SYSTEM.test(line)).map((line) => line.trim());
    assert.deepEqual(named, [], pagePath);
  }
});

test('no script of the pages puts up a text naming another operating system', async () => {
  const scripts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../src');
  const named = [];
  for (const file of (await fs.readdir(scripts)).filter((name) => name.endsWith('.js'))) {
    const source = await fs.readFile(path.join(scripts, file), 'utf8');
    source.split('\n').forEach((line, i) => { if (OTHER_SYSTEM.test(line)) named.push(`${file}:${i + 1}`); });
  }
  assert.deepEqual(named, []);
});
