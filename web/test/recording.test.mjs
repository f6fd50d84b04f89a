import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { needs, openPage, settle, startEnv } from './harness.mjs';
import { defaultSettings, mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

async function openMain(overrides = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  await o.page.click('.nav-item[data-section=recording]');
  await o.mock.clearCalls();
  return o;
}

async function savedRecords(o) {
  return (await o.mock.calls('save_settings')).map((c) => c.args.settings);
}

const note = (o) => o.page.evaluate(() => {
  const element = document.getElementById('hotkey-capture-status');
  return element.classList.contains('hidden') ? null : element.textContent;
});
const buttons = (o) => o.page.evaluate(() =>
  ['toggle', 'ptt', 'fixup'].map((a) => document.getElementById(`${a}-hotkey-set`).textContent));
const labels = (o) => o.page.evaluate(() =>
  ['toggle', 'ptt', 'fixup'].map((a) => document.getElementById(`${a}-hotkey-text`).textContent));
const captureCalls = async (o) => (await o.mock.calls('set_hotkey_capture_active')).map((c) => c.args.active);

describe('save routine', () => {
  test('a save sends the whole record with every control copied in', async () => {
    const stored = defaultSettings({
      language: 'hi', initialPrompt: 'Velmora, Hinglish', streamingCaptions: true, vadSilenceMs: 900,
      googleSub: 'sub-1', googleEmail: 'asha@example.com', modelDir: '/data/models', futureKey: 'kept',
    });
    const o = await openMain({ get_settings: { value: stored } });
    await o.page.click('.nav-item[data-section=settings]');
    await o.page.click('label:has(#form-aware-dictation)');
    await o.page.click('label:has(#login-startup)');
    await o.page.click('.nav-item[data-section=learning]');
    await o.page.click('label:has(#keep-audio-clips)');
    await o.page.click('.nav-item[data-section=recording]');
    await o.page.selectOption('#cloud-mode', 'codemix');
    await o.page.selectOption('#mic-select', 'USB Headset Mono');
    await o.page.selectOption('#cloud-language', 'ta-IN');
    await settle(o.page);
    const records = await savedRecords(o);
    assert.equal(records.length, 6);
    assert.deepEqual(records.at(-1), {
      ...stored,
      microphone: 'USB Headset Mono', cloudLanguage: 'ta-IN', cloudMode: 'codemix', keepAudioClips: true,
      loginStartup: true, formAwareDictation: false, streamingCaptions: false, vadSilenceMs: 0,
    });
    assert.deepEqual(Object.keys(records.at(-1)), Object.keys(stored));
  });

  test('equal shortcuts are refused without a back-end call', async () => {
    const o = await openMain({ get_settings: { value: defaultSettings({ fixupHotkey: 'CapsLock' }) } });
    assert.equal(await note(o), 'Hotkeys must be different. Update one of them before saving.');
    await o.page.selectOption('#cloud-language', 'hi-IN');
    await settle(o.page);
    assert.deepEqual(await savedRecords(o), []);
    assert.ok(o.console.includes('Failed to save settings: Hotkeys must be different. Update one of them before saving.'));
  });

  test('a failed save is logged and the picker keeps the choice', async () => {
    const o = await openMain({ save_settings: { error: 'save settings: No space left on device' } });
    await o.page.selectOption('#cloud-mode', 'verbatim');
    await settle(o.page);
    assert.ok(o.console.includes('Failed to save settings: save settings: No space left on device'));
    assert.equal(await o.page.inputValue('#cloud-mode'), 'verbatim');
  });
});

describe('microphone and cloud pickers', () => {
  test('the stored microphone is kept as it is until the user picks one', async () => {
    const devices = [{ name: 'Built-in Audio', is_default: true }, { name: 'USB Headset', is_default: false }];
    const cases = [
      { stored: 'default', mics: devices, options: ['System default', 'Built-in Audio (default)', 'USB Headset'], selected: 'default' },
      { stored: 'USB Headset', mics: devices, options: ['Built-in Audio (default)', 'USB Headset'], selected: 'USB Headset' },
      { stored: 'Old Webcam', mics: devices, options: ['Old Webcam (not connected)', 'Built-in Audio (default)', 'USB Headset'], selected: 'Old Webcam' },
      { stored: 'default', mics: [], options: ['System default'], selected: 'default' },
      { stored: 'Mic <"1">', mics: [{ name: 'Mic <"1">', is_default: false }], options: ['Mic <"1">'], selected: 'Mic <"1">' },
    ];
    for (const c of cases) {
      const o = await openMain({ get_settings: { value: defaultSettings({ microphone: c.stored }) }, list_microphones: { value: c.mics } });
      const shown = await o.page.evaluate(() => {
        const select = document.getElementById('mic-select');
        return { options: [...select.options].map((opt) => opt.textContent), selected: select.value };
      });
      assert.deepEqual(shown, { options: c.options, selected: c.selected }, c.stored);
      await o.page.selectOption('#cloud-mode', 'translate');
      await settle(o.page);
      assert.equal((await savedRecords(o))[0].microphone, c.stored, 'an unrelated save keeps the microphone');
    }
  });

  test('language and mode select the stored values, keeping one the lists lack', async () => {
    const cases = [
      [{}, 'unknown', 'transcribe'],
      [{ cloudLanguage: 'ur-IN', cloudMode: 'translit' }, 'ur-IN', 'translit'],
      [{ cloudLanguage: 'fr-FR' }, 'fr-FR', 'transcribe'],
    ];
    for (const [fields, language, mode] of cases) {
      const settings = defaultSettings(fields);
      if (!('cloudLanguage' in fields)) delete settings.cloudLanguage;
      if (!('cloudMode' in fields)) delete settings.cloudMode;
      const o = await openMain({ get_settings: { value: settings } });
      assert.deepEqual([await o.page.inputValue('#cloud-language'), await o.page.inputValue('#cloud-mode')], [language, mode]);
    }
  });
});

describe('shortcut editor', () => {
  test('labels show the stored shortcuts', async () => {
    const o = await openMain({ get_settings: { value: defaultSettings({ toggleHotkey: 'CmdOrCtrl+Alt+KeyD', pushToTalkHotkey: 'Alt+Backquote' }) } });
    assert.deepEqual(await labels(o), ['Ctrl+Alt+D', 'Alt+`', 'Ctrl+Shift+;']);
    assert.equal(await note(o), null);
  });

  test('a capture records the pressed combination, saves it and ends', async () => {
    const o = await openMain();
    await o.page.click('#toggle-hotkey-set');
    await settle(o.page);
    assert.deepEqual(await captureCalls(o), [true]);
    assert.equal(await note(o), 'Recording toggle hotkey. Press the new combo or Esc to cancel.');
    assert.deepEqual(await buttons(o), ['Press keys...', 'Set shortcut', 'Set shortcut']);
    await o.page.keyboard.press('Shift');
    await o.page.keyboard.press('Shift+F5');
    await o.page.keyboard.press('Control+Shift+Alt');
    await settle(o.page);
    assert.deepEqual(await savedRecords(o), [], 'modifiers alone and function keys give nothing');
    await o.page.keyboard.press('Alt+Control+Digit3');
    await settle(o.page);
    const [record] = await savedRecords(o);
    assert.equal(record.toggleHotkey, 'CmdOrCtrl+Alt+Digit3');
    assert.deepEqual(await labels(o), ['Ctrl+Alt+3', 'Caps Lock', 'Ctrl+Shift+;']);
    assert.equal(await note(o), 'Shortcut saved.');
    assert.deepEqual(await buttons(o), ['Set shortcut', 'Set shortcut', 'Set shortcut']);
    assert.deepEqual(await captureCalls(o), [true, false]);
    await o.page.keyboard.press('Control+Shift+KeyK');
    await settle(o.page);
    assert.equal((await savedRecords(o)).length, 1, 'keys after the capture are not recorded');
  });

  test('accepted keys: letters alone, with modifiers, and CapsLock', needs('capsLock'), async () => {
    const settings = defaultSettings({ pushToTalkHotkey: 'CmdOrCtrl+Shift+KeyP' });
    const cases = [
      ['#fixup-hotkey-set', 'CapsLock', 'fixupHotkey', 'CapsLock', 2, 'Caps Lock'],
      ['#ptt-hotkey-set', 'Control+Shift+KeyK', 'pushToTalkHotkey', 'CmdOrCtrl+Shift+KeyK', 1, 'Ctrl+Shift+K'],
      ['#toggle-hotkey-set', 'KeyJ', 'toggleHotkey', 'KeyJ', 0, 'J'],
      ['#toggle-hotkey-set', 'Control+Shift+Space', 'toggleHotkey', 'CmdOrCtrl+Shift+Space', 0, 'Ctrl+Shift+Space'],
    ];
    for (const [button, keys, key, stored, index, shown] of cases) {
      const o = await openMain({ get_settings: { value: settings } });
      await o.page.click(button);
      await settle(o.page);
      await o.page.keyboard.press(keys);
      await settle(o.page);
      const records = await savedRecords(o);
      assert.equal(records.length, 1, keys);
      assert.equal(records[0][key], stored, keys);
      assert.equal((await labels(o))[index], shown);
    }
  });

  test('a combination used by another action is refused and the capture stays open', async () => {
    const o = await openMain({ get_settings: { value: defaultSettings({ pushToTalkHotkey: 'CmdOrCtrl+Shift+KeyP' }) } });
    await o.page.click('#ptt-hotkey-set');
    await settle(o.page);
    await o.page.keyboard.press('Control+Shift+Space');
    await settle(o.page);
    assert.equal(await note(o), 'That shortcut is already used by another action.');
    assert.deepEqual(await savedRecords(o), []);
    assert.deepEqual(await buttons(o), ['Set shortcut', 'Press keys...', 'Set shortcut']);
    await o.page.keyboard.press('Control+Alt+KeyR');
    await settle(o.page);
    assert.equal((await savedRecords(o))[0].pushToTalkHotkey, 'CmdOrCtrl+Alt+KeyR');
  });

  test('Escape, a repeat, losing focus, a sidebar click and an Edit press behave as they should', async () => {
    const endings = [
      ['Escape', (o) => o.page.keyboard.press('Escape')],
      ['window blur', (o) => o.page.evaluate(() => window.dispatchEvent(new Event('blur')))],
      ['sidebar item', (o) => o.page.click('.nav-item[data-section=account]')],
      ['Edit during capture', (o) => o.page.click('#fixup-hotkey-set')],
    ];
    for (const [label, end] of endings) {
      const o = await openMain();
      await o.page.click('#toggle-hotkey-set');
      await settle(o.page);
      await o.page.evaluate(() => document.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'j', code: 'KeyJ', repeat: true, bubbles: true, cancelable: true })));
      await settle(o.page);
      assert.deepEqual(await savedRecords(o), [], 'a repeated press is ignored');
      await end(o);
      await settle(o.page);
      assert.equal(await note(o), 'Click a shortcut button, then press the new key combo.', label);
      assert.deepEqual(await buttons(o), ['Set shortcut', 'Set shortcut', 'Set shortcut'], label);
      assert.deepEqual(await captureCalls(o), [true, false], label);
      assert.deepEqual(await savedRecords(o), [], label);
      assert.deepEqual(await labels(o), ['Ctrl+Shift+Space', 'Caps Lock', 'Ctrl+Shift+;'], label);
    }
  });

  test('keys pressed during a capture do nothing else in the page', async () => {
    const o = await openMain({ get_settings: { value: defaultSettings({ pushToTalkHotkey: 'CmdOrCtrl+KeyP' }) } });
    await o.page.focus('.nav-item[data-section=learning]');
    await o.page.click('#ptt-hotkey-set');
    await settle(o.page);
    await o.page.focus('.nav-item[data-section=learning]');
    await o.page.evaluate(() => {
      window.__seen = [];
      document.body.addEventListener('keydown', (e) => window.__seen.push(e.key));
    });
    for (const keys of ['Shift', 'F5', 'Control+Shift+Space', 'Enter', 'Control+Shift+Space']) {
      await o.page.keyboard.press(keys);
      await settle(o.page);
      if (keys === 'Enter') await o.page.click('#ptt-hotkey-set').then(() => settle(o.page));
      await o.page.focus('.nav-item[data-section=learning]');
    }
    assert.equal((await savedRecords(o))[0].pushToTalkHotkey, 'Enter');
    assert.equal((await o.page.evaluate(() => document.querySelector('.nav-item.active').dataset.section)), 'recording',
      'Enter on a focused sidebar item was taken by the capture');
    assert.deepEqual(await o.page.evaluate(() => window.__seen), []);
    assert.equal(await o.page.evaluate(() => document.activeElement.dataset.section), 'learning');
  });

  test('the capture cannot start when the back end refuses capture mode', async () => {
    const o = await openMain({ set_hotkey_capture_active: { error: 'lock poisoned' } });
    await o.page.click('#toggle-hotkey-set');
    await settle(o.page);
    assert.equal(await note(o), 'Unable to enter shortcut capture mode.');
    assert.ok(o.console.includes('Failed to start hotkey capture: lock poisoned'));
    await o.page.keyboard.press('Control+KeyM');
    await settle(o.page);
    assert.deepEqual(await savedRecords(o), []);
    assert.deepEqual(await buttons(o), ['Edit', 'Edit', 'Edit']);
  });

  test('without the settings record a capture ends as a failed save and gives the shortcuts back', async () => {
    const o = await openMain({ get_settings: { error: 'settings file unreadable' } });
    await o.page.click('#toggle-hotkey-set');
    await settle(o.page);
    await o.page.keyboard.press('Control+KeyM');
    await settle(o.page);
    assert.deepEqual(o.pageErrors, []);
    assert.equal(await note(o), 'Save failed. Try again.');
    assert.deepEqual(await captureCalls(o), [true, false]);
    assert.deepEqual(await savedRecords(o), []);
  });

  test('a failed save keeps the new combination and says so', async () => {
    const o = await openMain({ save_settings: { error: 'Failed to register hotkey' }, set_hotkey_capture_active: [{ value: null }, { error: 'gone' }] });
    await o.page.click('#toggle-hotkey-set');
    await settle(o.page);
    await o.page.keyboard.press('Control+KeyM');
    await settle(o.page);
    assert.equal(await note(o), 'Save failed. Try again.');
    assert.deepEqual(await labels(o), ['Ctrl+M', 'Caps Lock', 'Ctrl+Shift+;']);
    assert.ok(o.console.includes('Failed to save hotkey: Failed to register hotkey'));
    assert.ok(o.console.includes('Failed to disable capture mode: gone'));
    o.mock.answer('save_settings', { value: null });
    await o.page.selectOption('#cloud-mode', 'codemix');
    await settle(o.page);
    assert.equal((await savedRecords(o)).at(-1).toggleHotkey, 'CmdOrCtrl+KeyM', 'the next save stores it');
  });
});

describe('hidden engine controls', () => {
  const engine = (o) => o.page.evaluate(() => {
    const field = document.getElementById('model-dir');
    const button = document.getElementById('download-btn');
    return {
      shellHidden: document.getElementById('hidden-engine-shell').hidden,
      shellShown: document.getElementById('hidden-engine-shell').getClientRects().length > 0,
      model: document.getElementById('model-select').value,
      button: [button.textContent, button.disabled, button.hidden],
      field: [field.value, field.classList.contains('is-default')],
      resetDisabled: document.getElementById('reset-model-dir').disabled,
    };
  });

  test('the controls are never shown but are filled from the record', async () => {
    const cases = [
      [{ whisperModel: 'cloud-indic-v1' }, true, 'cloud-indic-v1', ['✓', true, true], ['/home/asha/.local/share/com.velmora.app', true], true],
      [{ whisperModel: 'large-v3', modelDir: ' /models ' }, false, 'moonshine-base-en', ['Download', false, true], [' /models ', false], false],
      [{ whisperModel: 'moonshine-base-en', modelDir: '   ' }, true, 'moonshine-base-en', ['✓', true, true], ['/home/asha/.local/share/com.velmora.app', true], true],
    ];
    for (const [fields, downloaded, model, button, field, resetDisabled] of cases) {
      const o = await openMain({ get_settings: { value: defaultSettings(fields) }, check_model_downloaded: { value: downloaded } });
      assert.deepEqual(await engine(o), { shellHidden: true, shellShown: false, model, button, field, resetDisabled }, JSON.stringify(fields));
      await o.page.selectOption('#cloud-mode', 'codemix');
      await settle(o.page);
      assert.equal((await savedRecords(o))[0].whisperModel, model, 'an unknown model is replaced by the offline one');
    }
  });

  test('a failing model-folder query leaves the field empty', async () => {
    const o = await openMain({ resolved_model_dir: { error: 'no data dir' } });
    assert.deepEqual((await engine(o)).field, ['', false]);
    assert.ok(o.console.includes('resolved_model_dir failed: no data dir'));
  });

  test('the folder picker and reset change the model folder through a save', async () => {
    const o = await openMain({ 'pick-folder': [{ value: null }, { value: '/srv/models' }] });
    const click = (id) => o.page.evaluate((i) => document.getElementById(i).click(), id);
    await click('select-model-dir');
    await settle(o.page);
    assert.deepEqual(await savedRecords(o), [], 'a cancelled pick changes nothing');
    await click('select-model-dir');
    await settle(o.page);
    const picks = await o.mock.posted('pick-folder');
    assert.deepEqual(picks.map(({ title, defaultPath }) => ({ title, defaultPath })), [
      { title: 'Pick a folder for Whisper models', defaultPath: '/home/asha/.local/share/com.velmora.app' },
      { title: 'Pick a folder for Whisper models', defaultPath: '/home/asha/.local/share/com.velmora.app' }]);
    assert.equal((await savedRecords(o))[0].modelDir, '/srv/models');
    assert.deepEqual((await engine(o)).field, ['/srv/models', false]);
    assert.equal((await engine(o)).resetDisabled, false);
    await click('reset-model-dir');
    await settle(o.page);
    assert.equal((await savedRecords(o))[1].modelDir, '');
    assert.deepEqual((await engine(o)).field, ['/home/asha/.local/share/com.velmora.app', true]);
  });

  test('a download shows its progress and ends with the state refreshed', needs('clock'), async () => {
    const o = await openMain({ check_model_downloaded: { value: false }, download_model: { hold: true } });
    const progress = () => o.page.evaluate(() => ({
      text: document.getElementById('progress-text').textContent,
      width: document.getElementById('progress-fill').style.width,
      indeterminate: document.getElementById('progress-fill').classList.contains('indeterminate'),
      blockHidden: document.getElementById('download-progress').classList.contains('hidden'),
      button: document.getElementById('download-btn').textContent,
      pickerDisabled: document.getElementById('model-select').disabled,
    }));
    await o.page.evaluate(() => document.getElementById('download-btn').click());
    assert.deepEqual(await progress(), { text: 'Preparing download...', width: '0%', indeterminate: false, blockHidden: false, button: 'Downloading...', pickerDisabled: true });
    await o.mock.emit('download-progress', { downloaded: 52428800, total: 209715200, percent: 25.4 });
    assert.deepEqual((await progress()).text, '25% (50 / 200 MB)');
    await o.mock.emit('download-progress', { downloaded: 10, total: 10, percent: 130 });
    assert.deepEqual([(await progress()).text, (await progress()).width], ['100% (0 / 0 MB)', '100%']);
    await o.mock.emit('download-progress', { downloaded: 3145728, total: 0, percent: 0 });
    assert.deepEqual(await progress(), { text: 'Downloading... (3 MB)', width: '100%', indeterminate: true, blockHidden: false, button: 'Downloading...', pickerDisabled: true });
    await o.mock.settle('download_model', { error: 'network down' });
    await settle(o.page);
    assert.deepEqual(await progress(), { text: 'Download failed', width: '0%', indeterminate: false, blockHidden: false, button: 'Download', pickerDisabled: false });
    assert.ok(o.console.includes('Download failed: network down'));
    await o.page.clock.runFor(600);
    assert.equal((await progress()).blockHidden, true);
    await o.mock.emit('download-progress', { downloaded: 1, total: 2, percent: 50 });
    assert.equal((await progress()).text, 'Download failed', 'progress outside a download is ignored');
  });
});
