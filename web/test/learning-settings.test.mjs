import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { defaultSettings, mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

async function openMain(overrides = {}, section = 'learning') {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  await o.page.click(`.nav-item[data-section=${section}]`);
  await settle(o.page);
  await o.mock.clearCalls();
  return o;
}

const correction = (fields) => ({
  id: 1, wrong: 'slack', right: 'Slack', context: null, app_bundle_id: 'code', count: 3, last_seen_at: 1772445000, source: 'manual', ...fields,
});
const term = (fields) => ({ id: 7, term: 'Slack', weight: 0.6931, source: 'manual', app_bundle_id: null, created_at: 1772445000, ...fields });

const memory = (o) => o.page.evaluate(() => {
  const visible = (el) => el.getClientRects().length > 0;
  const row = (r) => ({
    texts: [...r.querySelectorAll('.wrong, .right, .term, .meta, .row-source-chip')].map((e) => `${e.className}:${e.textContent}`),
    chipTitle: r.querySelector('.row-source-chip')?.title ?? null,
    button: r.querySelector('button').textContent,
  });
  return {
    empty: document.getElementById('memory-card').classList.contains('is-empty'),
    ctaVisible: visible(document.querySelector('.memory-empty-cta')),
    listsVisible: visible(document.getElementById('top-corrections-table')),
    counts: [document.getElementById('corrections-count').textContent, document.getElementById('vocab-count').textContent],
    corrections: [...document.querySelectorAll('#top-corrections-table .learning-row')].map(row),
    vocabulary: [...document.querySelectorAll('#top-vocab-table .learning-row')].map(row),
  };
});
const dbLine = (o) => o.page.textContent('#db-health-line');

describe('learning lists', () => {
  test('rows show what was learned, as text', async () => {
    const o = await openMain({
      list_top_corrections: { value: [
        correction({}),
        correction({ id: 2, wrong: '', right: 'please', app_bundle_id: null, count: 1, source: 'auto' }),
        correction({ id: 3, wrong: 'um so', right: '', count: 12 }),
        correction({ id: 4, wrong: '<img src=x onerror=alert(1)>', right: 'a & b', app_bundle_id: "o'neil" }),
      ] },
      list_top_vocabulary: { value: [term({}), term({ id: 8, term: '<b>Kubernetes</b>', weight: 2, app_bundle_id: 'code' })] },
    });
    const shown = await memory(o);
    assert.equal(shown.empty, false);
    assert.equal(shown.ctaVisible, false);
    assert.equal(shown.listsVisible, true);
    assert.deepEqual(shown.counts, ['4', '2']);
    assert.deepEqual(shown.corrections, [
      { texts: ['wrong:slack', 'right:Slack', 'meta:×3 · code'], chipTitle: null, button: 'Forget' },
      { texts: ['wrong:(insertion)', 'right:please', 'row-source-chip:auto', 'meta:×1 · any'], chipTitle: 'Auto-learned from edits in the focused app', button: 'Forget' },
      { texts: ['wrong:um so', 'right:(deletion)', 'meta:×12 · code'], chipTitle: null, button: 'Forget' },
      { texts: ['wrong:<img src=x onerror=alert(1)>', 'right:a & b', "meta:×3 · o'neil"], chipTitle: null, button: 'Forget' },
    ]);
    assert.deepEqual(shown.vocabulary, [
      { texts: ['term:Slack', 'meta:global', 'meta:w 0.69'], chipTitle: null, button: 'Forget' },
      { texts: ['term:<b>Kubernetes</b>', 'meta:code', 'meta:w 2.00'], chipTitle: null, button: 'Forget' },
    ]);
    assert.equal(await o.page.locator('#section-learning img, #section-learning b').count(), 0);
    assert.deepEqual(o.pageErrors, []);
  });

  test('the call to action shows until something is learned', async () => {
    const o = await openMain();
    const first = await memory(o);
    assert.deepEqual([first.empty, first.ctaVisible, first.listsVisible, first.counts], [true, true, false, ['0', '0']]);
    assert.equal(await o.page.textContent('.memory-empty-cta p'),
      'Select wrong text in any app, press Ctrl + Shift + ;, type the right version. velmora remembers.');
    o.mock.answer('list_top_corrections', { value: [correction({})] });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    const after = await memory(o);
    assert.deepEqual([after.empty, after.ctaVisible, after.listsVisible, after.counts], [false, false, true, ['1', '0']]);
  });

  test('a failed list keeps its rows and counts as empty', async () => {
    const o = await openMain({ list_top_corrections: { value: [correction({})] } });
    o.mock.answer('list_top_corrections', { error: 'database is locked' });
    o.mock.answer('list_top_vocabulary', { error: 'database is locked' });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    const shown = await memory(o);
    assert.equal(shown.corrections.length, 1);
    assert.deepEqual([shown.empty, shown.counts], [true, ['0', '0']]);
    assert.ok(o.console.includes('list_top_corrections failed: database is locked'));
    assert.ok(o.console.includes('list_top_vocabulary failed: database is locked'));
  });

  test('the limits asked for are 20 corrections and 30 terms', async () => {
    const o = await openMain();
    await o.page.click('.nav-item[data-section=learning]');
    await settle(o.page);
    const calls = await o.mock.calls();
    assert.deepEqual(calls.filter((c) => c.name.startsWith('list_top')).map((c) => [c.name, c.args]),
      [['list_top_corrections', { limit: 20 }], ['list_top_vocabulary', { limit: 30 }]]);
  });
});

describe('forget', () => {
  test('Forget asks first, then forgets and refreshes', async () => {
    const o = await openMain({
      list_top_corrections: { value: [correction({ id: 11, wrong: 'get hub', right: 'GitHub' })] },
      list_top_vocabulary: { value: [term({ id: 12, term: 'GitHub' })] },
      forget_correction: { value: null }, forget_vocabulary: { error: 'database is locked' },
    });
    o.answerDialogs(false, true, true);
    await o.page.click('#top-corrections-table button');
    await settle(o.page);
    assert.deepEqual(await o.mock.calls(), [], 'a dismissed dialog forgets nothing');
    await o.page.click('#top-corrections-table button');
    await settle(o.page);
    await o.page.click('#top-vocab-table button');
    await settle(o.page);
    assert.deepEqual(o.dialogs, [
      'Forget "get hub" → "GitHub"? It won\'t re-learn this session.',
      'Forget "get hub" → "GitHub"? It won\'t re-learn this session.',
      'Forget vocab term "GitHub"?',
    ]);
    assert.deepEqual((await o.mock.calls()).map((c) => [c.name, c.args]), [
      ['forget_correction', { id: 11 }],
      ['db_health', {}], ['list_top_corrections', { limit: 20 }], ['list_top_vocabulary', { limit: 30 }],
      ['forget_vocabulary', { id: 12 }],
    ], 'a failed Forget refreshes nothing');
    assert.ok(o.console.includes('forget_vocabulary failed: database is locked'));
  });
});

describe('database line and Clear data', () => {
  test('the database line shows the counts or the failure', async () => {
    let o = await openMain();
    assert.equal(await dbLine(o), 'Stored: 12 transcriptions, 3 corrections, 2 vocab terms.');
    o = await openMain({ db_health: { error: 'no such table: vocab' } });
    assert.equal(await dbLine(o), 'DB unavailable (no such table: vocab).');
  });

  test('Clear data names everything it deletes and wipes only when confirmed', async () => {
    const o = await openMain({ list_top_corrections: { value: [correction({})] }, wipe_learning_data: { hold: true } });
    o.answerDialogs(false, true);
    await o.page.click('#clear-learning-btn');
    await settle(o.page);
    assert.deepEqual(await o.mock.calls(), []);
    await o.page.click('#clear-learning-btn');
    assert.equal(o.dialogs[0], 'This will delete every saved transcription, correction, learned vocabulary term, app profile, snippet (the built-in ones too) and kept recording on this machine. Continue?');
    assert.equal(await o.page.isDisabled('#clear-learning-btn'), true);
    o.mock.answer('db_health', { value: { transcriptions: 0, corrections: 0, vocabulary: 0, app_profiles: 0, snippets: 0 } });
    await o.mock.settle('wipe_learning_data', { value: null });
    await settle(o.page);
    assert.equal(await dbLine(o), 'Stored: 0 transcriptions, 0 corrections, 0 vocab terms.');
    assert.equal(await o.page.isDisabled('#clear-learning-btn'), false);
    assert.deepEqual((await o.mock.calls()).map((c) => c.name), ['wipe_learning_data', 'db_health']);
    assert.equal((await memory(o)).corrections.length, 1, 'the lists show the wipe on their next refresh');
  });

  test('a failed wipe is shown in the database line', async () => {
    const o = await openMain({ wipe_learning_data: { error: 'database is locked' } });
    await o.page.click('#clear-learning-btn');
    await settle(o.page);
    assert.equal(await dbLine(o), 'Failed to wipe (database is locked).');
    assert.ok(o.console.includes('Failed to wipe learning data: database is locked'));
    assert.equal(await o.page.isDisabled('#clear-learning-btn'), false);
  });
});

describe('switches', () => {
  const switches = (o) => o.page.evaluate(() => Object.fromEntries(
    ['save-transcriptions', 'keep-audio-clips', 'login-startup', 'start-hidden-on-login', 'prewarm-microphone', 'form-aware-dictation']
      .map((id) => [id, `${document.getElementById(id).checked ? 'on' : 'off'}${document.getElementById(id).disabled ? ' disabled' : ''}`])));

  test('switches start from the record, absent keys from their defaults', async () => {
    const full = defaultSettings({ saveTranscriptions: false, keepAudioClips: true, loginStartup: true, startHiddenOnLogin: false, prewarmMicrophone: false, formAwareDictation: false });
    const sparse = defaultSettings();
    for (const key of ['loginStartup', 'startHiddenOnLogin', 'prewarmMicrophone', 'formAwareDictation']) delete sparse[key];
    const cases = [
      [full, { 'save-transcriptions': 'off', 'keep-audio-clips': 'on', 'login-startup': 'on', 'start-hidden-on-login': 'off', 'prewarm-microphone': 'off', 'form-aware-dictation': 'off' }],
      [sparse, { 'save-transcriptions': 'on', 'keep-audio-clips': 'off', 'login-startup': 'off', 'start-hidden-on-login': 'on disabled', 'prewarm-microphone': 'on', 'form-aware-dictation': 'on' }],
    ];
    for (const [settings, expected] of cases) {
      const o = await openMain({ get_settings: { value: settings } }, 'settings');
      assert.deepEqual(await switches(o), expected);
    }
  });

  test('"Start at login" enables "Start hidden on login" at once; a failed save puts both back', async () => {
    const o = await openMain({ save_settings: { hold: true } }, 'settings');
    await o.page.click('label:has(#login-startup)');
    assert.equal((await switches(o))['start-hidden-on-login'], 'on', 'enabled before the save answers');
    await o.mock.settle('save_settings', { error: 'Failed to write autostart entry' });
    await settle(o.page);
    const shown = await switches(o);
    assert.deepEqual([shown['login-startup'], shown['start-hidden-on-login']], ['off', 'on disabled']);
    assert.ok(o.console.includes('Failed to save settings: Failed to write autostart entry'));
    o.mock.answer('save_settings', { value: null });
    await o.page.click('label:has(#prewarm-microphone)');
    await settle(o.page);
    const [record] = (await o.mock.calls('save_settings')).slice(-1).map((c) => c.args.settings);
    assert.deepEqual([record.loginStartup, record.prewarmMicrophone], [false, false], 'the reverted value is what the record holds');
  });

  test('a failed save reverts a Settings switch but not a Privacy one', async () => {
    const o = await openMain({ save_settings: { error: 'disk full' } }, 'settings');
    await o.page.click('label:has(#form-aware-dictation)');
    await settle(o.page);
    assert.equal((await switches(o))['form-aware-dictation'], 'on');
    await o.page.click('.nav-item[data-section=learning]');
    await o.page.click('label:has(#save-transcriptions)');
    await settle(o.page);
    assert.equal((await switches(o))['save-transcriptions'], 'off');
    assert.equal(o.console.filter((line) => line === 'Failed to save settings: disk full').length, 2);
    assert.deepEqual(o.dialogs, ['Failed to save settings: disk full'], 'the Settings switch says why it flipped back');
  });

  test('the Settings section names the fixed behaviours', async () => {
    const o = await openMain({}, 'settings');
    const summary = await o.page.evaluate(() => [...document.querySelectorAll('.summary-item')].map((i) => [i.querySelector('dt').textContent, i.querySelector('dd').textContent]));
    assert.deepEqual(summary, [['Close behavior', 'Hides to tray'], ['Monitor controls', 'Every display']]);
  });
});
