// @ts-check
// The floating microphone button. Its look follows the class the back end sets;
// the page only starts or stops a dictation on a click.
import { invoke } from './bridge.js';

const CLICK_POP_MS = 420;
const CLICK_COOLDOWN_MS = 180;

const mic = /** @type {HTMLElement} */ (document.getElementById('mic'));
let clickInProgress = false;

mic.addEventListener('click', async () => {
  if (clickInProgress || mic.classList.contains('transcribing')) return;
  clickInProgress = true;
  mic.classList.add('is-clicking');
  setTimeout(() => mic.classList.remove('is-clicking'), CLICK_POP_MS);
  try {
    await invoke('toggle_recording');
  } catch (err) {
    console.error('[velmora] Overlay toggle failed:', err);
  }
  setTimeout(() => { clickInProgress = false; }, CLICK_COOLDOWN_MS);
});
