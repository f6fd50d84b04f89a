import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

async function openBridge(answers = {}) {
  // Module scripts have run by the time the page's load event has fired.
  return openPage(env, '/test/fixtures/bridge.html', { answers });
}

test('invoke resolves with the answer and rejects with the plain error text', async () => {
  const o = await openBridge({
    usage_window: { value: { words: 3 } }, delete_snippet: { value: null }, sign_out: { error: 'save settings: disk full' },
  });
  const results = await o.page.evaluate(async () => {
    const { invoke } = window.__bridge;
    const settleOf = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return Promise.all([
      settleOf(invoke('usage_window', { sinceDays: 7 })),
      settleOf(invoke('delete_snippet', { id: 3 })),
      settleOf(invoke('sign_out')),
      settleOf(invoke('no_such_command')),
    ]);
  });
  assert.deepEqual(results, [
    { value: { words: 3 } }, { value: null }, { error: 'save settings: disk full' }, { error: 'Command no_such_command not found' },
  ]);
  const posted = await o.mock.posted('invoke');
  assert.deepEqual(posted.map(({ name, args }) => [name, args]), [
    ['usage_window', { sinceDays: 7 }], ['delete_snippet', { id: 3 }], ['sign_out', {}], ['no_such_command', {}]]);
  assert.equal(new Set(posted.map((m) => m.id)).size, 4, 'every request has its own id');
});

test('the fake shell knows only the commands the program registers', async () => {
  await assert.rejects(openBridge({ get_settings: { value: {} }, no_such_command: { value: 1 } }),
    /the test answers "no_such_command", which the program does not register/);
  const o = await openBridge({ 'window:hide': { value: null }, 'pick-folder': { value: null } });
  assert.throws(() => o.mock.answer('list_corrections', { value: [] }), /does not register/);
  o.mock.answer('list_top_corrections', { value: [] });
  const results = await o.page.evaluate(async () => {
    const settleOf = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    return Promise.all([settleOf(window.__bridge.invoke('list_top_corrections')), settleOf(window.__bridge.invoke('pick-folder'))]);
  });
  assert.deepEqual(results, [{ value: [] }, { error: 'Command pick-folder not found' }],
    'a shell request is no command');
});

test('replies are matched by id, whatever order they come in; stray replies are ignored', async () => {
  const o = await openBridge({ db_health: { hold: true }, usage_window: { hold: true } });
  await o.page.evaluate(() => {
    window.__order = [];
    window.__bridge.invoke('db_health').then((v) => window.__order.push(['db_health', v]));
    window.__bridge.invoke('usage_window').then((v) => window.__order.push(['usage_window', v]));
  });
  await settle(o.page);
  await o.page.evaluate(() => {
    window.__velmora.deliver({ kind: 'reply', id: 999, ok: true, value: 'stray' });
    window.__velmora.deliver('not an object');
    window.__velmora.deliver({ kind: 'unknown' });
  });
  await o.mock.settle('usage_window', { value: 2 });
  await o.mock.settle('db_health', { value: 1 });
  await settle(o.page);
  assert.deepEqual(await o.page.evaluate(() => window.__order), [['usage_window', 2], ['db_health', 1]]);
  assert.deepEqual(o.pageErrors, []);
});

test('events reach every handler until it stops listening; a failing handler spares the others', async () => {
  const o = await openBridge();
  await o.page.evaluate(() => {
    const { listen } = window.__bridge;
    window.__got = [];
    window.__stopA = listen('toast', (p) => window.__got.push(['a', p]));
    listen('toast', () => { throw new Error('boom'); });
    window.__stopC = listen('toast', (p) => window.__got.push(['c', p]));
    listen('recording-state', (p) => window.__got.push(['state', p]));
  });
  await o.mock.emit('toast', 'quote " backslash \\ line\nend ✓');
  await o.page.evaluate(() => window.__stopA());
  await o.mock.emit('toast', 'second');
  await o.mock.emit('other-event', 'ignored');
  await o.mock.emit('recording-state', 'Recording');
  assert.deepEqual(await o.page.evaluate(() => window.__got), [
    ['a', 'quote " backslash \\ line\nend ✓'], ['c', 'quote " backslash \\ line\nend ✓'], ['c', 'second'], ['state', 'Recording']]);
  assert.ok(o.console.some((line) => line.startsWith('[velmora] event handler failed:')));
  const subscriptions = (await o.mock.posted('listen')).map((m) => m.event);
  assert.deepEqual(subscriptions, ['toast', 'recording-state'], 'one subscription per event');
  await o.page.evaluate(() => { window.__stopC(); });
  assert.deepEqual(await o.mock.posted('unlisten'), [], 'a handler is still listening');
});

test('the last handler to stop listening ends the subscription', async () => {
  const o = await openBridge();
  await o.page.evaluate(() => {
    const stop = window.__bridge.listen('toast', () => {});
    stop();
    stop();
  });
  assert.deepEqual((await o.mock.posted('unlisten')).map((m) => m.event), ['toast']);
});

test('window, drag, focus and folder requests use their own messages', async () => {
  const o = await openBridge({ 'window:show': { value: null }, 'window:hide': { error: 'not permitted' }, 'pick-folder': { value: '/srv/models' } });
  const results = await o.page.evaluate(async () => {
    const { currentWindow, pickFolder, startDragging } = window.__bridge;
    const own = currentWindow();
    window.__focus = [];
    const stop = own.onFocusChanged((f) => window.__focus.push(f));
    window.__stopFocus = stop;
    startDragging();
    const shown = await own.show();
    const hidden = await own.hide().catch((e) => `rejected: ${e}`);
    const folder = await pickFolder({ title: 'Pick', defaultPath: '/home' });
    return { shown, hidden, folder };
  });
  assert.deepEqual(results, { shown: null, hidden: 'rejected: not permitted', folder: '/srv/models' });
  assert.equal((await o.mock.posted('drag')).length, 1);
  assert.deepEqual((await o.mock.posted('window')).map((m) => m.op), ['show', 'hide']);
  assert.deepEqual((await o.mock.posted('pick-folder')).map(({ title, defaultPath }) => ({ title, defaultPath })), [{ title: 'Pick', defaultPath: '/home' }]);
  await o.mock.focus(true);
  await o.mock.focus(false);
  await o.page.evaluate(() => window.__stopFocus());
  await o.mock.focus(true);
  assert.deepEqual(await o.page.evaluate(() => window.__focus), [true, false]);
});

test('without the window shell every request fails with a clear text', async () => {
  const o = await openBridge();
  const result = await o.page.evaluate(async () => {
    delete window.webkit;
    const { invoke, listen, startDragging } = window.__bridge;
    startDragging();
    listen('never-heard-before', () => {});
    return invoke('get_settings').catch((e) => e);
  });
  assert.equal(result, 'The velmora window shell is not available.');
  assert.deepEqual(o.pageErrors, []);
});

test('the delivery entry point cannot be replaced by page script', async () => {
  const o = await openBridge();
  const kept = await o.page.evaluate(() => {
    const original = window.__velmora.deliver;
    try { window.__velmora = { deliver: () => {} }; } catch { /* strict mode */ }
    try { window.__velmora.deliver = () => {}; } catch { /* frozen */ }
    return window.__velmora.deliver === original;
  });
  assert.equal(kept, true);
});
