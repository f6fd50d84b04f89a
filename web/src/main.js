// @ts-check
// The main page: start-up, the sign-in screen, the Account section, the sidebar,
// the status line, toasts and the reaction to learning changes.
import { invoke, listen, reportFirstPaint, startDragging } from './bridge.js';
import { byId, isBlank, loadWebFonts, textElement } from './dom.js';
import { readToast, showMessageToast, showToast } from './toasts.js';
import { PRIVACY_POLICY_URL } from './build-config.js';
import { page } from './settings-record.js';
import {
  captureRunning, endCapture, fillCloudPickers, fillEngineControls, fillMicrophones, initRecording,
  renderShortcutConflictNote, renderShortcutLabels,
} from './recording.js';
import {
  fillPrivacySwitches, initLearning, refreshDbHealth, refreshLearning, refreshLearningLists,
} from './learning.js';
import { fillAppSwitches, initAppSettings } from './app-settings.js';
import { sectionRefresh } from './sections.js';
import { initDashboard } from './dashboard.js';
import { initApps } from './apps.js';
import { initSnippets } from './snippets.js';

const SIGNIN_LABEL = 'Continue with Google';

// ---- sign-in and account -------------------------------------------------------

/** @type {SigninStatus | null} */
let signinStatus = null;

/** @param {SigninStatus} status */
function accountName(status) {
  const joined = [status.given_name, status.family_name].filter((part) => !isBlank(part)).join(' ');
  for (const candidate of [joined, status.name, status.email]) {
    if (!isBlank(candidate)) return candidate;
  }
  return 'Account';
}

/** @param {SigninStatus} status */
function avatarInitial(status) {
  for (const candidate of [status.given_name, status.email]) {
    if (!isBlank(candidate)) return [.../** @type {string} */ (candidate)][0].toUpperCase();
  }
  return '?';
}

function renderAccount() {
  const status = signinStatus;
  const avatar = byId('account-avatar');
  avatar.replaceChildren();
  avatar.classList.remove('has-picture');
  if (!status || status.signed_in !== true) {
    byId('account-name').textContent = '—';
    byId('account-email').textContent = '—';
    return;
  }
  byId('account-name').textContent = accountName(status);
  byId('account-email').textContent = isBlank(status.email) ? '' : status.email;
  if (!isBlank(status.picture)) {
    // The address goes in as the image's property, never into a style string.
    const image = document.createElement('img');
    image.className = 'account-avatar-image';
    image.alt = '';
    image.referrerPolicy = 'no-referrer';
    image.src = /** @type {string} */ (status.picture).replace(/'/g, '%27');
    avatar.append(image);
    avatar.classList.add('has-picture');
  } else {
    avatar.textContent = avatarInitial(status);
  }
}

/** @param {boolean} signedIn */
function showGate(signedIn) {
  document.body.classList.toggle('is-signed-out', !signedIn);
  byId('signin-screen').classList.toggle('hidden', signedIn);
}

async function refreshSigninStatus() {
  try {
    signinStatus = await invoke('signin_status');
    showGate(signinStatus?.signed_in === true);
  } catch (err) {
    console.error('signin_status failed:', err);
    signinStatus = null;
    showGate(false);
  }
  renderAccount();
}

async function signIn() {
  const button = byId('signin-google-btn');
  const label = /** @type {HTMLElement} */ (button.querySelector('.signin-google-label'));
  const error = byId('signin-error');
  error.classList.add('hidden');
  error.textContent = '';
  button.disabled = true;
  label.textContent = 'Opening Google…';
  try {
    await invoke('start_google_signin');
    await refreshSigninStatus();
  } catch (err) {
    console.error('Google sign-in failed:', err);
    error.textContent = String(err);
    error.classList.remove('hidden');
  }
  button.disabled = false;
  label.textContent = SIGNIN_LABEL;
}

async function signOut() {
  try {
    await invoke('sign_out');
  } catch (err) {
    console.error('sign out failed:', err);
    return;
  }
  await refreshSigninStatus();
}

// ---- navigation and dragging ---------------------------------------------------

/** @param {HTMLElement} item */
function selectSection(item) {
  if (captureRunning()) endCapture();
  const name = item.dataset.section;
  for (const other of document.querySelectorAll('.nav-item, .content-section')) other.classList.remove('active');
  item.classList.add('active');
  byId(`section-${name}`)?.classList.add('active');
  if (name === 'general') sectionRefresh.dashboard();
  else if (name === 'learning') refreshLearning();
  else if (name === 'apps') sectionRefresh.apps();
  else if (name === 'snippets') sectionRefresh.snippets();
}

function initNavigation() {
  for (const item of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('#sidebar-nav .nav-item'))) {
    item.addEventListener('click', () => selectSection(item));
    item.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      selectSection(item);
    });
  }
}

const NOT_A_DRAG_HANDLE = 'button, select, input, textarea, a, .nav-item';

function initDragging() {
  /** @param {MouseEvent} event */
  const onPress = (event) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(NOT_A_DRAG_HANDLE)) return;
    startDragging();
  };
  byId('titlebar').addEventListener('mousedown', onPress);
  byId('sidebar').addEventListener('mousedown', onPress);
}

// ---- status line and toasts ------------------------------------------------------

/** @param {string} state */
function showRecordingState(state) {
  const identity = byId('app-identity');
  identity.classList.remove('ready', 'recording', 'transcribing');
  const [className, text] = state === 'Recording' ? ['recording', 'Recording...']
    : state === 'Transcribing' ? ['transcribing', 'Transcribing...']
      : ['ready', 'Ready'];
  identity.classList.add(className);
  byId('status-text').textContent = text;
}

/** @param {{ count: number, app: string, sample_wrong: string, sample_right: string } | null} applied */
function showAutoLearnToast(applied) {
  if (!applied || typeof applied !== 'object') return;
  const noun = Number(applied.count) === 1 ? 'correction' : 'corrections';
  const content = [textElement('strong', '', `Learned ${applied.count} ${noun} from ${applied.app}`)];
  /** @param {unknown} text */
  const nonEmpty = (text) => typeof text === 'string' && text !== '';
  if (nonEmpty(applied.sample_wrong) && nonEmpty(applied.sample_right)) {
    content.push(textElement('div', 'toast-sample', `${applied.sample_wrong} → ${applied.sample_right}`));
  }
  showToast(content);
}

function refreshAfterLearning() {
  refreshDbHealth();
  sectionRefresh.dashboard();
  refreshLearningLists();
  sectionRefresh.apps();
}

/**
 * A toast's button: its command, which tells the user itself how it went.
 * @param {import('./toasts.js').ToastAction} action
 */
async function runToastAction({ label, command, args }) {
  // The back end names the button's command and its arguments; the page passes them on as they came.
  const call = /** @type {(name: string, args: Record<string, unknown>) => Promise<unknown>} */ (invoke);
  try {
    await call(command, args);
  } catch (err) {
    console.error(`${label} failed:`, err);
  }
}

function initEvents() {
  listen('recording-state', showRecordingState);
  listen('toast', (payload) => {
    const message = readToast(payload);
    if (message) showMessageToast(message, runToastAction);
  });
  listen('auto-learn://applied', showAutoLearnToast);
  listen('learning://changed', refreshAfterLearning);
  // The program signed the account out itself (Google refused its sign-in).
  listen('signin://changed', refreshSigninStatus);
}

// ---- start-up ----------------------------------------------------------------------

/** Says, for as long as the page lives, that nothing of this run is kept in the history. */
async function showHistoryWarning() {
  let warning;
  try {
    warning = await invoke('history_warning');
  } catch (err) {
    console.error('history_warning failed:', err);
    return;
  }
  if (typeof warning !== 'string' || isBlank(warning)) return;
  const notice = byId('history-warning');
  notice.textContent = warning;
  notice.classList.remove('hidden');
}

async function loadControls() {
  try {
    const settings = await invoke('get_settings');
    if (!settings || typeof settings !== 'object' || Array.isArray(settings)) throw 'the answer is not a settings record';
    page.settings = settings;
  } catch (err) {
    console.error('get_settings failed:', err);
    showToast(`Couldn't load your settings: ${err}`);
    return false;
  }
  try {
    await fillMicrophones();
  } catch (err) {
    console.error('list_microphones failed:', err);
    showToast(`Couldn't list the microphones: ${err}`);
    return false;
  }
  try {
    await fillEngineControls();
  } catch (err) {
    console.error('check_model_downloaded failed:', err);
    showToast(`Couldn't check the speech model: ${err}`);
    return false;
  }
  fillCloudPickers();
  fillPrivacySwitches();
  fillAppSwitches();
  renderShortcutLabels();
  renderShortcutConflictNote();
  page.loaded = true;
  return true;
}

async function start() {
  loadWebFonts();
  byId('privacy-link').href = PRIVACY_POLICY_URL;
  initNavigation();
  initDragging();
  initRecording();
  initLearning();
  initAppSettings();
  initDashboard();
  initApps();
  initSnippets();
  byId('signin-google-btn').addEventListener('click', signIn);
  byId('account-signout-btn').addEventListener('click', signOut);
  initEvents();
  reportFirstPaint();
  showHistoryWarning();

  if (await loadControls()) {
    refreshDbHealth();
    refreshLearningLists();
    sectionRefresh.dashboard();
    sectionRefresh.apps();
    sectionRefresh.snippets();
  }
  // The gate is decided even when the controls could not be filled.
  await refreshSigninStatus();
}

start();
