// Text contrast and the keyboard focus ring of the main page, measured from
// the styles the browser computed (WCAG 2 contrast ratio).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { SIGNED_OUT, mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv({ locale: 'en-US' }); });
after(async () => { await env.stop(); });

const SECTIONS = ['general', 'recording', 'learning', 'apps', 'snippets', 'account', 'settings'];

const profile = (fields) => ({
  bundle_id: 'code', display_name: 'VS Code', prompt_template: null, postprocess_mode: 'code', preferred_model: null,
  enabled: true, auto_apply_replacements: true, phonetic_match: false, code_case: 'snake', last_used_at: 1772440000,
  use_count: 3, is_persisted: true, ...fields,
});

// Every kind of text the sections can show: lists with rows, an auto-learned
// correction, statistics, a dynamic and a static snippet.
const filled = (overrides = {}) => mainAnswers({
  list_app_profiles: { value: [profile(), profile({ bundle_id: 'firefox-esr', display_name: 'Firefox', enabled: false })] },
  save_app_profile: { value: null },
  list_snippets: { value: [
    { id: 1, trigger: 'sign off', expansion: 'Best,\nAsha', is_dynamic: false, created_at: 1772440000 },
    { id: 2, trigger: 'today', expansion: '{{date}}', is_dynamic: true, created_at: 1772440000 },
  ] },
  list_top_corrections: { value: [{ id: 1, wrong: 'get hub', right: 'GitHub', context: null, app_bundle_id: 'code',
    count: 3, last_seen_at: 1772445000, source: 'auto' }] },
  list_top_vocabulary: { value: [{ id: 7, term: 'GitHub', weight: 0.69, source: 'manual', app_bundle_id: null,
    created_at: 1772445000 }] },
  usage_window: { value: { words: 1200, dictations: 30, duration_ms_total: 600000, edited: 2, avg_latency_ms: 420 } },
  daily_buckets: { value: [{ day: '2026-03-01', words: 300, dictations: 8 }, { day: '2026-03-02', words: 900, dictations: 22 }] },
  app_breakdown: { value: [{ app_bundle_id: 'code', app_name: 'VS Code', words: 1200, dictations: 30 }] },
  ...overrides,
});

// The main page with the measuring routines below installed.
async function openMain(answers) {
  const o = await openPage(env, '/index.html', { answers, reducedMotion: 'reduce' });
  await settle(o.page);
  await installMeasures(o.page);
  return o;
}

async function show(o, section) {
  await o.page.click(`.nav-item[data-section=${section}]`);
  await settle(o.page);
}

// In the Apps and Snippets sections: the add form and the first card open.
async function openFormsAndCards(page, section) {
  const list = { apps: 'app-profiles-list', snippets: 'snippets-list' }[section];
  if (!list) return;
  await page.click(section === 'apps' ? '#apps-add-btn' : '#snippet-add-btn');
  await page.locator(`#${list} .card-header`).first().click();
}

// Installs the measuring routines in the page. A colour is composed over the
// backgrounds of the element's ancestors (and dimmed by their opacity), as it
// is painted; background images are not taken into account.
const installMeasures = (page) => page.evaluate(() => {
  const parse = (text) => {
    const m = /^rgba?\(([^)]*)\)$/.exec(text);
    if (!m) throw new Error(`unexpected colour ${text}`);
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [r, g, b, a];
  };
  const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
  const backgroundOf = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const colour = parse(getComputedStyle(e).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] === 1) break;
    }
    return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
  };
  const opacityOf = (element) => {
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    return opacity;
  };
  const luminance = ([r, g, b]) => {
    const channel = (v) => { const c = v / 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const painted = (colour, element, background) => {
    const [r, g, b, a] = parse(colour);
    return over([r, g, b, a * opacityOf(element)], background);
  };
  // Colours and opacities are read once their transitions have ended.
  const transitionsEnded = () => Promise.allSettled(document.getAnimations()
    .filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished));
  window.__measure = { parse, backgroundOf, painted, ratio, transitionsEnded };
});

// Every visible text of the page that is below its WCAG AA minimum: 4.5:1, or
// 3:1 for large text (24 px, or 18.66 px bold). Decorations hidden from
// assistive technology, disabled controls and the dimmed cards of profiles
// whose learning is off are inactive parts and not measured.
const lowContrastTexts = (page) => page.evaluate(async () => {
  const { backgroundOf, painted, ratio, transitionsEnded } = window.__measure;
  await transitionsEnded();
  const failures = [];
  for (const element of document.querySelectorAll('body *')) {
    const field = element.matches('input, textarea');
    const placeholder = field && element.placeholder !== '' && element.value === '';
    const ownText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (!ownText && !placeholder) continue;
    if (element.getClientRects().length === 0 || getComputedStyle(element).visibility === 'hidden') continue;
    if (element.closest('[aria-hidden="true"], .profile-card.is-disabled') || element.closest(':disabled')) continue;
    const style = getComputedStyle(element);
    const background = backgroundOf(element);
    const colour = placeholder ? getComputedStyle(element, '::placeholder').color : style.color;
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const contrast = ratio(painted(colour, element, background), background);
    if (contrast < (large ? 3 : 4.5)) {
      const text = (placeholder ? `[placeholder] ${element.placeholder}` : element.textContent).trim().slice(0, 40);
      failures.push(`${contrast.toFixed(2)}:1 ${element.tagName.toLowerCase()}.${element.className} "${text}"`);
    }
  }
  return failures;
});

describe('text contrast', () => {
  test('every text of every section reads at the WCAG AA contrast', async () => {
    const o = await openMain(filled());
    const failures = [];
    const check = async (page, where) => { for (const f of await lowContrastTexts(page)) failures.push(`${where}: ${f}`); };
    await o.mock.emit('toast', 'Microphone "USB Headset" not found');
    await o.page.clock.runFor(20);
    for (const section of SECTIONS) {
      await show(o, section);
      await openFormsAndCards(o.page, section);
      if (section === 'apps') {
        // A save shows its status line.
        await o.page.locator('#app-profiles-list .profile-card').first().locator('label.switch:has(.profile-phonetic)').click();
        await settle(o.page);
      }
      await check(o.page, section);
    }
    await show(o, 'recording');
    await o.page.click('#toggle-hotkey-set');
    await check(o.page, 'shortcut capture');

    const out = await openMain(filled({ signin_status: { value: SIGNED_OUT }, start_google_signin: { error: 'Sign-in timed out' } }));
    await out.page.click('#signin-google-btn');
    await settle(out.page);
    await check(out.page, 'sign-in screen');
    assert.deepEqual(failures, []);
  });

  test('the hint lines, the stored-data line and the section kickers reach 4.5:1 on their own', async () => {
    // Also when a change hides one of them from the scan above.
    const o = await openMain(filled());
    const named = [['recording', '#section-recording .setting-hint'], ['learning', '#db-health-line'],
      ...SECTIONS.map((s) => [s, `#section-${s} .section-kicker`])];
    for (const [section, selector] of named) {
      await show(o, section);
      const [text, contrast] = await o.page.locator(selector).first().evaluate(async (e) => {
        const { backgroundOf, painted, ratio, transitionsEnded } = window.__measure;
        await transitionsEnded();
        const background = backgroundOf(e);
        return [e.textContent, ratio(painted(getComputedStyle(e).color, e, background), background)];
      });
      assert.ok(text.trim() !== '' && contrast >= 4.5, `${selector} "${text}": ${contrast.toFixed(2)}:1`);
    }
  });
});

// The control at the focus, or null once the focus comes back to one seen
// since `fresh` (or leaves the page past the last control, as "body").
// Its ring is what it shows: the track of a switch (the input is invisible),
// else the control itself. A ring is plainly visible when it is a solid
// outline of 2 px or more whose colour stands out at 3:1 from what lies
// around it.
const focusStop = (page, fresh) => page.evaluate(async (reset) => {
  const { backgroundOf, painted, ratio, transitionsEnded } = window.__measure;
  await transitionsEnded();
  if (reset || !window.__seen) window.__seen = new Set();
  const focused = document.activeElement;
  if (focused === document.body) return 'body';
  if (window.__seen.has(focused)) return null;
  window.__seen.add(focused);
  const isSwitch = focused.matches('.switch input');
  const ring = isSwitch ? focused.nextElementSibling : focused;
  const style = getComputedStyle(ring);
  const around = backgroundOf(ring.parentElement);
  return {
    label: `${focused.tagName.toLowerCase()}:${focused.id || focused.dataset.section || focused.className}`,
    kind: isSwitch ? 'switch' : focused.matches('.nav-item') ? 'nav-item' : focused.matches('.card-header')
      ? 'card-header' : focused.type === 'checkbox' ? 'checkbox' : focused.tagName.toLowerCase(),
    outline: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`,
    visible: focused.matches(':focus-visible'),
    ring: style.outlineStyle === 'solid' && parseFloat(style.outlineWidth) >= 2
      && ratio(painted(style.outlineColor, ring, around), around) >= 3,
  };
}, fresh);

// Tabs through the page from the current focus until the focus comes back to
// a control it has seen, and returns every control once.
async function tabStops(page) {
  const stops = [];
  for (let i = 0; i < 120; i++) {
    await page.keyboard.press('Tab');
    const stop = await focusStop(page, i === 0);
    if (stop === null) break;
    if (stop !== 'body') stops.push(stop);
  }
  return stops;
}

describe('keyboard focus', () => {
  test('every control reached with Tab shows a plainly visible ring', async () => {
    const o = await openMain(filled());
    const stops = [];
    for (const section of SECTIONS) {
      await o.page.focus(`.nav-item[data-section=${section}]`);
      await o.page.keyboard.press('Enter');
      await settle(o.page);
      await openFormsAndCards(o.page, section);
      stops.push(...await tabStops(o.page));
    }
    const out = await openMain(filled({ signin_status: { value: SIGNED_OUT } }));
    stops.push(...await tabStops(out.page));

    assert.deepEqual(stops.filter((s) => !s.visible || !s.ring).map((s) => `${s.label} (outline ${s.outline})`), []);
    const kinds = new Set(stops.map((s) => s.kind));
    for (const kind of ['nav-item', 'button', 'select', 'input', 'textarea', 'checkbox', 'switch', 'card-header', 'a']) {
      assert.ok(kinds.has(kind), `no ${kind} was reached with Tab`);
    }
  });
});
