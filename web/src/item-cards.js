// @ts-check
// What the Apps and Snippets sections share: the expandable card that saves
// itself, its save status line, the filter box and the reloading list.
import { invoke } from './bridge.js';
import { byId, textElement } from './dom.js';

export const SAVE_DELAY_MS = 350;
export const STATUS_CLEAR_MS = 1600;

/** @typedef {{ card: HTMLElement, flush: () => void, matches: (query: string) => boolean }} ListCard */

/**
 * A card: a header that expands and collapses it and a body. `header` holds
 * the header's content; a control inside it (a switch) does not expand the card.
 * @param {string} className
 * @param {Array<string | Node>} headerContent
 */
export function expandableCard(className, headerContent) {
  const card = textElement('div', `profile-card ${className}`.trim());
  const header = textElement('div', 'card-header');
  header.setAttribute('role', 'button');
  header.tabIndex = 0;
  header.setAttribute('aria-expanded', 'false');
  const chevron = textElement('span', 'card-chevron', '▾');
  header.append(...headerContent, chevron);
  chevron.setAttribute('aria-hidden', 'true');
  const body = textElement('div', 'card-body');
  const toggle = () => {
    const expanded = card.classList.toggle('is-expanded');
    header.setAttribute('aria-expanded', String(expanded));
  };
  /** @param {EventTarget | null} target */
  const isControl = (target) => target instanceof Element && target.closest('input, label, select, textarea, button');
  header.addEventListener('click', (event) => {
    if (!isControl(event.target)) toggle();
  });
  header.addEventListener('keydown', (event) => {
    if (event.target !== header || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    toggle();
  });
  card.append(header, body);
  return { card, header, body };
}

/**
 * A labelled row of a card body.
 * @param {string} label
 * @param {HTMLElement} control
 * @param {Node} [hint]
 */
export function field(label, control, hint) {
  const row = textElement('div', 'card-field');
  const caption = textElement('label', 'card-field-label', label);
  if (control.id) caption.htmlFor = control.id;
  row.append(caption, control);
  if (hint) row.append(hint);
  return row;
}

let nextControlId = 1;

/**
 * A form control with an id of its own, so that its label points at it.
 * @template {keyof HTMLElementTagNameMap} Tag
 * @param {Tag} tag
 * @param {string} className
 * @param {Record<string, string>} [attributes]
 */
export function control(tag, className, attributes = {}) {
  const element = document.createElement(tag);
  element.className = className;
  element.id = `card-control-${nextControlId++}`;
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  return element;
}

/**
 * An on/off switch; `labelText` names it for assistive technology.
 * @param {boolean} checked
 * @param {string} labelText
 */
export function switchControl(checked, labelText) {
  const wrapper = textElement('label', 'switch');
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.setAttribute('role', 'switch');
  input.setAttribute('aria-label', labelText);
  input.checked = checked;
  const track = textElement('span', 'switch-track');
  track.setAttribute('aria-hidden', 'true');
  wrapper.append(input, track);
  return { wrapper, input };
}

/**
 * A switch row of a card body: the title, a line of explanation (a text, or
 * parts as `paragraph` takes them) and the switch.
 * @param {string} title
 * @param {string | ParagraphParts} explanation
 * @param {boolean} checked
 */
export function switchRow(title, explanation, checked) {
  const { wrapper, input } = switchControl(checked, title);
  const row = textElement('div', 'card-switch-row');
  const copy = textElement('div', 'card-switch-copy');
  const parts = Array.isArray(explanation) ? explanation : [explanation];
  copy.append(textElement('span', 'card-field-label', title), paragraph('setting-hint', parts));
  row.append(copy, wrapper);
  return { row, input };
}

/** @typedef {Array<string | [keyof HTMLElementTagNameMap, string]>} ParagraphParts */

/**
 * A paragraph built from plain texts and [tag, text] pairs: no markup is parsed.
 * @param {string} className
 * @param {ParagraphParts} parts
 * @param {keyof HTMLElementTagNameMap} [tag]
 */
export function paragraph(className, parts, tag = 'p') {
  const element = textElement(tag, className);
  for (const part of parts) {
    element.append(Array.isArray(part) ? textElement(part[0], '', part[1]) : document.createTextNode(part));
  }
  return element;
}

/**
 * @param {Array<[string, string]>} choices
 * @param {string | null | undefined} current
 */
export function selectControl(choices, current) {
  const select = control('select', 'select');
  for (const [value, text] of choices) {
    const option = document.createElement('option');
    option.value = value;
    option.textContent = text;
    select.append(option);
  }
  // A stored value the page offers no choice for stays selected, so that an
  // unrelated edit never replaces it behind the user's back.
  if (!choices.some(([value]) => value === current) && typeof current === 'string') {
    const option = document.createElement('option');
    option.value = current;
    option.textContent = current;
    select.append(option);
  }
  select.value = current ?? choices[0][0];
  return select;
}

/**
 * The save status line of a card (a live region whose `data-state` is saving,
 * saved or error). With `keepPendingClear`, a new status leaves an earlier
 * clear scheduled; that clear then removes only a "Saved".
 */
export function statusLine({ keepPendingClear = false } = {}) {
  const element = textElement('span', 'save-status');
  element.setAttribute('role', 'status');
  element.setAttribute('aria-live', 'polite');
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let clearTimer;
  const cancelClear = () => {
    clearTimeout(clearTimer);
    clearTimer = undefined;
  };
  /**
   * @param {string} text
   * @param {'saving' | 'saved' | 'error'} state
   */
  const show = (text, state) => {
    if (!keepPendingClear) cancelClear();
    element.textContent = text;
    element.dataset.state = state;
  };
  return {
    element,
    show,
    /** "Saved", cleared after a while. */
    saved() {
      show('Saved', 'saved');
      clearTimer = setTimeout(() => {
        clearTimer = undefined;
        if (keepPendingClear && element.dataset.state !== 'saved') return;
        element.textContent = '';
        delete element.dataset.state;
      }, STATUS_CLEAR_MS);
    },
  };
}

/**
 * Runs `save` once the card has been left alone for SAVE_DELAY_MS.
 * @param {() => unknown} save
 */
export function delayedSave(save) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  const cancel = () => {
    clearTimeout(timer);
    timer = undefined;
  };
  return {
    restart() {
      cancel();
      timer = setTimeout(() => {
        timer = undefined;
        save();
      }, SAVE_DELAY_MS);
    },
    cancel,
    /** Saves now when a save is waiting. */
    flush() {
      if (timer === undefined) return;
      cancel();
      save();
    },
  };
}

/**
 * A list of cards loaded by one command. Each card is {card, flush(), matches(query)}.
 * Before the list is asked for again, every card's waiting save is sent: the
 * back end answers commands in the order they arrive, so the new list already
 * holds what was typed.
 * @template {'list_app_profiles' | 'list_snippets'} Name
 * @param {{ command: Name, listId: string, searchId: string, emptyState: () => Node,
 *   failureText: (error: unknown) => string, makeCard: (item: CommandAnswer<Name>[number]) => ListCard }} list
 */
export function cardList({ command, listId, searchId, emptyState, failureText, makeCard }) {
  /** @type {ListCard[]} */
  let cards = [];

  const applyFilter = () => {
    const query = /** @type {HTMLInputElement} */ (byId(searchId)).value.trim().toLowerCase();
    for (const entry of cards) entry.card.classList.toggle('is-filtered-out', query !== '' && !entry.matches(query));
  };

  const flushAll = () => {
    for (const entry of cards) entry.flush();
  };

  async function reload() {
    flushAll();
    let items;
    try {
      // The command is one of the two, so its answer is the list of its records.
      items = /** @type {CommandAnswer<Name>} */ (await invoke(/** @type {'list_app_profiles' | 'list_snippets'} */ (command)));
    } catch (err) {
      console.error(`${command} failed:`, err);
      flushAll();
      cards = [];
      byId(listId).replaceChildren(textElement('div', 'empty-state', failureText(err)));
      return;
    }
    const list = Array.isArray(items) ? items.filter((item) => item && typeof item === 'object') : [];
    const search = /** @type {HTMLInputElement} */ (byId(searchId));
    // A card edited while the list was on its way still gets its save.
    flushAll();
    if (list.length === 0) {
      cards = [];
      byId(listId).replaceChildren(emptyState());
      search.classList.add('hidden');
      search.value = '';
      return;
    }
    search.classList.toggle('hidden', list.length < 5);
    cards = list.map((item) => makeCard(item));
    byId(listId).replaceChildren(...cards.map((entry) => entry.card));
    applyFilter();
  }

  byId(searchId).addEventListener('input', applyFilter);
  return { reload, flushAll };
}

/**
 * The add form's toggle: shows or hides the form, focusing `focusId` when shown.
 * @param {string} formId
 * @param {string} focusId
 */
export function toggleForm(formId, focusId) {
  const form = byId(formId);
  const hidden = form.classList.toggle('hidden');
  if (!hidden) byId(focusId).focus();
}
