import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { mainAnswers } from './fixtures.mjs';

const summary = (fields) => ({ words: 0, dictations: 0, duration_ms_total: 0, edited: 0, avg_latency_ms: 0, ...fields });
const day = (date, words) => ({ date, words, dictations: 1, edit_rate: 0 });
const app = (display_name, words) => ({ bundle_id: String(display_name).trim().toLowerCase() || 'unknown', display_name, words });

const cards = (o) => o.page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  return {
    saved: text('stat-time-saved'),
    savedDetail: text('stat-time-saved-detail'),
    words: text('stat-words'),
    wordsMeta: text('stat-words-meta'),
    dictations: text('stat-dictations'),
    dictationsMeta: text('stat-dictations-meta'),
    topApp: text('stat-top-app'),
    topAppMeta: text('stat-top-app-meta'),
  };
});

const breakdown = (o) => o.page.evaluate(() => [...document.getElementById('app-breakdown-list').children].map((row) => (
  row.classList.contains('empty-state') ? `empty: ${row.textContent}` : {
    avatar: row.querySelector('.app-bar-avatar').textContent,
    name: row.querySelector('.app-bar-name').textContent,
    words: row.querySelector('.app-bar-words').textContent,
    fill: row.querySelector('.app-bar-fill').style.width,
    share: row.querySelector('.app-bar-share').textContent,
  })));

// The drawing as the attributes that matter, one entry per element.
const drawing = (o) => o.page.evaluate(() => {
  const svg = document.getElementById('chart-words-daily');
  const parts = [...svg.children].filter((e) => e.tagName !== 'defs').map((e) => {
    const attrs = {};
    for (const name of ['d', 'x', 'y', 'x1', 'y1', 'x2', 'y2', 'cx', 'cy', 'r', 'text-anchor']) {
      if (e.hasAttribute(name)) attrs[name] = e.getAttribute(name);
    }
    if (e.tagName === 'text') attrs.text = e.textContent;
    return { class: e.getAttribute('class'), ...attrs };
  });
  const stops = [...svg.querySelectorAll('defs stop')].map((s) => [s.getAttribute('stop-color'), s.getAttribute('stop-opacity')]);
  return { viewBox: svg.getAttribute('viewBox'), parts, stops };
});

async function openDashboard(env, overrides = {}, { chartWidth } = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  if (chartWidth) {
    await o.page.addStyleTag({ content: `#chart-words-daily { width: ${chartWidth}px; }` });
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
  }
  await o.mock.clearCalls();
  return o;
}

/** Answers the three statistics commands anew and refreshes the Dashboard. */
async function refreshWith(o, { totals = summary({}), daily = [], apps = [] }) {
  o.mock.answer('usage_window', { value: totals });
  o.mock.answer('daily_buckets', { value: daily });
  o.mock.answer('app_breakdown', { value: apps });
  await o.mock.emit('learning://changed', 1);
  await settle(o.page);
}

// Counts follow the user's locale; every other figure and label stays the same.
const LOCALES = [
  { locale: 'en-US', grouped: { 3900: '3,900', 3858: '3,858', 1234567: '1,234,567', 2500: '2,500' } },
  { locale: 'de-DE', grouped: { 3900: '3.900', 3858: '3.858', 1234567: '1.234.567', 2500: '2.500' } },
];

for (const { locale, grouped } of LOCALES) {
  describe(`dashboard figures (${locale})`, () => {
    let env;
    before(async () => { env = await startEnv({ locale }); });
    after(async () => { await env.stop(); });

    test('time saved and the stat cards follow the word count', async () => {
      const o = await openDashboard(env);
      const cases = [
        { words: 1, dictations: 1, ms: 1400, saved: '0 min', detail: 'Based on 1 words at 150 wpm vs 45 wpm typing.',
          wordsText: '1', dictationsText: '1', dictationsMeta: '0 min recorded' },
        { words: 3900, dictations: 2500, ms: 5 * 60000 + 29999, saved: '1 h 1 min',
          detail: `Based on ${grouped[3900]} words at 150 wpm vs 45 wpm typing.`,
          wordsText: grouped[3900], dictationsText: grouped[2500], dictationsMeta: '5 min recorded' },
        { words: 3858, dictations: 3, ms: 90000, saved: '1 h',
          detail: `Based on ${grouped[3858]} words at 150 wpm vs 45 wpm typing.`,
          wordsText: grouped[3858], dictationsText: '3', dictationsMeta: '2 min recorded' },
        { words: 1234567, dictations: 40, ms: 60000, saved: '320 h 4 min',
          detail: `Based on ${grouped[1234567]} words at 150 wpm vs 45 wpm typing.`,
          wordsText: grouped[1234567], dictationsText: '40', dictationsMeta: '1 min recorded' },
        { words: 100, dictations: 0, ms: 0, saved: '2 min', detail: 'Based on 100 words at 150 wpm vs 45 wpm typing.',
          wordsText: '100', dictationsText: '0', dictationsMeta: 'this month' },
      ];
      for (const c of cases) {
        await refreshWith(o, { totals: summary({ words: c.words, dictations: c.dictations, duration_ms_total: c.ms }) });
        const shown = await cards(o);
        assert.deepEqual([shown.saved, shown.savedDetail, shown.words, shown.wordsMeta, shown.dictations, shown.dictationsMeta],
          [c.saved, c.detail, c.wordsText, 'this month', c.dictationsText, c.dictationsMeta], `${c.words} words`);
      }
    });

    test('the most-used app and the breakdown count words in the locale', async () => {
      const o = await openDashboard(env);
      await refreshWith(o, { totals: summary({ words: 1234567, dictations: 1 }), apps: [app('Editor', 1234567)] });
      const shown = await cards(o);
      assert.deepEqual([shown.topApp, shown.topAppMeta], ['Editor', `${grouped[1234567]} words`]);
      assert.deepEqual(await breakdown(o), [
        { avatar: 'E', name: 'Editor', words: `${grouped[1234567]} words`, fill: '100%', share: '100%' },
      ]);
    });

    test('sparkline coordinates, peak labels and month names are fixed', async () => {
      const o = await openDashboard(env, {}, { chartWidth: 412 });
      await refreshWith(o, { daily: [day('2026-01-05', 0), day('2026-01-19', 1250), day('2026-12-31', 500)] });
      const shown = await drawing(o);
      const labels = shown.parts.filter((p) => p.class.startsWith('spark-axis-label'));
      assert.deepEqual(labels.map((p) => [p.text, p.x, p.y]),
        [['1.3k', '214.0', '12.0'], ['Jan 5', '6.0', '64.0'], ['Dec 31', '406.0', '64.0']]);
      assert.equal(shown.parts.find((p) => p.class === 'spark-line').d,
        'M6.0,52.0 C41.0,45.0 136.0,14.8 206.0,12.0 C276.0,9.2 371.0,31.8 406.0,36.0');
    });
  });
}

describe('dashboard', () => {
  let env;
  before(async () => { env = await startEnv({ locale: 'en-US' }); });
  after(async () => { await env.stop(); });

  test('an empty period shows zeros, the period word and the no-activity lines', async () => {
    const o = await openDashboard(env);
    assert.deepEqual(await cards(o), {
      saved: '0 min', savedDetail: 'Dictate something to start the clock.',
      words: '0', wordsMeta: 'this month', dictations: '0', dictationsMeta: 'this month',
      topApp: '—', topAppMeta: 'No app activity this month',
    });
    assert.deepEqual(await breakdown(o), ['empty: No app activity this month.']);
    assert.equal(await o.page.$eval('#chart-words-daily', (svg) => svg.childElementCount), 0);
  });

  test('before the first answer the cards wait', async () => {
    const o = await openPage(env, '/index.html', { answers: mainAnswers({ usage_window: { hold: true } }) });
    await settle(o.page);
    assert.deepEqual(await cards(o), {
      saved: '—', savedDetail: 'Loading…', words: '—', wordsMeta: '—', dictations: '—', dictationsMeta: '—',
      topApp: '—', topAppMeta: '—',
    });
    assert.deepEqual(await breakdown(o), ['empty: No app activity yet.']);
    assert.deepEqual(await o.page.$$eval('#dashboard-window option', (options) => options.map((e) => [e.value, e.textContent, e.selected])),
      [['7', 'Last 7 days', false], ['30', 'Last 30 days', true], ['0', 'Lifetime', false]]);
  });

  test('the period picker asks for its period; lifetime charts 90 days', async () => {
    const o = await openDashboard(env);
    const cases = [
      { value: '7', word: 'this week', calls: [['usage_window', { sinceDays: 7 }], ['daily_buckets', { days: 7 }],
        ['app_breakdown', { sinceDays: 7, limit: 5 }]] },
      { value: '0', word: 'lifetime', calls: [['usage_window', { sinceDays: 0 }], ['daily_buckets', { days: 90 }],
        ['app_breakdown', { sinceDays: 0, limit: 5 }]] },
      { value: '30', word: 'this month', calls: [['usage_window', { sinceDays: 30 }], ['daily_buckets', { days: 30 }],
        ['app_breakdown', { sinceDays: 30, limit: 5 }]] },
    ];
    for (const c of cases) {
      await o.mock.clearCalls();
      await o.page.selectOption('#dashboard-window', c.value);
      await settle(o.page);
      assert.deepEqual((await o.mock.calls()).map((call) => [call.name, call.args]), c.calls, c.value);
      const shown = await cards(o);
      assert.deepEqual([shown.wordsMeta, shown.topAppMeta], [c.word, `No app activity ${c.word}`], c.value);
      assert.deepEqual(await breakdown(o), [`empty: No app activity ${c.word}.`]);
    }
  });

  test('the Dashboard item refreshes the dashboard on every click', async () => {
    const o = await openDashboard(env);
    for (let i = 0; i < 2; i++) {
      await o.page.click('.nav-item[data-section=general]');
      await settle(o.page);
    }
    assert.deepEqual((await o.mock.calls()).map((c) => c.name),
      ['usage_window', 'daily_buckets', 'app_breakdown', 'usage_window', 'daily_buckets', 'app_breakdown']);
  });

  test('a failed refresh leaves the dashboard as it was', async () => {
    const o = await openDashboard(env, {}, { chartWidth: 412 });
    await refreshWith(o, {
      totals: summary({ words: 3900, dictations: 12, duration_ms_total: 600000 }),
      daily: [day('2026-03-01', 100), day('2026-03-02', 200)],
      apps: [app('Editor', 3000), app('Chat', 900)],
    });
    const before = { cards: await cards(o), list: await breakdown(o), chart: await drawing(o) };
    for (const failing of ['usage_window', 'daily_buckets', 'app_breakdown']) {
      o.mock.answer('usage_window', { value: summary({}) });
      o.mock.answer('daily_buckets', { value: [] });
      o.mock.answer('app_breakdown', { value: [] });
      o.mock.answer(failing, { error: 'database is locked' });
      await o.page.selectOption('#dashboard-window', '7');
      await settle(o.page);
      assert.deepEqual({ cards: await cards(o), list: await breakdown(o), chart: await drawing(o) }, before, failing);
      await o.page.selectOption('#dashboard-window', '30');
      await settle(o.page);
    }
    assert.equal(o.console.filter((line) => line === 'dashboard refresh failed: database is locked').length, 6);
  });

  test('only the latest refresh is drawn', async () => {
    const o = await openDashboard(env, {
      usage_window: { hold: true }, daily_buckets: { hold: true }, app_breakdown: { hold: true },
    });
    await o.page.selectOption('#dashboard-window', '7');
    await o.page.selectOption('#dashboard-window', '0');
    await settle(o.page);
    const answer = (name, words, newest) => o.page.evaluate(([n, w, last]) => {
      const mock = window.__mock;
      const names = mock.held.map((h) => h.name);
      const [held] = mock.held.splice(last ? names.lastIndexOf(n) : names.indexOf(n), 1);
      const value = n === 'usage_window' ? { words: w, dictations: 1, duration_ms_total: 0 } : [];
      window.__velmora.deliver({ kind: 'reply', id: held.id, ok: true, value });
    }, [name, words, newest]);
    // The lifetime answers come first; the start-up and weekly ones arrive after them.
    for (const name of ['usage_window', 'daily_buckets', 'app_breakdown']) await answer(name, 4500, true);
    await settle(o.page);
    for (const words of [100, 200]) {
      for (const name of ['usage_window', 'daily_buckets', 'app_breakdown']) await answer(name, words, false);
    }
    await settle(o.page);
    const shown = await cards(o);
    assert.deepEqual([shown.words, shown.wordsMeta], ['4,500', 'lifetime']);
  });

  test('the breakdown shows at most five rows, each share at least 2 %', async () => {
    const o = await openDashboard(env);
    await refreshWith(o, {
      apps: [app('  editor', 9000), app('Chat', 900), app('', 97), app('<b>Mail</b>', 2), app('émail', 1), app('Sixth', 1)],
    });
    // The total is that of the five rows shown: 10000.
    assert.deepEqual(await breakdown(o), [
      { avatar: 'E', name: '  editor', words: '9,000 words', fill: '90%', share: '90%' },
      { avatar: 'C', name: 'Chat', words: '900 words', fill: '9%', share: '9%' },
      { avatar: '?', name: '', words: '97 words', fill: '2%', share: '2%' },
      { avatar: '<', name: '<b>Mail</b>', words: '2 words', fill: '2%', share: '2%' },
      { avatar: 'É', name: 'émail', words: '1 words', fill: '2%', share: '2%' },
    ]);
    assert.equal(await o.page.locator('#app-breakdown-list b').count(), 0);
    assert.deepEqual((await cards(o)).topApp, '  editor');

    await refreshWith(o, { apps: [app('Quiet', 0), app('Silent', 0)] });
    assert.deepEqual((await breakdown(o)).map((row) => row.share), ['2%', '2%'], 'a total of 0 counts as 1');
  });

  test('sparkline: three points with their curve, area, mean and peak', async () => {
    const o = await openDashboard(env, {}, { chartWidth: 412 });
    await refreshWith(o, { daily: [day('2026-02-27', 0), day('2026-02-28', 40), day('2026-03-01', 20)] });
    const line = 'M6.0,52.0 C41.0,45.0 136.0,15.5 206.0,12.0 C276.0,8.5 371.0,28.5 406.0,32.0';
    assert.deepEqual(await drawing(o), {
      viewBox: '0 0 412 68',
      stops: [['#C45B4D', '0.32'], ['#C45B4D', '0.02']],
      parts: [
        { class: 'spark-mean', x1: '6.0', y1: '32.0', x2: '406.0', y2: '32.0' },
        { class: 'spark-area', d: `${line} L406.0,52.0 L6.0,52.0 Z` },
        { class: 'spark-line', d: line },
        { class: 'spark-peak-dot', cx: '206.0', cy: '12.0', r: '3' },
        { class: 'spark-axis-label spark-axis-peak', x: '214.0', y: '12.0', 'text-anchor': 'start', text: '40' },
        { class: 'spark-axis-label', x: '6.0', y: '64.0', text: 'Feb 27' },
        { class: 'spark-axis-label', x: '406.0', y: '64.0', 'text-anchor': 'end', text: 'Mar 1' },
      ],
    });
  });

  test('sparkline: one point is a dot with its label and the same date at both ends', async () => {
    const o = await openDashboard(env, {}, { chartWidth: 412 });
    await refreshWith(o, { daily: [day('2026-03-02', 7)] });
    assert.deepEqual((await drawing(o)).parts, [
      { class: 'spark-mean', x1: '6.0', y1: '12.0', x2: '406.0', y2: '12.0' },
      { class: 'spark-area', d: 'M6.0,12.0 L6.0,52.0 L6.0,52.0 Z' },
      { class: 'spark-line', d: 'M6.0,12.0' },
      { class: 'spark-peak-dot', cx: '6.0', cy: '12.0', r: '3' },
      { class: 'spark-axis-label spark-axis-peak', x: '14.0', y: '12.0', 'text-anchor': 'start', text: '7' },
      { class: 'spark-axis-label', x: '6.0', y: '64.0', text: 'Mar 2' },
      { class: 'spark-axis-label', x: '406.0', y: '64.0', 'text-anchor': 'end', text: 'Mar 2' },
    ]);
  });

  test('sparkline: peak labels, their side, and dates that do not parse', async () => {
    const o = await openDashboard(env, {}, { chartWidth: 412 });
    const peak = async () => (await drawing(o)).parts.find((p) => p.class.includes('spark-axis-peak'));
    const cases = [
      { values: [999, 0], label: '999', x: '14.0', anchor: 'start' },
      { values: [1000, 0], label: '1k', x: '14.0', anchor: 'start' },
      { values: [1049, 0], label: '1k', x: '14.0', anchor: 'start' },
      { values: [0, 1250], label: '1.3k', x: '398.0', anchor: 'end' },
      { values: [5, 12345, 12345, 5], label: '12.3k', x: '147.3', anchor: 'start' },
      { values: [0, 0], label: '0', x: '14.0', anchor: 'start' },
    ];
    for (const c of cases) {
      await refreshWith(o, { daily: c.values.map((v, i) => day(`2026-03-0${i + 1}`, v)) });
      const shown = await peak();
      assert.deepEqual([shown.text, shown.x, shown['text-anchor']], [c.label, c.x, c.anchor], c.values.join(','));
    }
    await refreshWith(o, { daily: [day('2026-02-30', 3), day('yesterday', 4)] });
    const ends = (await drawing(o)).parts.filter((p) => p.class === 'spark-axis-label').map((p) => p.text);
    assert.deepEqual(ends, ['', '']);
  });

  test('a hidden chart is drawn 320 wide', async () => {
    const o = await openDashboard(env);
    await o.page.click('.nav-item[data-section=settings]');
    await refreshWith(o, { daily: [day('2026-03-01', 1), day('2026-03-02', 2)] });
    const shown = await drawing(o);
    assert.equal(shown.viewBox, '0 0 320 68');
    assert.equal(shown.parts.find((p) => p.class === 'spark-mean').x2, '314.0');
  });
});
