// What the pages teach the program, seen in another application: after
// signing in, a dictation into the GTK entry fixture shows on the Dashboard
// and adds the fixture to the Apps section; a correction taught in the fix-up
// window (opened by the fix-up shortcut over the selected text) changes the
// next dictation; a snippet added on the page expands when its trigger is
// dictated. The fake relay answers each dictation with the transcript the
// step sets.
//   node learning_loop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE   (inside scripts/with-x11 scripts/with-pulse)
import { run, runWithin, speak } from './lib/desktop.mjs';
import { FakeOAuthProvider, configuredProvider, installUrlFollower, signInThroughPage, testAccount }
  from './lib/oauth.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node learning_loop.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const FIXTURE_APP = 'entry_fixture';      // the stem of the fixture's executable
const FIXTURE_TITLE = 'Entry Fixture';    // its window title, the name pages show

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
let program = null;
let fixture = null;

const pageText = (id) => program.script('return document.getElementById(arguments[0]).textContent.trim()', id);

/**
 * Gives the fixture the focus. Its window is looked up once (a search over
 * every window can fail while the program maps or unmaps one of its own).
 */
async function focusFixture() {
  if (fixture.window) runWithin(20000, 'xdotool', 'windowactivate', '--sync', fixture.window);
  else await until('the fixture window to take the focus', () => fixture.activate(), 10000);
}

/**
 * One dictation into the fixture, started and stopped through the page's
 * bridge, with speech in the microphone; the relay answers `answer`. The
 * fixture's whole text is selected first, so the paste replaces it. Resolves
 * with the fixture's text once it changed.
 */
async function dictate(answer) {
  relay.transcript = answer;
  const linesBefore = fixture.lines.length;
  await focusFixture();
  fixture.send('select');
  await program.switchTo(program.mainHandle);
  await dictateThroughPage(program, relay, () => speak('this is a test of dictation'));
  // The paste first removes the selection (an empty name), then inserts the text.
  await until('the paste into the fixture', () =>
    fixture.lines.slice(linesBefore).some((line) => line.startsWith('name=') && line.length > 'name='.length), 20000);
  return fixture.nameText;
}

await test.run(async () => {
  const follower = await installUrlFollower(profile);
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  const provider = await FakeOAuthProvider.start(configuredProvider(), testAccount);
  try {
    await signInThroughPage(program);
  } finally {
    await provider.close();
  }
  checks.check('signed in through the stand-in browser', (await follower.openedUrls()).length, 1);

  fixture = await test.fixture(fixtureBinary);

  // ---- one dictation: the Dashboard and the Apps section -----------------------
  checks.check('the first dictation lands in the fixture', await dictate('the meeting is with jon smith'),
    'The meeting is with jon smith.');
  await program.switchTo(program.mainHandle);
  await until('the Dashboard to count the dictation', async () => (await pageText('stat-dictations')) === '1', 15000);
  checks.check('the Dashboard counts the dictation and its words',
    [await pageText('stat-dictations'), await pageText('stat-words'), await pageText('stat-top-app')],
    ['1', '6', FIXTURE_TITLE]);
  checks.check('the fixture heads the list of applications', await program.script(
    `return [...document.querySelectorAll('#app-breakdown-list .app-bar-row')].map((row) => row.textContent.includes(arguments[0]))`,
    FIXTURE_TITLE), [true]);
  checks.check('the time saved is counted', (await pageText('stat-time-saved-detail')).startsWith('Based on 6 words'), true);

  await program.click('.nav-item[data-section="apps"]');
  const card = await until('the fixture in the Apps section', () => program.script(
    `const card = document.querySelector(\`#app-profiles-list .profile-card[data-bundle-id="\${arguments[0]}"]\`);
     return card && [card.querySelector('.card-title').textContent, card.querySelector('.card-meta').textContent]`,
    FIXTURE_APP), 15000);
  checks.check('the Apps section lists the fixture under its window title, used once just now', card,
    [FIXTURE_TITLE, '1 dictation · just now']);

  // ---- a correction taught in the fix-up window ------------------------------------
  await focusFixture();
  fixture.send('select');
  await until('the fixture to select its text', () => run('xclip', '-o', '-selection', 'primary') === fixture.nameText, 5000);
  run('xdotool', 'key', '--clearmodifiers', 'ctrl+shift+semicolon');
  await program.switchToPage('src/fixup.html');
  await until('the fix-up window to show the match', async () => {
    if (await program.script(`return !document.getElementById('fixup-main').classList.contains('hidden')`)) return true;
    throw new Error(`the fix-up window reads "${await pageText('fixup-subtitle')}"`);
  }, 20000);
  checks.check('the fix-up window shows the dictation and where it went',
    [await program.script(`return document.getElementById('fixup-original').value`), await pageText('fixup-subtitle')],
    ['The meeting is with jon smith.', `Matched a transcription from ${FIXTURE_APP}. Edit the right side and save.`]);
  await program.type('#fixup-corrected', 'The meeting is with John Smith.');
  await program.click('#fixup-save');
  await until('the correction to be saved', async () => (await pageText('fixup-status')).startsWith('Saved.'), 10000);
  checks.check('the fix-up window reports what it learned', /^Saved\. Recorded [1-9]\d* corrections?\.$/.test(await pageText('fixup-status')), true);
  await program.switchTo(program.mainHandle);

  checks.check('the next dictation is corrected', await dictate('please call jon smith tomorrow'),
    'Please call John Smith tomorrow.');

  // ---- a snippet added on the page ------------------------------------------------------
  await program.switchTo(program.mainHandle);
  await program.click('.nav-item[data-section="snippets"]');
  await program.click('#snippet-add-btn');
  await program.type('#snippet-add-trigger', 'insert my signature');
  await program.type('#snippet-add-expansion', 'Best regards, Ada');
  await program.click('#snippet-add-confirm');
  await until('the snippet card', () => program.script(
    `return [...document.querySelectorAll('#snippets-list .profile-card')]
       .some((c) => c.textContent.includes('insert my signature'))`), 10000);
  checks.check('the add form closes', await program.script(
    `return document.getElementById('snippet-add-form').classList.contains('hidden')`), true);

  const expanded = await dictate('insert my signature');
  checks.check('dictating the trigger pastes the expansion', expanded.includes('Best regards, Ada'), true);
  checks.check('the trigger itself is not pasted', expanded.toLowerCase().includes('signature'), false);
});
