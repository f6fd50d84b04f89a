// A sign-in that Google no longer honours, through the real program: the user
// signs in through the page (the fake provider gives ID tokens of a short
// life), then removes the program's access at Google. The next dictation needs
// a fresh ID token; the refresh-token grant is answered invalid_grant as Google
// answers it. The program signs the account out (config.json no longer holds
// it), tells the user in a toast, the page shows the sign-in screen, and no
// dictation after that asks Google again or sends the old token.
//   node revoked_signin.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { speak } from './lib/desktop.mjs';
import { FakeOAuthProvider, configuredProvider, installUrlFollower, signInScreenShown, signInThroughPage, testAccount }
  from './lib/oauth.mjs';
import { dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node revoked_signin.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const EXPIRED = 'Your Google sign-in has expired. Please sign in again.';
// The program renews an ID token with less than this left of its life.
const RENEWAL_MARGIN_S = 60;

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', { json: { transcript: 'a dictation after the sign-in' } });
const profile = await test.home();
const configFile = path.join(profile.dataDir, 'config.json');
const storedConfig = async () => JSON.parse(await fs.readFile(configFile, 'utf8'));
await test.run(async () => {
  await installUrlFollower(profile);
  const program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  // Its tokens last 30 s, which the program counts as 60: every dictation renews.
  const provider = await FakeOAuthProvider.start(configuredProvider(), testAccount, { idTokenLifetime: 30 });
  test.atEnd(() => provider.close());
  await signInThroughPage(program);
  checks.check('signed in: config.json holds the account', (await storedConfig()).googleSub, testAccount.sub);

  await program.listenFor('toast');
  await program.listenFor('recording-state');
  provider.revokeRefreshTokens();
  // Past the second of the sign-in, when less than the margin is left of the token's life.
  const { idTokenExpiresAt } = await storedConfig();
  await until('the ID token to need renewal',
    () => idTokenExpiresAt - Math.floor(Date.now() / 1000) < RENEWAL_MARGIN_S, 10000);
  await dictateThroughPage(program, relay, () => speak('hello after the access was removed'));

  checks.check('the dictation asked Google for a new ID token once, and was refused',
    provider.log.filter((entry) => entry.endpoint === 'refresh'), [{ endpoint: 'refresh', problems: ['expired or revoked'] }]);
  const shown = await until('the toast', async () => {
    const toasts = await program.received('toast');
    return toasts.includes(EXPIRED) ? toasts : null;
  }, 20000).catch(() => program.received('toast'));
  checks.check('the user is told once', shown.filter((text) => text === EXPIRED), [EXPIRED]);
  checks.check('the page shows the sign-in screen',
    await until('the sign-in screen', () => signInScreenShown(program), 20000).catch(() => false), true);
  const stored = await storedConfig();
  checks.check('config.json no longer holds the account',
    [stored.googleSub, stored.googleEmail, stored.googleGivenName, stored.idToken, stored.refreshToken, stored.idTokenExpiresAt],
    ['', '', '', '', '', 0]);
  checks.check('signin_status answers signed out', (await program.invoke('signin_status')).value?.signed_in, false);
  const [first] = relay.requestsTo('/transcribe');
  checks.check('the relay was not handed the expired token',
    provider.idTokens.some((token) => first.headers.authorization === `Bearer ${token}`), false);

  // Another dictation: nothing more is asked of Google, and nothing more told,
  // by the time the page hears that it is over.
  const over = async () => (await program.received('recording-state')).filter((state) => state === 'Ready').length;
  const overBefore = await over();
  await dictateThroughPage(program, relay, () => speak('and once more'));
  await until('the page to hear the dictation over', async () => (await over()) > overBefore, 20000);
  checks.check('no further renewal', provider.log.filter((entry) => entry.endpoint === 'refresh').length, 1);
  checks.check('no second toast', (await program.received('toast')).filter((text) => text === EXPIRED).length, 1);
  checks.check('the program logged the refusal, no token', [
    program.log.includes('ID token renewal failed: google token error: invalid_grant (Token has been expired or revoked.)'),
    program.log.includes('e2e-refresh-'),
  ], [true, false]);
});
