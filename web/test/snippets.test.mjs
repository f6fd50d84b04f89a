import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv({ locale: 'en-US' }); });
after(async () => { await env.stop(); });

const snippet = (fields) => ({
  id: 4, trigger: 'insert date', expansion: '{{date}}', is_dynamic: true, created_at: 1772000000, ...fields,
});

async function openSnippets(overrides = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  await o.page.click('.nav-item[data-section=snippets]');
  await settle(o.page);
  await o.mock.clearCalls();
  return o;
}

const card = (o, n = 0) => o.page.locator('#snippets-list .profile-card').nth(n);
const expand = async (o, n = 0) => { await card(o, n).locator('.card-header').click(); };
const passTime = async (o, ms) => { await env.context.clock.runFor(ms); await settle(o.page); };
const saves = async (o) => (await o.mock.calls('save_snippet')).map((c) => c.args.snippet);
const status = (o, n = 0) => card(o, n).locator('.save-status').evaluate((e) => [e.textContent, e.dataset.state ?? null]);

const headers = (o) => o.page.$$eval('#snippets-list .profile-card', (cards) => cards.map((c) => ({
  glyph: c.querySelector('.snippet-glyph').textContent,
  trigger: c.querySelector('.card-title').textContent,
  tag: c.querySelector('.snippet-tag').textContent,
  meta: c.querySelector('.card-meta').textContent,
  data: [c.dataset.id, c.dataset.trigger, c.dataset.expansion],
})));

const visibleCards = (o) => o.page.$$eval('#snippets-list .profile-card',
  (cards) => cards.filter((c) => getComputedStyle(c).display !== 'none').map((c) => c.dataset.id));

describe('snippet cards', () => {
  test('the header shows the kind, the trigger and the expansion on one line, cut at 60 characters', async () => {
    const long = 'Best regards,\n\n   Asha Rao\tHead of Platform · Example Corp · +91 98765 43210 · asha@example.com';
    const o = await openSnippets({ list_snippets: { value: [
      snippet({}),
      snippet({ id: 5, trigger: 'sig', expansion: long, is_dynamic: false }),
      snippet({ id: 6, trigger: 'blank', expansion: ' \n\t ', is_dynamic: false }),
      snippet({ id: 7, trigger: '<b>bold</b>', expansion: '<img src=x onerror=alert(1)>', is_dynamic: false }),
      snippet({ id: 8, trigger: 'emoji', expansion: '😀'.repeat(70), is_dynamic: false }),
    ] } });
    assert.deepEqual(await headers(o), [
      { glyph: '❯', trigger: 'insert date', tag: 'DYNAMIC', meta: '{{date}}', data: ['4', 'insert date', '{{date}}'] },
      { glyph: '▤', trigger: 'sig', tag: 'STATIC', meta: 'Best regards, Asha Rao Head of Platform · Example Corp · +91',
        data: ['5', 'sig', long.toLowerCase()] },
      { glyph: '▤', trigger: 'blank', tag: 'STATIC', meta: '(empty expansion)', data: ['6', 'blank', ' \n\t '] },
      { glyph: '▤', trigger: '<b>bold</b>', tag: 'STATIC', meta: '<img src=x onerror=alert(1)>',
        data: ['7', '<b>bold</b>', '<img src=x onerror=alert(1)>'] },
      { glyph: '▤', trigger: 'emoji', tag: 'STATIC', meta: '😀'.repeat(60), data: ['8', 'emoji', '😀'.repeat(70)] },
    ]);
    assert.equal(await o.page.locator('#snippets-list img, #snippets-list b').count(), 0);
    assert.deepEqual(o.pageErrors, []);
  });

  test('the body holds the trigger, the expansion and the dynamic switch', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({ expansion: 'Today is {{date}}' })] } });
    await expand(o);
    assert.deepEqual(await card(o).evaluate((c) => ({
      trigger: [c.querySelector('.snippet-trigger').value, c.querySelector('.snippet-trigger').placeholder],
      expansion: [c.querySelector('.snippet-expansion').value, c.querySelector('.snippet-expansion').placeholder,
        c.querySelector('.snippet-expansion').rows],
      dynamic: c.querySelector('.snippet-dynamic').checked,
      labels: [...c.querySelectorAll('.card-field-label')].map((e) => e.textContent),
      hint: c.querySelector('.card-switch-row .setting-hint').textContent,
      tokens: [...c.querySelectorAll('.card-switch-row code')].map((e) => e.textContent),
      button: c.querySelector('.snippet-delete').textContent,
    })), {
      trigger: ['insert date', 'insert email signature'],
      expansion: ['Today is {{date}}', 'Best,\n[your name]', 4],
      dynamic: true,
      labels: ['Trigger phrase', 'Expansion', 'Dynamic expansion'],
      hint: 'Resolve {{date}} · {{time}} · {{day}} · {{clipboard}} · {{selection}} at paste time.',
      tokens: ['{{date}}', '{{time}}', '{{day}}', '{{clipboard}}', '{{selection}}'],
      button: 'Delete',
    });
  });
});

describe('snippet saves', () => {
  test('edits save 350 ms after the last keystroke and update the header', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({})] }, save_snippet: { value: 4 } });
    await expand(o);
    await card(o).locator('.snippet-trigger').fill('  Insert Today ');
    await passTime(o, 200);
    await card(o).locator('.snippet-expansion').fill('  It is\n{{date}}  ');
    await passTime(o, 349);
    assert.deepEqual(await saves(o), []);
    await passTime(o, 1);
    assert.deepEqual(await saves(o), [
      { id: 4, trigger: 'Insert Today', expansion: '  It is\n{{date}}  ', is_dynamic: true, created_at: 1772000000 },
    ]);
    assert.deepEqual(await headers(o), [{ glyph: '❯', trigger: 'Insert Today', tag: 'DYNAMIC', meta: 'It is {{date}}',
      data: ['4', 'insert today', '  it is\n{{date}}  '] }]);

    await card(o).locator('label:has(.snippet-dynamic)').click();
    await settle(o.page);
    assert.equal((await saves(o))[1].is_dynamic, false, 'the switch saves at once');
    assert.deepEqual((await headers(o)).map((h) => [h.glyph, h.tag]), [['▤', 'STATIC']]);
  });

  test('a cleared trigger or expansion is refused in the page', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({})] }, save_snippet: { value: 4 } });
    await expand(o);
    for (const [selector, text] of [['.snippet-trigger', '   '], ['.snippet-expansion', '']]) {
      const before = await card(o).evaluate((c) => [c.querySelector('.snippet-trigger').value, c.querySelector('.snippet-expansion').value]);
      await card(o).locator(selector).fill(text);
      await passTime(o, 350);
      assert.deepEqual(await status(o), ['Trigger and expansion required', 'error'], selector);
      await card(o).locator(selector).fill(selector === '.snippet-trigger' ? before[0] : before[1]);
    }
    await passTime(o, 350);
    assert.deepEqual(await saves(o), [{ id: 4, trigger: 'insert date', expansion: '{{date}}', is_dynamic: true, created_at: 1772000000 }],
      'only the restored card was saved');
    assert.deepEqual((await headers(o))[0].trigger, 'insert date');
  });

  test('a refused save shows the back end\'s text and keeps the edit', async () => {
    const o = await openSnippets({
      list_snippets: { value: [snippet({}), snippet({ id: 5, trigger: 'sig', expansion: 'Best', is_dynamic: false })] },
      save_snippet: { hold: true },
    });
    await expand(o, 1);
    await card(o, 1).locator('.snippet-trigger').fill('Insert Date');
    await passTime(o, 350);
    assert.deepEqual(await status(o, 1), ['Saving…', 'saving']);
    await o.mock.settle('save_snippet', { error: "Another snippet already uses the trigger 'insert date'" });
    await settle(o.page);
    assert.deepEqual(await status(o, 1), ["Failed: Another snippet already uses the trigger 'insert date'", 'error']);
    assert.ok(o.console.includes("save_snippet failed: Another snippet already uses the trigger 'insert date'"));
    assert.deepEqual(await card(o, 1).evaluate((c) => [c.querySelector('.snippet-trigger').value, c.querySelector('.card-title').textContent]),
      ['Insert Date', 'sig']);
  });

  test('"Saved" clears 1600 ms after the first of two quick saves; a later failure stays', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({})] }, save_snippet: { value: 4 } });
    await expand(o);
    const dynamic = card(o).locator('label:has(.snippet-dynamic)');
    await dynamic.click();
    await settle(o.page);
    assert.deepEqual(await status(o), ['Saved', 'saved']);
    await passTime(o, 1000);
    await dynamic.click();
    await settle(o.page);
    await passTime(o, 600);
    assert.deepEqual(await status(o), ['', null], 'the earlier clear is not put off');

    await dynamic.click();
    await settle(o.page);
    await passTime(o, 1000);
    o.mock.answer('save_snippet', { error: 'database is locked' });
    await dynamic.click();
    await settle(o.page);
    await passTime(o, 2000);
    assert.deepEqual(await status(o), ['Failed: database is locked', 'error']);
  });
});

describe('reloads, Delete and the filter', () => {
  test('a waiting save is sent before the list reloads', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({})] }, save_snippet: { value: 4 } });
    await expand(o);
    await card(o).locator('.snippet-expansion').fill('{{date}} {{time}}');
    await o.page.click('.nav-item[data-section=snippets]');
    await settle(o.page);
    await passTime(o, 1000);
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args.snippet?.expansion]),
      [['save_snippet', '{{date}} {{time}}'], ['list_snippets', undefined]]);
  });

  test('"learning://changed" leaves the snippets alone', async () => {
    const o = await openSnippets({ list_snippets: { value: [snippet({})] } });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.equal((await o.mock.calls('list_snippets')).length, 0);
  });

  test('Delete asks first, then deletes and reloads; a failure is shown in an alert', async () => {
    const o = await openSnippets({
      list_snippets: { value: [snippet({ trigger: 'my "sig"' })] }, delete_snippet: [{ value: null }, { error: 'database is locked' }],
    });
    await expand(o);
    o.answerDialogs(false, true, true);
    await card(o).locator('.snippet-delete').click();
    await card(o).locator('.snippet-delete').click();
    await settle(o.page);
    await expand(o);
    await card(o).locator('.snippet-delete').click();
    await settle(o.page);
    assert.deepEqual(o.dialogs, ['Delete snippet "my "sig""?', 'Delete snippet "my "sig""?', 'Delete snippet "my "sig""?',
      'Failed to delete: database is locked']);
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args]),
      [['delete_snippet', { id: 4 }], ['list_snippets', {}], ['delete_snippet', { id: 4 }]]);
    assert.ok(o.console.includes('delete_snippet failed: database is locked'));
  });

  test('the filter shows from five snippets and matches trigger or expansion, ignoring case', async () => {
    const items = [
      snippet({ id: 1, trigger: 'addr', expansion: '12 MG Road' }),
      snippet({ id: 2, trigger: 'insert date', expansion: '{{date}}' }),
      snippet({ id: 3, trigger: 'sig', expansion: 'Best,\nAsha' }),
      snippet({ id: 4, trigger: 'road trip', expansion: 'Packing list' }),
      snippet({ id: 5, trigger: 'zoom', expansion: 'https://meet.example.com/asha' }),
    ];
    const o = await openSnippets({ list_snippets: { value: items.slice(0, 4) } });
    const search = o.page.locator('#snippets-search');
    assert.equal(await search.isVisible(), false);
    o.mock.answer('list_snippets', { value: items });
    await o.page.click('.nav-item[data-section=snippets]');
    await settle(o.page);
    assert.equal(await search.getAttribute('placeholder'), 'Filter snippets…');
    for (const [query, shown] of [['ROAD', ['1', '4']], [' asha ', ['3', '5']], ['', ['1', '2', '3', '4', '5']], ['nothing', []]]) {
      await search.fill(query);
      assert.deepEqual(await visibleCards(o), shown, JSON.stringify(query));
    }
  });

  test('an empty list shows the invitation; a failed one its error line', async () => {
    const o = await openSnippets();
    assert.deepEqual(await o.page.$$eval('#snippets-list > *', (all) => all.map((e) => ({
      className: e.className,
      parts: [...e.children].map((c) => c.textContent),
      marked: [...e.querySelectorAll('em, code')].map((c) => `${c.tagName}:${c.textContent}`),
    }))), [{
      className: 'empty-state empty-cta',
      parts: ['❯', 'Snippets save typing',
        'Say a trigger phrase while dictating; velmora expands it inline. Static for fixed text, dynamic for tokens like {{date}}.',
        'Click + Add snippet above to create your first.'],
      marked: ['CODE:{{date}}', 'EM:+ Add snippet'],
    }]);
    o.mock.answer('list_snippets', { error: 'database disk image is malformed' });
    await o.page.click('.nav-item[data-section=snippets]');
    await settle(o.page);
    assert.deepEqual(await o.page.$$eval('#snippets-list > *', (all) => all.map((e) => [e.className, e.textContent])),
      [['empty-state', 'Failed to load snippets (database disk image is malformed).']]);
    assert.ok(o.console.includes('list_snippets failed: database disk image is malformed'));
  });
});

describe('adding a snippet', () => {
  const form = (o) => o.page.evaluate(() => [document.getElementById('snippet-add-trigger').value,
    document.getElementById('snippet-add-expansion').value, document.getElementById('snippet-add-dynamic').checked,
    document.getElementById('snippet-add-form').classList.contains('hidden')]);

  test('the form shows its fields; the button toggles it and focuses the trigger; Cancel clears it', async () => {
    const o = await openSnippets();
    assert.deepEqual(await o.page.evaluate(() => ({
      placeholders: ['snippet-add-trigger', 'snippet-add-expansion'].map((id) => document.getElementById(id).placeholder),
      dynamic: document.querySelector('label:has(#snippet-add-dynamic)').textContent.trim(),
      buttons: ['snippet-add-btn', 'snippet-add-cancel', 'snippet-add-confirm'].map((id) => document.getElementById(id).textContent),
    })), {
      placeholders: ['insert email signature', 'Best,\n[your name]'],
      dynamic: 'Dynamic — resolve {{date}} / {{time}} / {{day}} / {{clipboard}} / {{selection}}',
      buttons: ['+ Add snippet', 'Cancel', 'Add'],
    });
    await o.page.click('#snippet-add-btn');
    assert.equal(await o.page.evaluate(() => document.activeElement.id), 'snippet-add-trigger');
    await o.page.fill('#snippet-add-trigger', 'addr');
    await o.page.fill('#snippet-add-expansion', '12 MG Road');
    await o.page.check('#snippet-add-dynamic');
    await o.page.click('#snippet-add-cancel');
    assert.deepEqual(await form(o), ['', '', false, true]);
  });

  test('both texts are required, checked in the page', async () => {
    const o = await openSnippets();
    await o.page.click('#snippet-add-btn');
    for (const [trigger, expansion] of [['   ', 'text'], ['addr', ''], ['', '']]) {
      await o.page.fill('#snippet-add-trigger', trigger);
      await o.page.fill('#snippet-add-expansion', expansion);
      await o.page.click('#snippet-add-confirm');
    }
    await settle(o.page);
    assert.deepEqual(o.dialogs, Array(3).fill('Both trigger and expansion are required.'));
    assert.deepEqual(await o.mock.calls(), []);
  });

  test('Add stores a new snippet and reloads; a refusal is shown in an alert', async () => {
    const o = await openSnippets({ save_snippet: [{ value: 9 }, { error: "A snippet with trigger 'addr' already exists" }] });
    for (const expected of [['', '', false, true], [' Addr ', ' 12 MG Road\n', true, false]]) {
      await o.page.click('#snippet-add-btn');
      await o.page.fill('#snippet-add-trigger', ' Addr ');
      await o.page.fill('#snippet-add-expansion', ' 12 MG Road\n');
      await o.page.check('#snippet-add-dynamic');
      await o.page.click('#snippet-add-confirm');
      await settle(o.page);
      assert.deepEqual(await form(o), expected);
    }
    const add = { snippet: { id: 0, trigger: 'Addr', expansion: ' 12 MG Road\n', is_dynamic: true, created_at: 0 } };
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args]),
      [['save_snippet', add], ['list_snippets', {}], ['save_snippet', add]]);
    assert.deepEqual(o.dialogs, ["Failed to add: A snippet with trigger 'addr' already exists"]);
    assert.ok(o.console.includes("save_snippet failed: A snippet with trigger 'addr' already exists"));
  });
});
