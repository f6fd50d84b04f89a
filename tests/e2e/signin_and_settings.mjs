// Sign-in and settings through the real program's main page: a fresh profile
// starts on the sign-in screen; the sign-in button opens the system's handler
// for http (a stand-in browser that consents at once), the fake provider on
// the loopback address sends the program its code, the token exchange proves
// the PKCE verifier and yields an ID token; the page then shows the account.
// A new microphone and a switch changed on the page land in config.json.
//   node signin_and_settings.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { FakeOAuthProvider, configuredProvider, installUrlFollower, signInScreenShown, signInThroughPage, testAccount }
  from './lib/oauth.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node signin_and_settings.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
const configFile = path.join(profile.dataDir, 'config.json');
const storedConfig = async () => JSON.parse(await fs.readFile(configFile, 'utf8'));
await test.run(async () => {
  const follower = await installUrlFollower(profile);
  const program = await test.program(binary, profile.env);
  await ready(program);
  await until('the sign-in screen', () => signInScreenShown(program), 30000);
  checks.check('a fresh profile opens on the sign-in screen', await program.text('#signin-google-btn'), 'Continue with Google');

  const provider = await FakeOAuthProvider.start(configuredProvider(), testAccount);
  test.atEnd(() => provider.close());
  await signInThroughPage(program);
  const exchanges = provider.log;
  await provider.close();

  const opened = await follower.openedUrls();
  checks.check('the program opened one address, at the configured authorisation endpoint', opened.length === 1
    && opened[0].startsWith(`${configuredProvider().authorizationEndpoint}?`), true);
  checks.check('the browser was sent back to the program and told it is signed in',
    (await follower.lastPageText()).includes("You're signed in."), true);
  checks.check('the browser runs its scripts as it would anywhere: it does not inherit the pages\' interpreter-only setting',
    /^JSC_useJIT=/m.test(await follower.environmentText()), false);
  checks.check('one well-formed authorisation request, one exchange with the matching PKCE verifier', exchanges,
    [{ endpoint: 'authorize', problems: [] }, { endpoint: 'token', problems: [] }]);
  await program.click('.nav-item[data-section="account"]');
  checks.check('the account is shown', [await program.text('#account-name'), await program.text('#account-email')],
    ['Ada Lovelace', testAccount.email]);
  checks.check('the avatar shows the first letter of the given name',
    await program.script(`return document.getElementById('account-avatar').textContent`), 'A');
  const account = await storedConfig();
  checks.check('config.json holds the account', [account.googleSub, account.googleEmail, account.googleGivenName],
    [testAccount.sub, testAccount.email, testAccount.given_name]);
  checks.check('the sign-in button is ready again underneath', await program.script(
    `const button = document.getElementById('signin-google-btn'); return [button.disabled, button.textContent.trim()]`),
  [false, 'Continue with Google']);

  // Another microphone from the list the sound server gives.
  await program.click('.nav-item[data-section="recording"]');
  const choices = await program.script(`return [...document.querySelectorAll('#mic-select option')].map((o) => o.value)`);
  const before = await program.script(`return document.getElementById('mic-select').value`);
  const other = choices.find((value) => value !== before && value !== 'default');
  if (!other) throw new Error(`no second microphone to choose (the list: ${JSON.stringify(choices)})`);
  await program.click(`#mic-select option[value="${other}"]`);
  await until('config.json to name the new microphone', async () => (await storedConfig()).microphone === other, 10000);
  checks.check('the chosen microphone is stored', (await storedConfig()).microphone, other);

  // A switch of the Settings section, clicked where the user sees it.
  await program.click('.nav-item[data-section="settings"]');
  const wasOn = await program.script(`return document.getElementById('form-aware-dictation').checked`);
  await program.click('label.switch:has(#form-aware-dictation) .switch-track');
  await until('config.json to follow the switch', async () => (await storedConfig()).formAwareDictation === !wasOn, 10000);
  const stored = await storedConfig();
  checks.check('the switch is stored, the microphone and the account are kept',
    [stored.formAwareDictation, stored.microphone, stored.googleSub], [!wasOn, other, testAccount.sub]);
});
