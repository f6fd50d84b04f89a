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
import { FakeService } from './lib/fakes.mjs';
import { FakeOAuthProvider, configuredProvider, installUrlFollower, signInScreenShown, signInThroughPage, testAccount }
  from './lib/oauth.mjs';
import { Checks, Program, dictateThroughPage, freshHome, sleep, until } from './lib/program.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node revoked_signin.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const EXPIRED = 'Your Google sign-in has expired. Please sign in again.';

const checks = new Checks();
const relay = await FakeService.start();
relay.on('/transcribe', { json: { transcript: 'a dictation after the sign-in' } });
const profile = await freshHome();
const configFile = path.join(profile.dataDir, 'config.json');
const storedConfig = async () => JSON.parse(await fs.readFile(configFile, 'utf8'));
let program = null;
let provider = null;
try {
  await installUrlFollower(profile);
  program = await Program.start(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await program.waitForLog('Whisper model pre-warmed');
  // Its tokens last 30 s, which the program counts as 60: every dictation renews.
  provider = await FakeOAuthProvider.start(configuredProvider(), testAccount, { idTokenLifetime: 30 });
  await signInThroughPage(program);
  checks.check('signed in: config.json holds the account', (await storedConfig()).googleSub, testAccount.sub);

  await program.listenFor('toast');
  provider.revokeRefreshTokens();
  // Past the first second, when less than the 60 s margin is left.
  await sleep(1500);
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

  // Another dictation: nothing more is asked of Google, and nothing more told.
  await dictateThroughPage(program, relay, () => speak('and once more'));
  await sleep(1000);
  checks.check('no further renewal', provider.log.filter((entry) => entry.endpoint === 'refresh').length, 1);
  checks.check('no second toast', (await program.received('toast')).filter((text) => text === EXPIRED).length, 1);
  checks.check('the program logged the refusal, no token', [
    program.log.includes('ID token renewal failed: google token error: invalid_grant (Token has been expired or revoked.)'),
    program.log.includes('e2e-refresh-'),
  ], [true, false]);
} catch (err) {
  checks.fail(err.stack ?? err.message);
  if (program) console.log(`the program said:\n${program.log}`);
} finally {
  if (program) await program.stopAndCheck(checks);
  if (provider) await provider.close();
  await relay.close();
  await profile.remove();
}
process.exitCode = checks.failed ? 1 : 0;
