// @ts-check
// The Learning section: learned corrections and vocabulary with Forget, the
// privacy switches, the database line and Clear data.
import { invoke } from './bridge.js';
import { byId, textElement } from './dom.js';
import { page, saveSettings } from './settings-record.js';

export const CLEAR_DATA_QUESTION =
  'This will delete every saved transcription, correction, learned vocabulary term, app profile, ' +
  'snippet (the built-in ones too) and kept recording on this machine. Continue?';

export async function refreshDbHealth() {
  const line = byId('db-health-line');
  try {
    const health = await invoke('db_health');
    line.textContent = `Stored: ${health.transcriptions} transcriptions, ${health.corrections} corrections, ` +
      `${health.vocabulary} vocab terms.`;
  } catch (err) {
    line.textContent = `DB unavailable (${err}).`;
  }
}

/** @param {() => void} onClick */
function forgetButton(onClick) {
  const button = textElement('button', 'btn btn-ghost forget-btn', 'Forget');
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

/** @param {PageRecord['CorrectionRow']} row */
function correctionRow(row) {
  const element = textElement('div', 'learning-row');
  element.setAttribute('role', 'listitem');
  const pair = textElement('div', 'pair');
  pair.append(
    textElement('span', 'wrong', row.wrong === '' ? '(insertion)' : String(row.wrong)),
    textElement('span', 'arrow', '→'),
    textElement('span', 'right', row.right === '' ? '(deletion)' : String(row.right)),
  );
  if (row.source === 'auto') {
    const chip = textElement('span', 'row-source-chip', 'auto');
    chip.title = 'Auto-learned from edits in the focused app';
    pair.append(chip);
  }
  const app = row.app_bundle_id === null || row.app_bundle_id === undefined ? 'any' : String(row.app_bundle_id);
  element.append(pair, textElement('div', 'meta', `×${row.count} · ${app}`),
    forgetButton(() => forgetCorrection(row)));
  return element;
}

/** @param {PageRecord['VocabularyRow']} row */
function vocabularyRow(row) {
  const element = textElement('div', 'learning-row');
  element.setAttribute('role', 'listitem');
  const app = row.app_bundle_id === null || row.app_bundle_id === undefined ? 'global' : String(row.app_bundle_id);
  element.append(
    textElement('span', 'term', String(row.term)),
    textElement('div', 'meta', app),
    textElement('div', 'meta', `w ${Number(row.weight).toFixed(2)}`),
    forgetButton(() => forgetVocabulary(row)),
  );
  return element;
}

/**
 * @template {'list_top_corrections' | 'list_top_vocabulary'} Name
 * @param {Name} command
 * @param {number} limit
 * @param {string} listId
 * @param {(row: CommandAnswer<Name>[number]) => Node} makeRow
 */
async function fillList(command, limit, listId, makeRow) {
  try {
    // The command is one of the two, so its answer is the list of its records.
    const rows = /** @type {CommandAnswer<Name>} */ (
      await invoke(/** @type {'list_top_corrections' | 'list_top_vocabulary'} */ (command), { limit }));
    const list = Array.isArray(rows) ? rows : [];
    byId(listId).replaceChildren(...list.map(makeRow));
    return list.length;
  } catch (err) {
    console.error(`${command} failed:`, err);
    return 0;
  }
}

export async function refreshLearningLists() {
  const corrections = await fillList('list_top_corrections', 20, 'top-corrections-table', correctionRow);
  const vocabulary = await fillList('list_top_vocabulary', 30, 'top-vocab-table', vocabularyRow);
  byId('corrections-count').textContent = String(corrections);
  byId('vocab-count').textContent = String(vocabulary);
  byId('memory-card').classList.toggle('is-empty', corrections === 0 && vocabulary === 0);
}

export function refreshLearning() {
  return Promise.all([refreshDbHealth(), refreshLearningLists()]);
}

/** @param {PageRecord['CorrectionRow']} row */
async function forgetCorrection(row) {
  if (!window.confirm(`Forget "${row.wrong}" → "${row.right}"? It won't re-learn this session.`)) return;
  try {
    await invoke('forget_correction', { id: row.id });
    await refreshLearning();
  } catch (err) {
    console.error('forget_correction failed:', err);
  }
}

/** @param {PageRecord['VocabularyRow']} row */
async function forgetVocabulary(row) {
  if (!window.confirm(`Forget vocab term "${row.term}"?`)) return;
  try {
    await invoke('forget_vocabulary', { id: row.id });
    await refreshLearning();
  } catch (err) {
    console.error('forget_vocabulary failed:', err);
  }
}

async function clearData() {
  if (!window.confirm(CLEAR_DATA_QUESTION)) return;
  const button = byId('clear-learning-btn');
  button.disabled = true;
  try {
    await invoke('wipe_learning_data');
    await refreshDbHealth();
  } catch (err) {
    console.error('Failed to wipe learning data:', err);
    byId('db-health-line').textContent = `Failed to wipe (${err}).`;
  }
  button.disabled = false;
}

export function fillPrivacySwitches() {
  byId('save-transcriptions').checked = page.settings.saveTranscriptions ?? true;
  byId('keep-audio-clips').checked = page.settings.keepAudioClips ?? false;
}

export function initLearning() {
  byId('clear-learning-btn').addEventListener('click', clearData);
  for (const id of ['save-transcriptions', 'keep-audio-clips']) {
    byId(id).addEventListener('change', async () => {
      try {
        await saveSettings();
      } catch (err) {
        console.error('Failed to save settings:', err);
      }
    });
  }
}
