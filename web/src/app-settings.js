// @ts-check
// The Settings section: start-up, start hidden, microphone pre-warm and
// form-aware dictation. A failed save puts the switch back and says why.
import { byId } from './dom.js';
import { page, saveSettings } from './settings-record.js';

const SWITCHES = /** @type {const} */ ([
  { id: 'login-startup', key: 'loginStartup', fallback: false },
  { id: 'start-hidden-on-login', key: 'startHiddenOnLogin', fallback: true },
  { id: 'prewarm-microphone', key: 'prewarmMicrophone', fallback: true },
  { id: 'form-aware-dictation', key: 'formAwareDictation', fallback: true },
]);

function syncStartHidden() {
  byId('start-hidden-on-login').disabled = !byId('login-startup').checked;
}

export function fillAppSwitches() {
  for (const { id, key, fallback } of SWITCHES) {
    const value = page.settings[key];
    byId(id).checked = typeof value === 'boolean' ? value : fallback;
  }
  syncStartHidden();
}

export function initAppSettings() {
  for (const { id, key, fallback } of SWITCHES) {
    const control = byId(id);
    control.addEventListener('change', async () => {
      const old = typeof page.settings?.[key] === 'boolean' ? page.settings[key] : fallback;
      if (id === 'login-startup') syncStartHidden();
      try {
        await saveSettings();
      } catch (err) {
        console.error('Failed to save settings:', err);
        if (page.settings) page.settings[key] = old;
        control.checked = old;
        if (id === 'login-startup') syncStartHidden();
        window.alert(`Failed to save settings: ${err}`);
      }
    });
  }
}
