import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv({ locale: 'en-US' }); });
after(async () => { await env.stop(); });

const profile = (fields) => ({
  bundle_id: 'code', display_name: 'VS Code', prompt_template: null, postprocess_mode: 'default', preferred_model: null,
  enabled: true, auto_apply_replacements: true, phonetic_match: true, code_case: 'snake', last_used_at: 1772440000,
  use_count: 3, is_persisted: true, ...fields,
});

async function openApps(overrides = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  await o.page.click('.nav-item[data-section=apps]');
  await settle(o.page);
  await o.mock.clearCalls();
  return o;
}

const card = (o, n = 0) => o.page.locator('#app-profiles-list .profile-card').nth(n);
const expand = async (o, n = 0) => { await card(o, n).locator('.card-header').click(); };
const passTime = async (o, ms) => { await env.context.clock.runFor(ms); await settle(o.page); };
const saves = async (o) => (await o.mock.calls('save_app_profile')).map((c) => c.args.profile);
const status = (o, n = 0) => card(o, n).locator('.save-status').evaluate((e) => [e.textContent, e.dataset.state ?? null]);

const headers = (o) => o.page.$$eval('#app-profiles-list .profile-card', (cards) => cards.map((c) => ({
  avatar: c.querySelector('.card-avatar').textContent,
  name: c.querySelector('.card-title').textContent,
  meta: c.querySelector('.card-meta').textContent,
  enabled: c.querySelector('.profile-enabled').checked,
  disabledClass: c.classList.contains('is-disabled'),
  reset: c.querySelector('.profile-reset').disabled ? 'disabled' : 'enabled',
  data: [c.dataset.bundleId, c.dataset.name],
})));

const visibleCards = (o) => o.page.$$eval('#app-profiles-list .profile-card',
  (cards) => cards.filter((c) => getComputedStyle(c).display !== 'none').map((c) => c.dataset.bundleId));

describe('profile cards', () => {
  test('the header shows the name, usage and last use; Reset only for stored profiles', async () => {
    const o = await openApps();
    const now = await o.page.evaluate(() => Math.floor(Date.now() / 1000));
    const cases = [
      { fields: { use_count: 0, last_used_at: null }, meta: 'Not used yet · never used yet' },
      { fields: { use_count: 1, last_used_at: 0 }, meta: '1 dictation · never used yet' },
      { fields: { use_count: 2, last_used_at: now - 59 }, meta: '2 dictations · just now' },
      { fields: { use_count: 1234, last_used_at: now - 60 }, meta: '1234 dictations · 1m ago' },
      { fields: { last_used_at: now - 3599 }, meta: '3 dictations · 59m ago' },
      { fields: { last_used_at: now - 3600 }, meta: '3 dictations · 1h ago' },
      { fields: { last_used_at: now - 7500 }, meta: '3 dictations · 2h ago' },
      { fields: { last_used_at: now - 86399 }, meta: '3 dictations · 23h ago' },
      { fields: { last_used_at: now - 86400 * 3 - 5 }, meta: '3 dictations · 3d ago' },
      { fields: { last_used_at: now + 500 }, meta: '3 dictations · just now' },
    ];
    o.mock.answer('list_app_profiles', { value: cases.map((c, i) => profile({ bundle_id: `app${i}`, ...c.fields })) });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual((await headers(o)).map((h) => h.meta), cases.map((c) => c.meta));

    o.mock.answer('list_app_profiles', { value: [
      profile({ bundle_id: 'Com.Example.Mail', display_name: '  élan Mail', is_persisted: false }),
      profile({ bundle_id: 'chat', display_name: '<img src=x onerror=alert(1)>', enabled: false }),
      profile({ bundle_id: 'blank', display_name: '   ' }),
    ] });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual((await headers(o)).map(({ meta, ...rest }) => rest), [
      { avatar: 'É', name: '  élan Mail', enabled: true, disabledClass: false, reset: 'disabled', data: ['Com.Example.Mail', '  élan mail'] },
      { avatar: '<', name: '<img src=x onerror=alert(1)>', enabled: false, disabledClass: true, reset: 'enabled', data: ['chat', '<img src=x onerror=alert(1)>'] },
      { avatar: '?', name: '   ', enabled: true, disabledClass: false, reset: 'enabled', data: ['blank', '   '] },
    ]);
    assert.equal(await o.page.locator('#app-profiles-list img').count(), 0);
    assert.deepEqual(o.pageErrors, []);
  });

  test('the header expands and collapses the card; the learning switch does not', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({})] }, save_app_profile: { value: null } });
    const state = () => card(o).evaluate((c) => [c.classList.contains('is-expanded'),
      c.querySelector('.card-header').getAttribute('aria-expanded'), getComputedStyle(c.querySelector('.card-body')).display]);
    assert.deepEqual(await state(), [false, 'false', 'none']);
    await expand(o);
    assert.deepEqual(await state(), [true, 'true', 'flex']);
    await card(o).locator('.card-header').press('Enter');
    assert.deepEqual(await state(), [false, 'false', 'none']);
    await card(o).locator('.card-header').press(' ');
    assert.deepEqual(await state(), [true, 'true', 'flex']);
    await card(o).locator('.card-header').click();
    await card(o).locator('label:has(.profile-enabled)').click();
    await settle(o.page);
    assert.deepEqual(await state(), [false, 'false', 'none']);
    assert.equal((await saves(o)).length, 1, 'the switch saves at once');
  });

  test('the body shows the record and its pickers', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({
      prompt_template: 'Kafka, Redis', postprocess_mode: 'markdown', preferred_model: 'moonshine-base-en', code_case: 'kebab',
      auto_apply_replacements: false,
    })] } });
    await expand(o);
    const body = await card(o).evaluate((c) => {
      const options = (s) => [...c.querySelector(s).options].map((e) => [e.value, e.textContent]);
      return {
        bundle: c.querySelector('code.bundle-id').textContent,
        prompt: c.querySelector('.profile-prompt').value,
        promptPlaceholder: c.querySelector('.profile-prompt').placeholder,
        values: ['.profile-mode', '.profile-model', '.profile-case'].map((s) => c.querySelector(s).value),
        modes: options('.profile-mode'),
        models: options('.profile-model'),
        cases: options('.profile-case'),
        hint: c.querySelector('.mode-hint').textContent,
        caseHidden: c.querySelector('.profile-case-row').classList.contains('hidden'),
        switches: [c.querySelector('.profile-auto-apply').checked, c.querySelector('.profile-phonetic').checked],
        labels: [...c.querySelectorAll('.card-field-label')].map((e) => e.textContent),
        hints: [...c.querySelectorAll('.card-switch-row .setting-hint')].map((e) => e.textContent),
      };
    });
    assert.deepEqual(body, {
      bundle: 'code',
      prompt: 'Kafka, Redis',
      promptPlaceholder: 'e.g. Kubernetes, PostgreSQL, TypeScript, GraphQL',
      values: ['markdown', 'moonshine-base-en', 'kebab'],
      modes: [['default', 'default'], ['markdown', 'markdown'], ['plain', 'plain'], ['code', 'code']],
      models: [['', 'Use global default'], ['cloud-indic-v1', 'velmora Cloud — Indic & code-mix (Recommended)'],
        ['moonshine-base-en', 'Moonshine V2 — bundled offline fallback']],
      cases: [['snake', 'snake_case'], ['camel', 'camelCase'], ['kebab', 'kebab-case']],
      hint: 'Preserves headings, bullets, code blocks',
      caseHidden: true,
      switches: [false, true],
      labels: ['Bundle ID', 'Vocabulary prompt', 'Postprocess mode', 'Preferred model', 'Code identifier case',
        'Auto-apply replacements', 'Phonetic match'],
      hints: ['Apply learned corrections after paste.', 'Match similar-sounding words to learned terms.'],
    });
  });

  test('a stored model the page does not offer stays chosen through other edits', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({ preferred_model: 'large-v3' })] }, save_app_profile: { value: null } });
    await expand(o);
    await card(o).locator('label:has(.profile-phonetic)').click();
    await settle(o.page);
    assert.equal((await saves(o))[0].preferred_model, 'large-v3');
  });
});

describe('profile saves', () => {
  test('typing saves once, 350 ms after the last change, with the whole record', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({ prompt_template: 'Old' })] }, save_app_profile: { value: null } });
    await expand(o);
    const prompt = card(o).locator('.profile-prompt');
    await prompt.fill('');
    await prompt.pressSequentially('Ka');
    await passTime(o, 300);
    await prompt.pressSequentially('fka ');
    await passTime(o, 349);
    assert.deepEqual(await saves(o), [], 'every keystroke restarts the wait');
    await passTime(o, 1);
    assert.deepEqual(await saves(o), [profile({ prompt_template: 'Kafka' })]);
    await passTime(o, 5000);
    assert.equal((await saves(o)).length, 1);
  });

  test('an empty prompt and "Use global default" are stored as null', async () => {
    const o = await openApps({
      list_app_profiles: { value: [profile({ prompt_template: 'Kafka', preferred_model: 'cloud-indic-v1', is_persisted: false, last_used_at: null, use_count: 0 })] },
      save_app_profile: { value: null },
    });
    await expand(o);
    await card(o).locator('.profile-prompt').fill('   ');
    await card(o).locator('.profile-model').selectOption('');
    await passTime(o, 350);
    assert.deepEqual(await saves(o), [profile({
      prompt_template: null, preferred_model: null, last_used_at: null, use_count: 0, is_persisted: true,
    })]);
  });

  test('the mode picker sets the hint and shows the case picker only for code', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({})] }, save_app_profile: { value: null } });
    await expand(o);
    const shown = () => card(o).evaluate((c) => [c.querySelector('.mode-hint').textContent,
      getComputedStyle(c.querySelector('.profile-case-row')).display !== 'none']);
    const cases = [
      ['code', 'snake/camel/kebab tokens, no prose', true],
      ['plain', 'Strip formatting · pure text', false],
      ['markdown', 'Preserves headings, bullets, code blocks', false],
      ['default', 'Sentences, light punctuation cleanup', false],
    ];
    for (const [mode, hint, caseShown] of cases) {
      await card(o).locator('.profile-mode').selectOption(mode);
      assert.deepEqual(await shown(), [hint, caseShown], mode);
    }
    await card(o).locator('.profile-mode').selectOption('code');
    await card(o).locator('.profile-case').selectOption('camel');
    await passTime(o, 350);
    assert.deepEqual((await saves(o)).map((p) => [p.postprocess_mode, p.code_case]), [['code', 'camel']]);
  });

  test('switches save at once, taking a waiting edit along', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({})] }, save_app_profile: { value: null } });
    await expand(o);
    await card(o).locator('.profile-prompt').fill('Kafka');
    await card(o).locator('label:has(.profile-auto-apply)').click();
    await settle(o.page);
    await card(o).locator('label:has(.profile-enabled)').click();
    await settle(o.page);
    await passTime(o, 1000);
    assert.deepEqual((await saves(o)).map((p) => [p.prompt_template, p.auto_apply_replacements, p.phonetic_match, p.enabled]),
      [['Kafka', false, true, true], ['Kafka', false, true, false]]);
    assert.equal(await card(o).evaluate((c) => c.classList.contains('is-disabled')), true);
  });

  test('the status line shows saving, saved (then clears) and failures; a refused save leaves the edit', async () => {
    const o = await openApps({
      list_app_profiles: { value: [profile({ is_persisted: false, enabled: true })] },
      save_app_profile: { hold: true },
    });
    await expand(o);
    await card(o).locator('label:has(.profile-enabled)').click();
    assert.deepEqual(await status(o), ['Saving…', 'saving']);
    assert.equal(await card(o).evaluate((c) => c.classList.contains('is-disabled')), false, 'only a stored value dims the card');
    await o.mock.settle('save_app_profile', { error: "invalid code_case 'Snake'; expected one of [\"snake\", \"camel\", \"kebab\"]" });
    await settle(o.page);
    assert.deepEqual(await status(o), ["Failed: invalid code_case 'Snake'; expected one of [\"snake\", \"camel\", \"kebab\"]", 'error']);
    assert.ok(o.console.some((line) => line.startsWith("save_app_profile failed: invalid code_case 'Snake'")));
    assert.deepEqual(await card(o).evaluate((c) => [c.querySelector('.profile-enabled').checked,
      c.classList.contains('is-disabled'), c.querySelector('.profile-reset').disabled]), [false, false, true]);

    await card(o).locator('label:has(.profile-phonetic)').click();
    await o.mock.settle('save_app_profile', { value: null });
    await settle(o.page);
    assert.deepEqual(await status(o), ['Saved', 'saved']);
    assert.deepEqual(await card(o).evaluate((c) => [c.classList.contains('is-disabled'), c.querySelector('.profile-reset').disabled]),
      [true, false], 'a stored profile can be reset');
    await passTime(o, 1000);
    await card(o).locator('label:has(.profile-phonetic)').click();
    await o.mock.settle('save_app_profile', { value: null });
    await settle(o.page);
    await passTime(o, 1000);
    assert.deepEqual(await status(o), ['Saved', 'saved'], 'the second save restarted the clear');
    await passTime(o, 600);
    assert.deepEqual(await status(o), ['', null]);
  });
});

describe('reloads, Reset and the filter', () => {
  test('a waiting save is sent before the list reloads', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({})] }, save_app_profile: { value: null } });
    await expand(o);
    await card(o).locator('.profile-prompt').fill('Kafka');
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    await card(o).locator('.card-header').click();
    await card(o).locator('.profile-prompt').fill('Redis');
    await o.page.click('.nav-item[data-section=apps]');
    await settle(o.page);
    await passTime(o, 1000);
    const calls = (await o.mock.calls()).filter((c) => c.name === 'save_app_profile' || c.name === 'list_app_profiles');
    assert.deepEqual(calls.map((c) => [c.name, c.args.profile?.prompt_template]), [
      ['save_app_profile', 'Kafka'], ['list_app_profiles', undefined],
      ['save_app_profile', 'Redis'], ['list_app_profiles', undefined],
    ]);
    assert.equal(await card(o).evaluate((c) => c.classList.contains('is-expanded')), false, 'a reload collapses the cards');
  });

  test('Reset asks first, forgets the waiting edit, and reloads the list', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({ display_name: 'VS "Code"' })] }, delete_app_profile: { value: null } });
    await expand(o);
    o.answerDialogs(false, true);
    await card(o).locator('.profile-reset').click();
    await settle(o.page);
    assert.deepEqual(await o.mock.calls(), []);
    await card(o).locator('.profile-prompt').fill('Kafka');
    await card(o).locator('.profile-reset').click();
    await settle(o.page);
    await passTime(o, 1000);
    const question = 'Reset the profile for "VS "Code""? Saved customisations will be removed; transcription history is kept.';
    assert.deepEqual(o.dialogs, [question, question]);
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args]),
      [['delete_app_profile', { bundleId: 'code' }], ['list_app_profiles', {}]]);
  });

  test('a failed Reset is shown in an alert and reloads nothing', async () => {
    const o = await openApps({ list_app_profiles: { value: [profile({})] }, delete_app_profile: { error: 'database is locked' } });
    await expand(o);
    await card(o).locator('.profile-reset').click();
    await settle(o.page);
    assert.deepEqual(o.dialogs.slice(1), ['Failed to reset profile: database is locked']);
    assert.ok(o.console.includes('delete_app_profile failed: database is locked'));
    assert.deepEqual((await o.mock.calls()).map((c) => c.name), ['delete_app_profile']);
  });

  test('the filter shows from five profiles and matches name or bundle id, ignoring case', async () => {
    const names = [['code', 'VS Code'], ['slack', 'Slack'], ['org.mozilla.firefox', 'Web'], ['term', 'Terminal'], ['mail', 'Post']];
    const o = await openApps({ list_app_profiles: { value: names.slice(0, 4).map(([b, d]) => profile({ bundle_id: b, display_name: d })) } });
    const search = o.page.locator('#apps-search');
    assert.equal(await search.isVisible(), false, 'four profiles show no filter box');
    o.mock.answer('list_app_profiles', { value: names.map(([b, d]) => profile({ bundle_id: b, display_name: d })) });
    await o.page.click('.nav-item[data-section=apps]');
    await settle(o.page);
    assert.equal(await search.isVisible(), true);
    assert.equal(await search.getAttribute('placeholder'), 'Filter apps…');
    const cases = [['', names.map(([b]) => b)], ['  CODE ', ['code']], ['mozilla', ['org.mozilla.firefox']],
      ['O', ['code', 'org.mozilla.firefox', 'mail']], ['zzz', []]];
    for (const [query, shown] of cases) {
      await search.fill(query);
      assert.deepEqual(await visibleCards(o), shown, JSON.stringify(query));
    }
    await search.fill('sla');
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual(await visibleCards(o), ['slack'], 'a reload keeps the filter');

    o.mock.answer('list_app_profiles', { error: 'disk I/O error' });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual([await search.isVisible(), await search.inputValue()], [true, 'sla'], 'a failed load keeps the filter box');

    o.mock.answer('list_app_profiles', { value: [] });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual([await search.isVisible(), await search.inputValue()], [false, '']);
  });

  test('an empty list shows the invitation; a failed one its error line', async () => {
    const o = await openApps();
    assert.deepEqual(await o.page.$$eval('#app-profiles-list > *', (all) => all.map((e) => ({
      className: e.className,
      parts: [...e.children].map((c) => c.textContent),
      emphasis: [...e.querySelectorAll('em')].map((c) => c.textContent),
    }))), [{
      className: 'empty-state empty-cta',
      parts: ['⌘', 'One profile per app',
        'Dictate into VS Code, Slack, or any app — it shows up here. Tune vocabulary, cleanup mode, and which model handles it.',
        'Or click Add app manually above to pre-configure one.'],
      emphasis: ['Add app manually'],
    }]);
    o.mock.answer('list_app_profiles', { error: 'no such table: <app_profiles>' });
    await o.page.click('.nav-item[data-section=apps]');
    await settle(o.page);
    assert.deepEqual(await o.page.$$eval('#app-profiles-list > *', (all) => all.map((e) => [e.className, e.textContent])),
      [['empty-state', 'Failed to load app profiles (no such table: <app_profiles>).']]);
    assert.ok(o.console.includes('list_app_profiles failed: no such table: <app_profiles>'));
  });
});

describe('manual add', () => {
  const fieldValues = (o) => o.page.evaluate(() => [document.getElementById('apps-add-name').value,
    document.getElementById('apps-add-bundle').value, document.getElementById('apps-add-form').classList.contains('hidden')]);

  test('the button toggles the form and focuses the name; Cancel empties it', async () => {
    const o = await openApps();
    // The id placeholder is a program name as profiles are matched on it.
    assert.deepEqual(await o.page.evaluate(() => ['apps-add-btn', 'apps-add-name', 'apps-add-bundle', 'apps-add-cancel',
      'apps-add-confirm'].map((id) => document.getElementById(id).textContent || document.getElementById(id).placeholder)),
    ['+ Add app manually', 'VS Code', 'firefox-esr', 'Cancel', 'Add']);
    await o.page.click('#apps-add-btn');
    assert.equal(await o.page.evaluate(() => document.activeElement.id), 'apps-add-name');
    await o.page.fill('#apps-add-name', 'Editor');
    await o.page.fill('#apps-add-bundle', 'editor');
    await o.page.click('#apps-add-btn');
    assert.deepEqual(await fieldValues(o), ['Editor', 'editor', true]);
    await o.page.click('#apps-add-btn');
    await o.page.click('#apps-add-cancel');
    assert.deepEqual(await fieldValues(o), ['', '', true]);
  });

  test('both fields are required, checked in the page', async () => {
    const o = await openApps();
    await o.page.click('#apps-add-btn');
    for (const [name, bundle] of [['Editor', ''], ['Editor', '   '], ['', 'editor'], ['\t', 'editor']]) {
      await o.page.fill('#apps-add-name', name);
      await o.page.fill('#apps-add-bundle', bundle);
      await o.page.click('#apps-add-confirm');
    }
    await settle(o.page);
    assert.deepEqual(o.dialogs, Array(4).fill('Both display name and bundle ID are required.'));
    assert.deepEqual(await o.mock.calls(), []);
  });

  test('Add stores a fresh profile with phonetic matching off and reloads the list', async () => {
    const o = await openApps({ save_app_profile: { value: null } });
    await o.page.click('#apps-add-btn');
    await o.page.fill('#apps-add-name', '  My Editor ');
    await o.page.fill('#apps-add-bundle', ' com.example.editor ');
    await o.page.click('#apps-add-confirm');
    await settle(o.page);
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args]), [
      ['save_app_profile', { profile: {
        bundle_id: 'com.example.editor', display_name: 'My Editor', prompt_template: null, postprocess_mode: 'default',
        preferred_model: null, enabled: true, auto_apply_replacements: true, phonetic_match: false, code_case: 'snake',
        last_used_at: null, use_count: 0, is_persisted: true,
      } }],
      ['list_app_profiles', {}],
    ]);
    assert.deepEqual(await fieldValues(o), ['', '', true]);
  });

  test('a refused add is shown in an alert and keeps the form', async () => {
    const o = await openApps({ save_app_profile: { error: 'database is locked' } });
    await o.page.click('#apps-add-btn');
    await o.page.fill('#apps-add-name', 'Editor');
    await o.page.fill('#apps-add-bundle', 'editor');
    await o.page.click('#apps-add-confirm');
    await settle(o.page);
    assert.deepEqual(o.dialogs, ['Failed to add profile: database is locked']);
    assert.ok(o.console.includes('save_app_profile (manual add) failed: database is locked'));
    assert.deepEqual(await fieldValues(o), ['Editor', 'editor', false]);
    assert.deepEqual((await o.mock.calls()).map((c) => c.name), ['save_app_profile']);
  });
});
