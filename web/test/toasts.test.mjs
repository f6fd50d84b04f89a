// Toasts that carry a button (the action the back end offers with them), in
// both engines: the button runs its command once and the toast leaves with
// the press; a payload that is not such a toast shows its text alone, or
// nothing. A toast that leaves is marked at once, and is gone once its fade
// is over (the page clock stands still in Chromium, not in WebKitGTK).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

async function openMain(overrides = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  return o;
}

const toasts = (o) => o.page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast')].map((t) => {
  const button = t.querySelector('.toast-action');
  return { text: t.firstChild?.textContent ?? '', button: button && { label: button.textContent, type: button.getAttribute('type'), disabled: button.disabled },
    leaving: t.dataset.dismissed === 'true' };
}));

describe('toasts with a button', () => {
  test('the button runs its command once with its arguments, and the toast leaves', async () => {
    const o = await openMain({ retry_dictation: { hold: true } });
    const action = { label: 'Try again', command: 'retry_dictation', args: { recording: 7 } };
    await o.mock.emit('toast', { text: 'Cloud network error: <b>down</b>', action });
    assert.deepEqual(await toasts(o), [{ text: 'Cloud network error: <b>down</b>',
      button: { label: 'Try again', type: 'button', disabled: false }, leaving: false }]);
    // Pressed twice in a row: the command runs once.
    await o.page.evaluate(() => {
      const button = document.querySelector('#toast-stack .toast-action');
      button.click();
      button.click();
    });
    await settle(o.page);
    // Leaving (WebKitGTK's clock runs: it may be gone already).
    const leaving = await toasts(o);
    assert.ok(leaving.length === 0 || (leaving[0].leaving && leaving[0].button.disabled), JSON.stringify(leaving));
    assert.deepEqual((await o.mock.calls('retry_dictation')).map((c) => c.args), [{ recording: 7 }]);
    // The command tells the user of its failure itself (with a toast of its own): the page only logs it.
    await o.mock.settle('retry_dictation', { error: 'That dictation is no longer kept.' });
    await settle(o.page);
    assert.ok(o.console.some((line) => line.startsWith('Try again failed:')), o.console.join('\n'));
    assert.deepEqual(o.pageErrors, []);
  });

  test('a payload without a usable action is its text alone; one without text shows nothing', async () => {
    const o = await openMain();
    const cases = [
      [{ text: 'no action' }, 'no action', null],
      [{ text: 'blank label', action: { label: ' ', command: 'copy_unpasted_text', args: {} } }, 'blank label', null],
      [{ text: 'no command', action: { label: 'Copy text' } }, 'no command', null],
      [{ text: 'arguments that are no object', action: { label: 'Copy text', command: 'copy_unpasted_text', args: [1] } },
        'arguments that are no object', 'Copy text'],
      [{ text: '  ', action: { label: 'Copy text', command: 'copy_unpasted_text', args: {} } }],
      [{ action: { label: 'Copy text', command: 'copy_unpasted_text' } }],
      [['a list']],
      ['plain <i>text</i>', 'plain <i>text</i>', null],
    ];
    // All at once: WebKitGTK's clock runs, and plain toasts leave after 2.5 s.
    await o.page.evaluate((payloads) => payloads.forEach((p) => window.__mock.emit('toast', p)), cases.map(([p]) => p));
    const shown = cases.filter((c) => c.length > 1).map(([, text, label]) => [text, label]);
    assert.deepEqual((await toasts(o)).map((t) => [t.text, t.button?.label ?? null]), shown);
    await o.page.click('#toast-stack .toast-action');
    await settle(o.page);
    assert.deepEqual((await o.mock.calls('copy_unpasted_text')).map((c) => c.args), [{}]);
  });
});
