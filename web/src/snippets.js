// @ts-check
// The Snippets section: one card per trigger phrase, each saving itself, the
// filter and the add form.
import { invoke } from './bridge.js';
import { byId, textElement } from './dom.js';
import { sectionRefresh } from './sections.js';
import { cardList, control, delayedSave, expandableCard, field, paragraph, statusLine, switchRow, toggleForm } from './item-cards.js';

const META_LENGTH = 60;
const TOKENS = ['{{date}}', '{{time}}', '{{day}}', '{{clipboard}}', '{{selection}}'];
const EXPANSION_PLACEHOLDER = 'Best,\n[your name]';

/**
 * The expansion on one line, cut to its first 60 characters.
 * @param {string} expansion
 */
function expansionPreview(expansion) {
  const line = String(expansion ?? '').replace(/\s+/g, ' ').trim();
  if (line === '') return '(empty expansion)';
  return [...line].slice(0, META_LENGTH).join('');
}

/**
 * @param {string} separator
 * @returns {import('./item-cards.js').ParagraphParts}
 */
function tokenParts(separator) {
  return TOKENS.flatMap((token, i) => (i === 0 ? [['code', token]] : [separator, ['code', token]]));
}

/** @param {PageRecord['SnippetRow']} loaded */
function snippetCard(loaded) {
  let record = { ...loaded };
  const glyph = textElement('span', 'snippet-glyph');
  glyph.setAttribute('aria-hidden', 'true');
  const title = textElement('span', 'card-title');
  const tag = textElement('span', 'snippet-tag');
  const titleLine = textElement('span', 'card-title-line');
  titleLine.append(title, tag);
  const meta = textElement('span', 'card-meta');
  const titles = textElement('div', 'card-titles');
  titles.append(titleLine, meta);
  const { card, body } = expandableCard('snippet-card', [glyph, titles]);

  const showHeader = () => {
    const dynamic = record.is_dynamic === true;
    glyph.textContent = dynamic ? '❯' : '▤';
    title.textContent = String(record.trigger ?? '');
    tag.textContent = dynamic ? 'DYNAMIC' : 'STATIC';
    meta.textContent = expansionPreview(record.expansion);
    card.dataset.id = String(record.id);
    card.dataset.trigger = String(record.trigger ?? '').toLowerCase();
    card.dataset.expansion = String(record.expansion ?? '').toLowerCase();
  };
  showHeader();

  const trigger = control('input', 'text-input snippet-trigger', { type: 'text', placeholder: 'insert email signature' });
  trigger.value = String(record.trigger ?? '');
  const expansion = control('textarea', 'text-input text-area snippet-expansion', { rows: '4', placeholder: EXPANSION_PLACEHOLDER });
  expansion.value = String(record.expansion ?? '');
  const dynamic = switchRow('Dynamic expansion', ['Resolve ', ...tokenParts(' · '), ' at paste time.'],
    record.is_dynamic === true);
  dynamic.input.classList.add('snippet-dynamic');
  const status = statusLine({ keepPendingClear: true });
  const remove = textElement('button', 'btn btn-danger', 'Delete');
  remove.type = 'button';
  remove.classList.add('snippet-delete');
  const footer = textElement('div', 'card-footer');
  footer.append(status.element, remove);
  body.append(field('Trigger phrase', trigger), field('Expansion', expansion), dynamic.row, footer);

  async function save() {
    pending.cancel();
    const next = {
      id: record.id,
      trigger: trigger.value.trim(),
      expansion: expansion.value,
      is_dynamic: dynamic.input.checked,
      created_at: record.created_at ?? 0,
    };
    if (next.trigger === '' || next.expansion === '') {
      status.show('Trigger and expansion required', 'error');
      return;
    }
    status.show('Saving…', 'saving');
    try {
      await invoke('save_snippet', { snippet: next });
    } catch (err) {
      console.error('save_snippet failed:', err);
      status.show(`Failed: ${err}`, 'error');
      return;
    }
    record = next;
    status.saved();
    showHeader();
  }
  const pending = delayedSave(save);

  trigger.addEventListener('input', pending.restart);
  expansion.addEventListener('input', pending.restart);
  dynamic.input.addEventListener('change', save);
  remove.addEventListener('click', async () => {
    if (!window.confirm(`Delete snippet "${record.trigger}"?`)) return;
    pending.cancel();
    try {
      await invoke('delete_snippet', { id: record.id });
    } catch (err) {
      console.error('delete_snippet failed:', err);
      window.alert(`Failed to delete: ${err}`);
      return;
    }
    await snippets.reload();
  });

  return {
    card,
    flush: pending.flush,
    matches: (/** @type {string} */ query) =>
      /** @type {string} */ (card.dataset.trigger).includes(query)
      || /** @type {string} */ (card.dataset.expansion).includes(query),
  };
}

function emptyState() {
  const block = textElement('div', 'empty-state empty-cta');
  const glyph = textElement('span', 'empty-cta-glyph', '❯');
  glyph.setAttribute('aria-hidden', 'true');
  block.append(
    glyph,
    textElement('strong', 'empty-cta-title', 'Snippets save typing'),
    paragraph('', [
      'Say a trigger phrase while dictating; velmora expands it inline. Static for fixed text, dynamic for tokens like ',
      ['code', '{{date}}'], '.',
    ]),
    paragraph('', ['Click ', ['em', '+ Add snippet'], ' above to create your first.']),
  );
  return block;
}

/** @type {ReturnType<typeof snippetList>} set by initSnippets */
let snippets;

function snippetList() {
  return cardList({
    command: 'list_snippets',
    listId: 'snippets-list',
    searchId: 'snippets-search',
    emptyState,
    failureText: (/** @type {unknown} */ err) => `Failed to load snippets (${err}).`,
    makeCard: snippetCard,
  });
}

function closeAddForm() {
  byId('snippet-add-form').classList.add('hidden');
  byId('snippet-add-trigger').value = '';
  byId('snippet-add-expansion').value = '';
  byId('snippet-add-dynamic').checked = false;
}

async function addSnippet() {
  const trigger = byId('snippet-add-trigger').value.trim();
  const expansion = byId('snippet-add-expansion').value;
  if (trigger === '' || expansion === '') {
    window.alert('Both trigger and expansion are required.');
    return;
  }
  const snippet = { id: 0, trigger, expansion, is_dynamic: byId('snippet-add-dynamic').checked, created_at: 0 };
  try {
    await invoke('save_snippet', { snippet });
  } catch (err) {
    console.error('save_snippet failed:', err);
    window.alert(`Failed to add: ${err}`);
    return;
  }
  closeAddForm();
  await snippets.reload();
}

export function initSnippets() {
  snippets = snippetList();
  byId('snippet-add-btn').addEventListener('click', () => toggleForm('snippet-add-form', 'snippet-add-trigger'));
  byId('snippet-add-cancel').addEventListener('click', closeAddForm);
  byId('snippet-add-confirm').addEventListener('click', addSnippet);
  sectionRefresh.snippets = snippets.reload;
}
