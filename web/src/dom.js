// @ts-check
// Small helpers shared by the pages.

/**
 * The page's own element with this id, typed as its HTML declares it.
 * @template {string} Id
 * @param {Id} id
 * @returns {PageElements[Id]}
 */
export function byId(id) {
  return /** @type {PageElements[Id]} */ (document.getElementById(id));
}

/**
 * Creates an element with a class and plain text content.
 * @template {keyof HTMLElementTagNameMap} Tag
 * @param {Tag} tag
 * @param {string} [className]
 * @param {string} [text]
 * @returns {HTMLElementTagNameMap[Tag]}
 */
export function textElement(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

/**
 * The first character of the trimmed name in upper case, "?" when there is none.
 * @param {string | null | undefined} name
 */
export function initialOf(name) {
  const first = [...String(name ?? '').trim()][0];
  return first === undefined ? '?' : first.toUpperCase();
}

/** @param {unknown} text */
export function isBlank(text) {
  return typeof text !== 'string' || text.trim() === '';
}

const WEB_FONTS =
  'https://fonts.googleapis.com/css2?family=DM+Sans:wght@400;500;600;700' +
  '&family=Space+Grotesk:wght@500;600;700&family=JetBrains+Mono:wght@400;500' +
  '&family=Courier+Prime&display=swap';

/**
 * Adds the web-font style sheet so that a missing or slow network never holds
 * up a paint: a sheet for another medium blocks nothing, and it applies to the
 * screen only once it has arrived. System fonts stand in meanwhile.
 */
export function loadWebFonts() {
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.media = 'print';
  link.href = WEB_FONTS;
  link.addEventListener('load', () => { link.media = 'all'; }, { once: true });
  document.head.appendChild(link);
}
