// @ts-check
// The Dashboard: time saved against typing, the stat cards, the words-per-day
// sparkline and the applications dictated into, for the chosen period.
import { invoke } from './bridge.js';
import { byId, initialOf, textElement } from './dom.js';
import { sectionRefresh } from './sections.js';

const TYPING_WPM = 45;
const DICTATION_WPM = 150;
const BREAKDOWN_LIMIT = 5;
// The lifetime period charts its last 90 days.
const LIFETIME_CHART_DAYS = 90;

/** @param {number} days */
function periodWord(days) {
  if (days === 7) return 'this week';
  if (days === 0) return 'lifetime';
  return 'this month';
}

/**
 * Seconds saved by dictating `words` words instead of typing them.
 * @param {number} words
 */
function timeSavedSeconds(words) {
  if (!(words > 0)) return 0;
  return (words / TYPING_WPM) * 60 - (words / DICTATION_WPM) * 60;
}

/** @param {number} seconds */
function formatTimeSaved(seconds) {
  if (!(seconds > 0)) return '0 min';
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes - 60 * hours;
  return rest > 0 ? `${hours} h ${rest} min` : `${hours} h`;
}

/**
 * A count from the back end; anything that is not a number counts as 0.
 * @param {unknown} value
 */
function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** @param {unknown} value */
function grouped(value) {
  return count(value).toLocaleString();
}

// ---- sparkline -------------------------------------------------------------------

const SVG = 'http://www.w3.org/2000/svg';
const HEIGHT = 68;
const TOP = 12;
const SIDE = 6;
const PLOT_HEIGHT = 40;
const BASELINE = TOP + PLOT_HEIGHT;
const LABEL_Y = 64;
const TENSION = 0.175;
const ACCENT = '#C45B4D';
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const fixed = (/** @type {number} */ n) => n.toFixed(1);

/**
 * @param {string} tag
 * @param {Record<string, string | number>} attributes
 * @param {string} [text]
 */
function svgElement(tag, attributes, text) {
  const element = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, String(value));
  if (text !== undefined) element.textContent = text;
  return element;
}

/**
 * "1k", "1.3k" from a thousand on; a smaller value as a whole number.
 * @param {number} value
 */
function peakLabel(value) {
  if (value >= 1000) return `${(value / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  return String(Math.round(value));
}

/**
 * "Mar 2" from "2026-03-02" read as that day's local midnight; "" when it does not parse.
 * @param {unknown} text
 */
function dateLabel(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof text === 'string' ? text : '');
  if (!match) return '';
  const [year, month, day] = match.slice(1).map(Number);
  const date = new Date(year, month - 1, day);
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) return '';
  return `${MONTHS[date.getMonth()]} ${date.getDate()}`;
}

/** @param {Array<{ x: number, y: number }>} points */
function curveThrough(points) {
  const at = (/** @type {number} */ i) => points[Math.max(0, Math.min(points.length - 1, i))];
  let path = `M${fixed(points[0].x)},${fixed(points[0].y)}`;
  for (let i = 0; i + 1 < points.length; i++) {
    const [before, from, to, after] = [at(i - 1), at(i), at(i + 1), at(i + 2)];
    const c1 = { x: from.x + (to.x - before.x) * TENSION, y: from.y + (to.y - before.y) * TENSION };
    const c2 = { x: to.x - (after.x - from.x) * TENSION, y: to.y - (after.y - from.y) * TENSION };
    path += ` C${fixed(c1.x)},${fixed(c1.y)} ${fixed(c2.x)},${fixed(c2.y)} ${fixed(to.x)},${fixed(to.y)}`;
  }
  return path;
}

/**
 * Draws `values` into the svg element; `labels`, when one per value, mark the ends of the axis.
 * @param {SVGSVGElement} svg
 * @param {number[]} values
 * @param {string[]} labels
 */
function drawSparkline(svg, values, labels) {
  svg.replaceChildren();
  if (values.length === 0) return;
  const rendered = svg.getBoundingClientRect().width;
  const width = rendered > 60 ? rendered : 320;
  svg.setAttribute('viewBox', `0 0 ${width} ${HEIGHT}`);

  const hi = Math.max(...values, 1);
  const lo = Math.min(...values, 0);
  const range = Math.max(hi - lo, 0.000001);
  const y = (/** @type {number} */ v) => TOP + (1 - (v - lo) / range) * PLOT_HEIGHT;
  const step = values.length > 1 ? (width - 2 * SIDE) / (values.length - 1) : 0;
  const points = values.map((v, i) => ({ x: SIDE + i * step, y: y(v) }));
  const line = curveThrough(points);
  const first = points[0];
  const last = points[points.length - 1];

  const gradient = svgElement('linearGradient', { id: 'spark-fill', x1: 0, y1: 0, x2: 0, y2: 1 });
  gradient.append(
    svgElement('stop', { offset: 0, 'stop-color': ACCENT, 'stop-opacity': 0.32 }),
    svgElement('stop', { offset: 1, 'stop-color': ACCENT, 'stop-opacity': 0.02 }),
  );
  const defs = svgElement('defs', {});
  defs.append(gradient);

  const mean = y(values.reduce((sum, v) => sum + v, 0) / values.length);
  const peak = values.indexOf(Math.max(...values));
  const peakPoint = points[peak];
  const nearRightEdge = peakPoint.x > width - 60;
  svg.append(
    defs,
    svgElement('line', { class: 'spark-mean', x1: fixed(SIDE), y1: fixed(mean), x2: fixed(width - SIDE), y2: fixed(mean) }),
    svgElement('path', {
      class: 'spark-area', fill: 'url(#spark-fill)',
      d: `${line} L${fixed(last.x)},${fixed(BASELINE)} L${fixed(first.x)},${fixed(BASELINE)} Z`,
    }),
    svgElement('path', { class: 'spark-line', d: line }),
    svgElement('circle', { class: 'spark-peak-dot', cx: fixed(peakPoint.x), cy: fixed(peakPoint.y), r: 3 }),
    svgElement('text', {
      class: 'spark-axis-label spark-axis-peak',
      x: fixed(nearRightEdge ? peakPoint.x - 8 : peakPoint.x + 8),
      y: fixed(Math.max(TOP, peakPoint.y - 6)),
      'text-anchor': nearRightEdge ? 'end' : 'start',
    }, peakLabel(values[peak])),
  );
  if (Array.isArray(labels) && labels.length === values.length) {
    svg.append(
      svgElement('text', { class: 'spark-axis-label', x: fixed(SIDE), y: fixed(LABEL_Y) }, dateLabel(labels[0])),
      svgElement('text', {
        class: 'spark-axis-label', x: fixed(width - SIDE), y: fixed(LABEL_Y), 'text-anchor': 'end',
      }, dateLabel(labels[labels.length - 1])),
    );
  }
}

// ---- the section -------------------------------------------------------------------

/**
 * @param {PageRecord['AppStatsRow']} row
 * @param {number} total
 */
function breakdownRow(row, total) {
  const share = Math.max(2, Math.round((count(row.words) / total) * 100));
  const element = textElement('div', 'app-bar-row');
  const bar = textElement('div', 'app-bar-track');
  const fill = textElement('div', 'app-bar-fill');
  fill.style.width = `${share}%`;
  bar.append(fill);
  const name = String(row.display_name ?? '');
  element.append(
    textElement('span', 'app-bar-avatar', initialOf(name)),
    textElement('span', 'app-bar-name', name),
    textElement('span', 'app-bar-words', `${grouped(row.words)} words`),
    bar,
    textElement('span', 'app-bar-share', `${share}%`),
  );
  return element;
}

/**
 * @param {number} days
 * @param {Partial<PageRecord['StatsSummary']>} summary
 * @param {Array<PageRecord['DailyStatsRow']>} daily
 * @param {Array<PageRecord['AppStatsRow']>} apps
 */
function render(days, summary, daily, apps) {
  const word = periodWord(days);
  const words = count(summary.words);
  const saved = timeSavedSeconds(words);
  byId('stat-time-saved').textContent = formatTimeSaved(saved);
  byId('stat-time-saved-detail').textContent = words > 0
    ? `Based on ${grouped(words)} words at ${DICTATION_WPM} wpm vs ${TYPING_WPM} wpm typing.`
    : 'Dictate something to start the clock.';

  byId('stat-words').textContent = grouped(words);
  byId('stat-words-meta').textContent = word;
  const dictations = count(summary.dictations);
  byId('stat-dictations').textContent = grouped(dictations);
  byId('stat-dictations-meta').textContent = dictations > 0
    ? `${Math.round(count(summary.duration_ms_total) / 60000)} min recorded` : word;

  const rows = apps.slice(0, BREAKDOWN_LIMIT);
  if (rows.length > 0) {
    byId('stat-top-app').textContent = String(rows[0].display_name ?? '');
    byId('stat-top-app-meta').textContent = `${grouped(rows[0].words)} words`;
  } else {
    byId('stat-top-app').textContent = '—';
    byId('stat-top-app-meta').textContent = `No app activity ${word}`;
  }

  drawSparkline(byId('chart-words-daily'), daily.map((d) => count(d.words)), daily.map((d) => d.date));

  const list = byId('app-breakdown-list');
  if (rows.length === 0) {
    list.replaceChildren(textElement('div', 'empty-state', `No app activity ${word}.`));
    return;
  }
  const total = rows.reduce((sum, row) => sum + count(row.words), 0) || 1;
  list.replaceChildren(...rows.map((row) => breakdownRow(row, total)));
}

/**
 * @template Row
 * @param {Row[]} value
 * @returns {Row[]}
 */
const records = (value) => (Array.isArray(value) ? value.filter((row) => row && typeof row === 'object') : []);

// Only the latest refresh draws: an earlier one answering late would show
// figures of a period that is no longer chosen.
let latestRefresh = 0;

export async function refreshDashboard() {
  const ticket = ++latestRefresh;
  const days = Number(byId('dashboard-window').value);
  let answers;
  try {
    answers = await Promise.all([
      invoke('usage_window', { sinceDays: days }),
      invoke('daily_buckets', { days: days === 0 ? LIFETIME_CHART_DAYS : days }),
      invoke('app_breakdown', { sinceDays: days, limit: BREAKDOWN_LIMIT }),
    ]);
  } catch (err) {
    console.error('dashboard refresh failed:', err);
    return;
  }
  if (ticket !== latestRefresh) return;
  const [summary, daily, apps] = answers;
  render(days, summary && typeof summary === 'object' ? summary : {}, records(daily), records(apps));
}

export function initDashboard() {
  byId('dashboard-window').addEventListener('change', refreshDashboard);
  sectionRefresh.dashboard = refreshDashboard;
}
