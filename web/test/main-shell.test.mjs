import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, settle, startEnv } from './harness.mjs';
import { SIGNED_IN, SIGNED_OUT, mainAnswers } from './fixtures.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.stop(); });

async function openMain(overrides = {}) {
  const o = await openPage(env, '/index.html', { answers: mainAnswers(overrides) });
  await settle(o.page);
  return o;
}

const gate = (o) => o.page.evaluate(() => ({
  signedOutClass: document.body.classList.contains('is-signed-out'),
  signinVisible: getComputedStyle(document.getElementById('signin-screen')).display !== 'none',
  appVisible: getComputedStyle(document.getElementById('app')).display !== 'none',
  name: document.getElementById('account-name').textContent,
  email: document.getElementById('account-email').textContent,
}));

describe('sign-in gate', () => {
  test('the gate follows the sign-in status', async () => {
    const cases = [
      { label: 'signed out', answer: { value: SIGNED_OUT }, signedOut: true, name: '—', email: '—' },
      { label: 'signed in', answer: { value: SIGNED_IN }, signedOut: false, name: 'Asha Rao', email: 'asha@example.com' },
      { label: 'status failing', answer: { error: 'settings lock poisoned' }, signedOut: true, name: '—', email: '—' },
    ];
    for (const c of cases) {
      const o = await openMain({ signin_status: c.answer });
      assert.deepEqual(await gate(o), {
        signedOutClass: c.signedOut, signinVisible: c.signedOut, appVisible: !c.signedOut, name: c.name, email: c.email,
      }, c.label);
      if (c.answer.error) assert.ok(o.console.includes('signin_status failed: settings lock poisoned'));
      assert.deepEqual(o.pageErrors, []);
    }
  });

  test('the control room shows until the status has answered', async () => {
    const o = await openMain({ signin_status: { hold: true } });
    const before = await gate(o);
    assert.equal(before.appVisible, true);
    assert.equal(before.signinVisible, false);
    await o.mock.settle('signin_status', { value: SIGNED_OUT });
    await settle(o.page);
    assert.equal((await gate(o)).signinVisible, true);
  });

  test('the sign-in button waits for the browser sign-in and reports its failure', async () => {
    const o = await openMain({ signin_status: { value: SIGNED_OUT }, start_google_signin: { hold: true } });
    const button = () => o.page.evaluate(() => {
      const b = document.getElementById('signin-google-btn');
      const error = document.getElementById('signin-error');
      return { disabled: b.disabled, label: b.querySelector('.signin-google-label').textContent,
        error: error.textContent, errorHidden: error.classList.contains('hidden') };
    });
    await o.page.click('#signin-google-btn');
    assert.deepEqual(await button(), { disabled: true, label: 'Opening Google…', error: '', errorHidden: true });
    await o.mock.settle('start_google_signin', { error: 'Sign-in timed out after 300 seconds' });
    await settle(o.page);
    assert.deepEqual(await button(),
      { disabled: false, label: 'Continue with Google', error: 'Sign-in timed out after 300 seconds', errorHidden: false });
    assert.ok(o.console.includes('Google sign-in failed: Sign-in timed out after 300 seconds'));

    o.mock.answer('signin_status', { value: SIGNED_IN });
    o.mock.answer('start_google_signin', { value: SIGNED_IN });
    await o.page.click('#signin-google-btn');
    await settle(o.page);
    assert.deepEqual(await button(), { disabled: false, label: 'Continue with Google', error: '', errorHidden: true });
    const shown = await gate(o);
    assert.equal(shown.appVisible, true);
    assert.equal(shown.name, 'Asha Rao');
  });

  test('signing out shows the sign-in screen; a failed sign-out is only logged', async () => {
    const o = await openMain({ sign_out: { error: 'disk full' } });
    await o.page.click('.nav-item[data-section=account]');
    await o.page.click('#account-signout-btn');
    await settle(o.page);
    assert.ok(o.console.includes('sign out failed: disk full'));
    assert.equal((await gate(o)).appVisible, true);
    o.mock.answer('sign_out', { value: null });
    o.mock.answer('signin_status', { value: SIGNED_OUT });
    await o.page.click('#account-signout-btn');
    await settle(o.page);
    assert.equal((await gate(o)).signinVisible, true);
    assert.equal((await gate(o)).name, '—');
  });

  test('"signin://changed" reads the status again: a sign-out by the program shows the sign-in screen', async () => {
    const o = await openMain({ signin_status: { value: SIGNED_IN } });
    assert.equal((await gate(o)).appVisible, true);
    o.mock.answer('signin_status', { value: SIGNED_OUT });
    await o.mock.emit('signin://changed', null);
    await settle(o.page);
    assert.deepEqual(await gate(o),
      { signedOutClass: true, signinVisible: true, appVisible: false, name: '—', email: '—' });
  });

  test('the fine print links to the privacy policy in a new browsing context', async () => {
    const o = await openMain({ signin_status: { value: SIGNED_OUT } });
    const link = await o.page.evaluate(() => {
      const a = document.getElementById('privacy-link');
      return { text: a.textContent, target: a.target, https: a.href.startsWith('https://'), line: a.parentElement.textContent };
    });
    assert.deepEqual(link, { text: 'privacy policy', target: '_blank', https: true, line: 'By signing in you agree to our privacy policy.' });
  });
});

describe('account section', () => {
  test('name, e-mail and avatar follow the account', async () => {
    const account = (fields) => ({ ...SIGNED_IN, given_name: '', family_name: '', name: '', email: '', picture: '', ...fields });
    const cases = [
      { fields: { given_name: 'Asha', family_name: 'Rao', email: 'a@x.in' }, name: 'Asha Rao', email: 'a@x.in', initial: 'A' },
      { fields: { given_name: 'Asha', email: 'a@x.in' }, name: 'Asha', email: 'a@x.in', initial: 'A' },
      { fields: { family_name: 'Rao', email: 'z@x.in' }, name: 'Rao', email: 'z@x.in', initial: 'Z' },
      { fields: { name: 'Asha R.', email: 'b@x.in' }, name: 'Asha R.', email: 'b@x.in', initial: 'B' },
      { fields: { email: 'émile@x.fr' }, name: 'émile@x.fr', email: 'émile@x.fr', initial: 'É' },
      { fields: {}, name: 'Account', email: '', initial: '?' },
      { fields: { given_name: '<b>Ana</b>', email: 'c@x.in' }, name: '<b>Ana</b>', email: 'c@x.in', initial: '<' },
    ];
    for (const c of cases) {
      const o = await openMain({ signin_status: { value: account(c.fields) } });
      const shown = await o.page.evaluate(() => {
        const avatar = document.getElementById('account-avatar');
        return { name: document.getElementById('account-name').textContent,
          email: document.getElementById('account-email').textContent,
          initial: avatar.textContent, images: avatar.querySelectorAll('img').length,
          markup: document.getElementById('account-name').children.length };
      });
      assert.deepEqual(shown, { name: c.name, email: c.email, initial: c.initial, images: 0, markup: 0 }, JSON.stringify(c.fields));
    }
  });

  test('the picture goes in as the image address, never as markup or style', async () => {
    const picture = "https://pics.example/a'b\");background:url(https://evil.example/x";
    const o = await openMain({ signin_status: { value: { ...SIGNED_IN, picture } } });
    const shown = await o.page.evaluate(() => {
      const avatar = document.getElementById('account-avatar');
      const image = avatar.querySelector('img');
      return { text: avatar.textContent, src: image.getAttribute('src'), style: avatar.getAttribute('style'), count: avatar.children.length };
    });
    assert.deepEqual(shown, { text: '', src: "https://pics.example/a%27b\");background:url(https://evil.example/x", style: null, count: 1 });
  });
});

describe('toasts', () => {
  const toasts = (o) => o.page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast')]
    .map((t) => ({ html: t.innerHTML, text: t.textContent, visible: t.classList.contains('visible') })));

  test('a blank toast shows nothing; markup in a toast is shown as text', async () => {
    const o = await openMain();
    for (const payload of ['', '   \n', null, 42]) await o.mock.emit('toast', payload);
    assert.deepEqual(await toasts(o), []);
    await o.mock.emit('toast', 'Mic <b>"USB"</b> & \'co\' failed');
    const [shown] = await toasts(o);
    assert.equal(shown.text, 'Mic <b>"USB"</b> & \'co\' failed');
    assert.equal(shown.html, 'Mic &lt;b&gt;"USB"&lt;/b&gt; &amp; \'co\' failed');
  });

  test('toasts stack, fade in on the next frame, and leave after 2500 ms plus the fade', async () => {
    const o = await openMain();
    await o.mock.emit('toast', 'first');
    assert.deepEqual((await toasts(o)).map((t) => t.visible), [false]);
    await o.page.clock.runFor(20);
    await o.mock.emit('toast', 'second');
    await o.page.clock.runFor(20);
    assert.deepEqual(await toasts(o), [
      { html: 'first', text: 'first', visible: true }, { html: 'second', text: 'second', visible: true }]);
    await o.page.clock.runFor(2460);
    assert.deepEqual((await toasts(o)).map((t) => [t.text, t.visible]), [['first', false], ['second', true]]);
    await o.page.clock.runFor(40);
    assert.deepEqual((await toasts(o)).map((t) => [t.text, t.visible]), [['first', false], ['second', false]]);
    await o.page.clock.runFor(180);
    assert.deepEqual((await toasts(o)).map((t) => t.text), ['second']);
    await o.page.clock.runFor(40);
    assert.deepEqual(await toasts(o), []);
  });

  test('a toast with a button stays 10 s, long enough to reach it', async () => {
    const o = await openMain();
    await o.mock.emit('toast', { text: 'Nothing was taken.', action: { label: 'Copy text', command: 'copy_unpasted_text', args: { paste: 1 } } });
    await o.mock.emit('toast', 'plain');
    await o.page.clock.runFor(2500 + 240);
    assert.deepEqual((await toasts(o)).map((t) => [t.text, t.visible]), [['Nothing was taken.Copy text', true]]);
    await o.page.clock.runFor(10000 - 2740);
    assert.deepEqual((await toasts(o)).map((t) => t.visible), [false]);
    await o.page.clock.runFor(240);
    assert.deepEqual(await toasts(o), []);
  });

  test('what auto-learn applied is told in one toast', async () => {
    const cases = [
      [{ count: 1, app: 'Slack', sample_wrong: 'get hub', sample_right: 'GitHub' },
        '<strong>Learned 1 correction from Slack</strong><div class="toast-sample">get hub → GitHub</div>'],
      [{ count: 2, app: 'code', sample_wrong: '', sample_right: 'x' }, '<strong>Learned 2 corrections from code</strong>'],
      [{ count: 0, app: 'notepad', sample_wrong: 'a', sample_right: '' }, '<strong>Learned 0 corrections from notepad</strong>'],
      [{ count: 3, app: '<i>App</i>', sample_wrong: '<x>', sample_right: 'a&b' },
        '<strong>Learned 3 corrections from &lt;i&gt;App&lt;/i&gt;</strong><div class="toast-sample">&lt;x&gt; → a&amp;b</div>'],
    ];
    const o = await openMain();
    for (const [payload] of cases) await o.mock.emit('auto-learn://applied', payload);
    assert.deepEqual((await toasts(o)).map((t) => t.html), cases.map(([, html]) => html));
    const sampleFont = await o.page.evaluate(() => getComputedStyle(document.querySelector('.toast-sample')).fontFamily);
    assert.match(sampleFont, /monospace/);
  });
});

describe('history warning', () => {
  const notice = (o) => o.page.evaluate(() => {
    const element = document.getElementById('history-warning');
    return { text: element.textContent, html: element.innerHTML, shown: getComputedStyle(element).display !== 'none' };
  });

  test('a history that is not kept is told above every section, as text, for as long as the page lives', async () => {
    const warning = 'History will not be kept this session: velmora could not open its database (file is <not> a "database").';
    const o = await openMain({ history_warning: { value: warning } });
    assert.deepEqual(await notice(o),
      { text: warning, html: warning.replace('<', '&lt;').replace('>', '&gt;'), shown: true });
    await o.page.click('.nav-item[data-section=settings]');
    await o.page.clock.runFor(60000);
    assert.equal((await notice(o)).shown, true);
    assert.deepEqual(o.pageErrors, []);
  });

  test('nothing is shown when the history is kept or the question fails', async () => {
    for (const answer of [{ value: null }, { value: '  ' }, { error: 'settings lock poisoned' }]) {
      const o = await openMain({ history_warning: answer });
      assert.deepEqual(await notice(o), { text: '', html: '', shown: false }, JSON.stringify(answer));
      if (answer.error) assert.ok(o.console.includes('history_warning failed: settings lock poisoned'));
    }
  });
});

describe('frame', () => {
  test('the status line follows the recorder state', async () => {
    const o = await openMain();
    const status = () => o.page.evaluate(() => ({
      className: document.getElementById('app-identity').className, text: document.getElementById('status-text').textContent }));
    assert.deepEqual(await status(), { className: 'app-identity ready', text: 'Ready' });
    for (const [state, className, text] of [
      ['Recording', 'app-identity recording', 'Recording...'],
      ['Transcribing', 'app-identity transcribing', 'Transcribing...'],
      ['Ready', 'app-identity ready', 'Ready'],
      ['Recording', 'app-identity recording', 'Recording...'],
      ['Paused', 'app-identity ready', 'Ready'],
    ]) {
      await o.mock.emit('recording-state', state);
      assert.deepEqual(await status(), { className, text }, state);
    }
    assert.equal((await o.mock.calls('get_recording_state')).length, 0);
  });

  test('sidebar items switch sections by click, Enter and Space, refreshing the learning data', async () => {
    const o = await openMain();
    const active = () => o.page.evaluate(() => ({
      items: [...document.querySelectorAll('.nav-item.active')].map((e) => e.dataset.section),
      sections: [...document.querySelectorAll('.content-section.active')].map((e) => e.id) }));
    assert.deepEqual(await active(), { items: ['general'], sections: ['section-general'] });
    await o.mock.clearCalls();
    await o.page.click('.nav-item[data-section=learning]');
    await settle(o.page);
    assert.deepEqual(await active(), { items: ['learning'], sections: ['section-learning'] });
    assert.deepEqual((await o.mock.calls()).map((c) => c.name).sort(), ['db_health', 'list_top_corrections', 'list_top_vocabulary']);
    await o.mock.clearCalls();
    await o.page.focus('.nav-item[data-section=settings]');
    await o.page.keyboard.press('Enter');
    assert.deepEqual(await active(), { items: ['settings'], sections: ['section-settings'] });
    await o.page.focus('.nav-item[data-section=recording]');
    const scrolled = await o.page.evaluate(() => {
      const item = document.querySelector('.nav-item[data-section=recording]');
      let prevented = null;
      item.addEventListener('keydown', (e) => { queueMicrotask(() => { prevented = e.defaultPrevented; }); }, { once: true });
      item.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', bubbles: true, cancelable: true }));
      return new Promise((r) => queueMicrotask(() => queueMicrotask(() => r(prevented))));
    });
    assert.equal(scrolled, true, 'the default action of Space is suppressed');
    assert.deepEqual(await active(), { items: ['recording'], sections: ['section-recording'] });
    await o.page.keyboard.press('KeyA');
    assert.deepEqual(await active(), { items: ['recording'], sections: ['section-recording'] });
    assert.deepEqual(await o.mock.calls(), [], 'settings and recording show what is loaded');
  });

  test('a press on the title bar or bare sidebar drags the window; controls and items do not', async () => {
    const o = await openMain();
    await o.page.evaluate(() => {
      const extra = document.createElement('div');
      extra.innerHTML = '<button id="t-button"><span id="t-inner">x</span></button><a id="t-link" href="#">l</a>' +
        '<select id="t-select"><option>o</option></select><input id="t-input">';
      document.getElementById('sidebar').append(extra);
    });
    const drags = async () => (await o.mock.posted('drag')).length;
    const cases = [
      ['#titlebar', 1], ['.titlebar-label', 1], ['#sidebar', 1], ['.status-line', 1], ['.identity-name', 1],
      ['.nav-item[data-section=apps]', 0], ['#t-button', 0], ['#t-inner', 0], ['#t-link', 0], ['#t-select', 0], ['#t-input', 0],
      ['#content', 0],
    ];
    for (const [selector, expected] of cases) {
      const before = await drags();
      await o.page.dispatchEvent(selector, 'mousedown', { button: 0, bubbles: true });
      assert.equal(await drags() - before, expected, selector);
    }
  });

  test('"learning://changed" refreshes the database line, the learning lists, the Dashboard and the Apps list', async () => {
    const o = await openMain();
    await o.mock.clearCalls();
    await o.mock.emit('learning://changed', 1);
    await settle(o.page);
    assert.deepEqual((await o.mock.calls()).map((c) => c.name).sort(), [
      'app_breakdown', 'daily_buckets', 'db_health', 'list_app_profiles', 'list_top_corrections', 'list_top_vocabulary',
      'usage_window']);
  });
});

describe('start-up', () => {
  test('start-up runs its steps in order', async () => {
    const o = await openMain();
    // The refreshes start without being waited for, so the status call overtakes the second list.
    assert.deepEqual((await o.mock.calls()).map((c) => c.name), [
      'history_warning', 'get_settings', 'list_microphones', 'check_model_downloaded', 'resolved_model_dir',
      'db_health', 'list_top_corrections', 'usage_window', 'daily_buckets', 'app_breakdown', 'list_app_profiles',
      'list_snippets', 'signin_status', 'list_top_vocabulary']);
  });

  test('a failure loading the controls is shown in a toast and the gate still holds', async () => {
    const cases = [
      { command: 'get_settings', toast: "Couldn't load your settings: config unreadable", skipped: 'list_microphones' },
      { command: 'list_microphones', toast: "Couldn't list the microphones: audio server gone", skipped: 'check_model_downloaded' },
      { command: 'check_model_downloaded', toast: "Couldn't check the speech model: <oops>", skipped: 'db_health' },
    ];
    const errors = { get_settings: 'config unreadable', list_microphones: 'audio server gone', check_model_downloaded: '<oops>' };
    for (const c of cases) {
      const o = await openMain({ [c.command]: { error: errors[c.command] }, signin_status: { value: SIGNED_OUT } });
      const texts = await o.page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
      assert.deepEqual(texts, [c.toast]);
      assert.equal((await o.mock.calls(c.skipped)).length, 0, `${c.command} stops the filling`);
      assert.equal((await gate(o)).signinVisible, true);
      // Nothing half-filled is ever written back.
      await o.page.evaluate(() => {
        const box = document.getElementById('prewarm-microphone');
        box.checked = !box.checked;
        box.dispatchEvent(new Event('change'));
      });
      await settle(o.page);
      assert.equal((await o.mock.calls('save_settings')).length, 0);
    }
  });

  test('the page renders fully without network, on system fonts', async () => {
    const o = await openMain();
    assert.ok(o.blocked.some((url) => url.startsWith('https://fonts.')), 'the web fonts were asked for');
    const shown = await o.page.evaluate(() => ({
      title: document.title,
      family: getComputedStyle(document.body).fontFamily,
      sidebarWidth: document.getElementById('sidebar').getBoundingClientRect().width,
      contentHeight: document.getElementById('content').getBoundingClientRect().height,
    }));
    assert.equal(shown.title, 'velmora');
    assert.match(shown.family, /DM Sans.*sans-serif/);
    assert.ok(shown.sidebarWidth > 150 && shown.contentHeight > 300, JSON.stringify(shown));
    assert.deepEqual(o.pageErrors, []);
  });
});
