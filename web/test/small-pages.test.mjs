import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

const windowOps = async (opened) => (await opened.mock.posted('window')).map((m) => m.op);

describe('overlay', () => {
  const open = (answers = { toggle_recording: { hold: true } }) =>
    openPage(env, '/src/overlay.html', { answers, viewport: { width: 48, height: 48 } });

  test('each recorder state has its own look; reduced motion stops the recording loop', async () => {
    const o = await open();
    await o.page.emulateMedia({ reducedMotion: 'reduce' });
    // Transitions run on the real clock; the look at rest is what matters here.
    await o.page.addStyleTag({ content: '* { transition: none !important; }' });
    const look = async (className) => {
      await o.page.evaluate((c) => { document.getElementById('mic').className = c; }, className);
      return o.page.evaluate(() => {
      const mic = document.getElementById('mic');
      const glyph = mic.querySelector('.glyph');
      return {
        color: getComputedStyle(mic).color,
        transform: getComputedStyle(glyph).transform,
        paperAnimation: getComputedStyle(mic.querySelector('.paper')).animationName,
      };
      });
    };
    await o.page.clock.runFor(50);
    const idle = await look('mic');
    const recording = await look('mic recording');
    const transcribing = await look('mic transcribing');
    assert.equal(idle.color, 'rgb(143, 134, 179)');
    assert.equal(recording.color, 'rgb(196, 91, 77)');
    assert.equal(transcribing.color, 'rgb(201, 168, 107)');
    assert.match(recording.transform, /^matrix\(1\.16, 0, 0, 1\.16/);
    assert.match(transcribing.transform, /^matrix\(1\.04, 0, 0, 1\.04/);
    assert.equal(recording.paperAnimation, 'none');
    await o.page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal((await look('mic recording')).paperAnimation, 'paper-feed');
    const ring = await o.page.evaluate(() => {
      const mic = document.getElementById('mic');
      mic.className = 'mic is-arming';
      const track = mic.querySelector('.arming-ring-track');
      const armed = getComputedStyle(track);
      const result = { name: armed.animationName, duration: armed.animationDuration };
      mic.className = 'mic';
      result.afterOpacity = getComputedStyle(track).opacity;
      return result;
    });
    assert.deepEqual(ring, { name: 'ring-fill', duration: '0.5s', afterOpacity: '0' });
  });

  test('a double click toggles once; clicks count again 180 ms after the call returns', async () => {
    const o = await open();
    await o.page.dblclick('#mic');
    await settle(o.page);
    assert.equal((await o.mock.calls('toggle_recording')).length, 1);
    assert.equal(await o.page.getAttribute('#mic', 'class'), 'mic is-clicking');
    await o.page.clock.runFor(420);
    assert.equal(await o.page.getAttribute('#mic', 'class'), 'mic');
    await o.page.click('#mic');
    assert.equal((await o.mock.calls('toggle_recording')).length, 1, 'still waiting for the first call');
    await o.mock.settle('toggle_recording', { value: 'Recording' });
    await o.page.clock.runFor(179);
    await o.page.click('#mic');
    assert.equal((await o.mock.calls('toggle_recording')).length, 1, 'inside the 180 ms cool-down');
    await o.page.clock.runFor(1);
    await o.mock.answer('toggle_recording', { error: 'Microphone \'X\' not found' });
    await o.page.click('#mic');
    await settle(o.page);
    assert.equal((await o.mock.calls('toggle_recording')).length, 2);
    assert.ok(o.console.includes("[velmora] Overlay toggle failed: Microphone 'X' not found"), o.console.join('\n'));
    const kinds = await o.page.evaluate(() => [...new Set(window.__mock.posted.map((m) => m.kind))]);
    assert.deepEqual(kinds, ['invoke'], 'the overlays of other monitors may only call commands');
  });

  test('a click while transcribing does nothing', async () => {
    const o = await open({ toggle_recording: { value: 'Ready' } });
    await o.page.evaluate(() => { document.getElementById('mic').className = 'mic transcribing'; });
    await o.page.click('#mic');
    await settle(o.page);
    assert.equal((await o.mock.calls('toggle_recording')).length, 0);
    assert.equal(await o.page.getAttribute('#mic', 'class'), 'mic transcribing');
  });
});

describe('fix-up page', () => {
  const match = (overrides = {}) => ({
    kind: 'match',
    transcription: { id: 41, created_at: 1772445000, cleaned_text: 'ping the slack channel', app_bundle_id: 'code', ...overrides },
    selection: 'ping the slack channel',
  });
  const open = (answers = {}) => openPage(env, '/src/fixup.html', {
    answers: { take_pending_fixup: { value: null }, 'window:hide': { value: null }, ...answers },
  });
  const view = (o) => o.page.evaluate(() => ({
    subtitle: document.getElementById('fixup-subtitle').textContent,
    mainHidden: document.getElementById('fixup-main').classList.contains('hidden'),
    original: document.getElementById('fixup-original').value,
    corrected: document.getElementById('fixup-corrected').value,
    saveDisabled: document.getElementById('fixup-save').disabled,
    status: document.getElementById('fixup-status').textContent,
  }));

  test('each kind of result is shown with its text', async () => {
    const long = 'a'.repeat(59) + 'bc';
    const cases = [
      { result: { kind: 'no-selection' }, subtitle: 'Select the pasted text in your app first, then press the fix-up shortcut again.', mainHidden: true },
      { result: { kind: 'no-match', selection: 'hello <b>there</b>' }, subtitle: 'No transcription within the last 30 minutes matched "hello <b>there</b>".', mainHidden: true },
      { result: { kind: 'no-match', selection: 'a'.repeat(60) }, subtitle: `No transcription within the last 30 minutes matched "${'a'.repeat(60)}".`, mainHidden: true },
      { result: { kind: 'no-match', selection: long }, subtitle: `No transcription within the last 30 minutes matched "${'a'.repeat(59)}b…".`, mainHidden: true },
      { result: match(), subtitle: 'Matched a transcription from code. Edit the right side and save.', mainHidden: false },
      { result: match({ app_bundle_id: null }), subtitle: 'Matched a transcription from unknown app. Edit the right side and save.', mainHidden: false },
    ];
    const o = await open();
    await settle(o.page);
    assert.equal((await view(o)).subtitle, 'Capturing your selection…');
    assert.equal((await o.mock.calls('take_pending_fixup')).length, 1);
    for (const c of cases) {
      await o.mock.emit('fixup://event', c.result);
      const shown = await view(o);
      assert.equal(shown.subtitle, c.subtitle);
      assert.equal(shown.mainHidden, c.mainHidden, c.subtitle);
      assert.equal(shown.saveDisabled, c.mainHidden, c.subtitle);
    }
    const shown = await view(o);
    assert.equal(shown.original, 'ping the slack channel');
    assert.equal(shown.corrected, 'ping the slack channel');
    const focus = await o.page.evaluate(() => {
      const area = document.getElementById('fixup-corrected');
      return { focused: document.activeElement === area, start: area.selectionStart, end: area.selectionEnd };
    });
    assert.deepEqual(focus, { focused: true, start: 0, end: 'ping the slack channel'.length });
  });

  test('save is enabled only for a changed, non-blank text', async () => {
    const o = await open({ take_pending_fixup: { value: match() } });
    await settle(o.page);
    for (const [text, disabled] of [['   ', true], ['ping the Slack channel', false], ['ping the slack channel', true], ['', true]]) {
      await o.page.fill('#fixup-corrected', text);
      assert.equal((await view(o)).saveDisabled, disabled, JSON.stringify(text));
    }
  });

  test('saving sends the correction, reports the count and hides the window 600 ms later', async () => {
    for (const [count, status] of [[1, 'Saved. Recorded 1 correction.'], [0, 'Saved. Recorded 0 corrections.'], [3, 'Saved. Recorded 3 corrections.']]) {
      const o = await open({ take_pending_fixup: { value: match({ app_bundle_id: null }) }, save_correction: { value: count } });
      await settle(o.page);
      await o.page.fill('#fixup-corrected', 'ping the Slack channel');
      await o.page.click('#fixup-save');
      await settle(o.page);
      const [call] = await o.mock.calls('save_correction');
      assert.deepEqual(call.args, { transcriptionId: 41, finalText: 'ping the Slack channel', cleanedText: 'ping the slack channel', appBundleId: null });
      const shown = await view(o);
      assert.equal(shown.status, status);
      assert.equal(shown.saveDisabled, true);
      await o.page.clock.runFor(599);
      assert.deepEqual(await windowOps(o), []);
      await o.page.clock.runFor(1);
      assert.deepEqual(await windowOps(o), ['hide']);
    }
  });

  test('a failed save keeps the edit and lets the user try again', async () => {
    const o = await open({ take_pending_fixup: { value: match() }, save_correction: { error: 'database is locked' } });
    await settle(o.page);
    await o.page.fill('#fixup-corrected', 'ping the Slack channel');
    await o.page.click('#fixup-save');
    await settle(o.page);
    const shown = await view(o);
    assert.equal(shown.status, 'Failed: database is locked');
    assert.equal(shown.saveDisabled, false);
    assert.equal(shown.corrected, 'ping the Slack channel');
    assert.ok(o.console.includes('save_correction failed: database is locked'));
    await o.page.clock.runFor(1000);
    assert.deepEqual(await windowOps(o), []);
  });

  test('Escape and Cancel hide the window at once without saving', async () => {
    const o = await open({ take_pending_fixup: { value: { kind: 'no-selection' } } });
    await settle(o.page);
    await o.page.keyboard.press('Escape');
    await o.page.click('#fixup-cancel');
    await settle(o.page);
    assert.deepEqual(await windowOps(o), ['hide', 'hide']);
    assert.equal((await o.mock.calls('save_correction')).length, 0);
    assert.equal((await view(o)).subtitle, 'Select the pasted text in your app first, then press the fix-up shortcut again.');
  });

  test('focus takes the pending result; a duplicate of the unsaved one keeps the edit', async () => {
    const o = await open();
    await settle(o.page);
    await o.mock.emit('fixup://event', match());
    await o.page.fill('#fixup-corrected', 'ping the Slack channel');
    await o.mock.answer('take_pending_fixup', { value: match() });
    await o.mock.focus(true);
    await settle(o.page);
    assert.equal((await o.mock.calls('take_pending_fixup')).length, 2);
    assert.equal((await view(o)).corrected, 'ping the Slack channel', 'the duplicate must not reset the edit');
    await o.mock.focus(false);
    assert.equal((await o.mock.calls('take_pending_fixup')).length, 2, 'losing focus takes nothing');
    await o.mock.emit('fixup://event', match({ id: 42, cleaned_text: 'see you at noon' }));
    assert.equal((await view(o)).corrected, 'see you at noon', 'a different result replaces it');
    await o.mock.answer('save_correction', { value: 1 });
    await o.page.fill('#fixup-corrected', 'see you at 12');
    await o.page.click('#fixup-save');
    await settle(o.page);
    await o.mock.emit('fixup://event', match({ id: 42, cleaned_text: 'see you at noon' }));
    const shown = await view(o);
    assert.equal(shown.corrected, 'see you at noon', 'after a save the same result is shown afresh');
    assert.equal(shown.status, '');
    assert.equal(shown.saveDisabled, false);
  });

  test('a failed take changes nothing', async () => {
    const o = await open({ take_pending_fixup: { error: 'lock poisoned' } });
    await settle(o.page);
    assert.equal((await view(o)).subtitle, 'Capturing your selection…');
    assert.ok(o.console.includes('take_pending_fixup failed: lock poisoned'));
  });
});

describe('captions page', () => {
  const open = () => openPage(env, '/src/captions.html', {
    answers: { 'window:show': { value: null }, 'window:hide': { value: null } },
  });
  const card = (o) => o.page.evaluate(() => ({
    className: document.getElementById('caption-card').className,
    text: document.getElementById('caption-text').textContent,
  }));

  test('a final text shows, then fades 500 ms later and the window hides 200 ms after that', async () => {
    const o = await open();
    await o.mock.emit('transcription://final', 'Namaste <everyone>');
    await settle(o.page);
    assert.deepEqual(await card(o), { className: 'caption-card final visible', text: 'Namaste <everyone>' });
    assert.deepEqual(await windowOps(o), ['show']);
    await o.page.clock.runFor(500);
    assert.equal((await card(o)).className, 'caption-card final');
    await o.page.clock.runFor(199);
    assert.deepEqual(await windowOps(o), ['show']);
    await o.page.clock.runFor(1);
    assert.deepEqual(await windowOps(o), ['show', 'hide']);
  });

  test('an empty final text shows nothing but still schedules the hide', async () => {
    const o = await open();
    await o.mock.emit('transcription://final', '  ');
    await settle(o.page);
    assert.deepEqual(await card(o), { className: 'caption-card', text: '' });
    assert.deepEqual(await windowOps(o), []);
    await o.page.clock.runFor(700);
    assert.deepEqual(await windowOps(o), ['hide']);
  });

  test('a partial text is dimmed until the final one replaces it; Ready shortens the hide', async () => {
    const o = await open();
    await o.mock.emit('transcription://partial', { text: 'kal subah' });
    assert.deepEqual(await card(o), { className: 'caption-card partial visible', text: 'kal subah' });
    const dim = await o.page.evaluate(() => getComputedStyle(document.getElementById('caption-text')).opacity);
    assert.equal(dim, '0.6');
    await o.mock.emit('transcription://final', 'Kal subah milte hain.');
    assert.deepEqual(await card(o), { className: 'caption-card visible final', text: 'Kal subah milte hain.' });
    await o.mock.emit('recording-state', 'Ready');
    await o.page.clock.runFor(120);
    assert.equal((await card(o)).className, 'caption-card final');
    await o.page.clock.runFor(200);
    await settle(o.page);
    assert.deepEqual(await windowOps(o), ['show', 'show', 'hide']);
    await o.mock.emit('transcription://partial', { text: 'next' });
    await o.page.clock.runFor(5000);
    assert.equal((await card(o)).className, 'caption-card partial visible', 'a new text cancels nothing pending');
  });
});
