// @ts-check
// The Apps section: one card per application profile, each saving itself,
// the filter and the manual add.
import { invoke } from './bridge.js';
import { byId, initialOf, textElement } from './dom.js';
import { sectionRefresh } from './sections.js';
import {
  cardList, control, delayedSave, expandableCard, field, paragraph, selectControl, statusLine,
  switchControl, switchRow, toggleForm,
} from './item-cards.js';

const MODES = ['default', 'markdown', 'plain', 'code'];
/** @type {Record<string, string>} */
const MODE_HINTS = {
  default: 'Sentences, light punctuation cleanup',
  markdown: 'Preserves headings, bullets, code blocks',
  plain: 'Strip formatting · pure text',
  code: 'snake/camel/kebab tokens, no prose',
};
/** @type {Array<[string, string]>} */
const CODE_CASES = [['snake', 'snake_case'], ['camel', 'camelCase'], ['kebab', 'kebab-case']];

/**
 * "3 dictations", "1 dictation", "Not used yet".
 * @param {number} useCount
 */
function usageText(useCount) {
  const n = Number(useCount) || 0;
  if (n <= 0) return 'Not used yet';
  return n === 1 ? '1 dictation' : `${n} dictations`;
}

/**
 * How long ago `lastUsedAt` (Unix seconds) was, as of `now` (Unix seconds).
 * @param {number | null} lastUsedAt
 * @param {number} now
 */
function lastUsedText(lastUsedAt, now) {
  if (!lastUsedAt) return 'never used yet';
  const seconds = Math.max(0, now - lastUsedAt);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}

/**
 * The same two models the Recording section offers, with their texts.
 * @returns {Array<[string, string]>}
 */
function modelChoices() {
  return [['', 'Use global default'], ...[...byId('model-select').options].map((o) => /** @type {[string, string]} */ ([o.value, o.textContent]))];
}

/** @param {string} text */
function trimmedOrNull(text) {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

/** @param {PageRecord['AppProfileRow']} loaded */
function profileCard(loaded) {
  let record = { ...loaded };
  const name = String(record.display_name ?? '');
  const bundleId = String(record.bundle_id ?? '');
  const now = Math.floor(Date.now() / 1000);

  const learning = switchControl(record.enabled !== false, 'Learning');
  learning.wrapper.classList.add('card-header-switch');
  const titles = textElement('div', 'card-titles');
  titles.append(
    textElement('span', 'card-title', name),
    textElement('span', 'card-meta', `${usageText(record.use_count)} · ${lastUsedText(record.last_used_at, now)}`),
  );
  const avatar = textElement('span', 'card-avatar', initialOf(name));
  avatar.setAttribute('aria-hidden', 'true');
  const { card, body } = expandableCard('', [avatar, titles, learning.wrapper]);
  card.dataset.bundleId = bundleId;
  card.dataset.name = name.toLowerCase();
  card.classList.toggle('is-disabled', record.enabled === false);

  const prompt = control('textarea', 'text-input text-area profile-prompt', {
    rows: '3', placeholder: 'e.g. Kubernetes, PostgreSQL, TypeScript, GraphQL',
  });
  prompt.value = record.prompt_template ?? '';
  const mode = selectControl(MODES.map((m) => [m, m]), record.postprocess_mode);
  const modeHint = textElement('p', 'setting-hint mode-hint');
  const model = selectControl(modelChoices(), record.preferred_model ?? '');
  const codeCase = selectControl(CODE_CASES, record.code_case);
  const caseRow = field('Code identifier case', codeCase);
  caseRow.classList.add('profile-case-row');
  const autoApply = switchRow('Auto-apply replacements', 'Apply learned corrections after paste.',
    record.auto_apply_replacements !== false);
  const phonetic = switchRow('Phonetic match', 'Match similar-sounding words to learned terms.',
    record.phonetic_match !== false);
  const status = statusLine();
  const reset = textElement('button', 'btn btn-danger', 'Reset');
  reset.type = 'button';
  reset.disabled = record.is_persisted !== true;

  mode.classList.add('profile-mode');
  model.classList.add('profile-model');
  codeCase.classList.add('profile-case');
  autoApply.input.classList.add('profile-auto-apply');
  phonetic.input.classList.add('profile-phonetic');
  learning.input.classList.add('profile-enabled');
  reset.classList.add('profile-reset');

  const showMode = () => {
    modeHint.textContent = MODE_HINTS[mode.value] ?? '';
    caseRow.classList.toggle('hidden', mode.value !== 'code');
  };
  showMode();

  const bundleLine = textElement('div', 'card-field');
  bundleLine.append(textElement('span', 'card-field-label', 'Bundle ID'), textElement('code', 'bundle-id', bundleId));
  const footer = textElement('div', 'card-footer');
  footer.append(status.element, reset);
  body.append(
    bundleLine,
    field('Vocabulary prompt', prompt),
    field('Postprocess mode', mode, modeHint),
    field('Preferred model', model),
    caseRow,
    autoApply.row,
    phonetic.row,
    footer,
  );

  async function save() {
    pending.cancel();
    const next = {
      bundle_id: record.bundle_id,
      display_name: record.display_name,
      prompt_template: trimmedOrNull(prompt.value),
      postprocess_mode: mode.value,
      preferred_model: trimmedOrNull(model.value),
      enabled: learning.input.checked,
      auto_apply_replacements: autoApply.input.checked,
      phonetic_match: phonetic.input.checked,
      code_case: codeCase.value,
      last_used_at: record.last_used_at ?? null,
      use_count: record.use_count ?? 0,
      is_persisted: true,
    };
    status.show('Saving…', 'saving');
    try {
      await invoke('save_app_profile', { profile: next });
    } catch (err) {
      console.error('save_app_profile failed:', err);
      status.show(`Failed: ${err}`, 'error');
      return;
    }
    record = next;
    status.saved();
    card.classList.toggle('is-disabled', !record.enabled);
    reset.disabled = false;
  }
  const pending = delayedSave(save);

  prompt.addEventListener('input', pending.restart);
  for (const select of [mode, model, codeCase]) {
    select.addEventListener('input', pending.restart);
    select.addEventListener('change', pending.restart);
  }
  mode.addEventListener('change', showMode);
  for (const toggle of [learning.input, autoApply.input, phonetic.input]) toggle.addEventListener('change', save);
  reset.addEventListener('click', async () => {
    const question = `Reset the profile for "${record.display_name}"? ` +
      'Saved customisations will be removed; transcription history is kept.';
    if (!window.confirm(question)) return;
    // The customisations are going: a save still waiting would bring them back.
    pending.cancel();
    try {
      await invoke('delete_app_profile', { bundleId: record.bundle_id });
    } catch (err) {
      console.error('delete_app_profile failed:', err);
      window.alert(`Failed to reset profile: ${err}`);
      return;
    }
    await profiles.reload();
  });

  return {
    card,
    flush: pending.flush,
    matches: (/** @type {string} */ query) =>
      /** @type {string} */ (card.dataset.name).includes(query) || bundleId.toLowerCase().includes(query),
  };
}

function emptyState() {
  const block = textElement('div', 'empty-state empty-cta');
  const glyph = textElement('span', 'empty-cta-glyph', '⌘');
  glyph.setAttribute('aria-hidden', 'true');
  block.append(
    glyph,
    textElement('strong', 'empty-cta-title', 'One profile per app'),
    textElement('p', '', 'Dictate into VS Code, Slack, or any app — it shows up here. ' +
      'Tune vocabulary, cleanup mode, and which model handles it.'),
    paragraph('', ['Or click ', ['em', 'Add app manually'], ' above to pre-configure one.']),
  );
  return block;
}

/** @type {ReturnType<typeof profileList>} set by initApps */
let profiles;

function profileList() {
  return cardList({
    command: 'list_app_profiles',
    listId: 'app-profiles-list',
    searchId: 'apps-search',
    emptyState,
    failureText: (/** @type {unknown} */ err) => `Failed to load app profiles (${err}).`,
    makeCard: profileCard,
  });
}

function closeAddForm() {
  byId('apps-add-form').classList.add('hidden');
  byId('apps-add-name').value = '';
  byId('apps-add-bundle').value = '';
}

async function addProfile() {
  const displayName = byId('apps-add-name').value.trim();
  const bundleId = byId('apps-add-bundle').value.trim();
  if (displayName === '' || bundleId === '') {
    window.alert('Both display name and bundle ID are required.');
    return;
  }
  const profile = {
    bundle_id: bundleId,
    display_name: displayName,
    prompt_template: null,
    postprocess_mode: 'default',
    preferred_model: null,
    enabled: true,
    auto_apply_replacements: true,
    phonetic_match: false,
    code_case: 'snake',
    last_used_at: null,
    use_count: 0,
    is_persisted: true,
  };
  try {
    await invoke('save_app_profile', { profile });
  } catch (err) {
    console.error('save_app_profile (manual add) failed:', err);
    window.alert(`Failed to add profile: ${err}`);
    return;
  }
  closeAddForm();
  await profiles.reload();
}

export function initApps() {
  profiles = profileList();
  byId('apps-add-btn').addEventListener('click', () => toggleForm('apps-add-form', 'apps-add-name'));
  byId('apps-add-cancel').addEventListener('click', closeAddForm);
  byId('apps-add-confirm').addEventListener('click', addProfile);
  sectionRefresh.apps = profiles.reload;
}
