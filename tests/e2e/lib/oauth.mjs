// Sign-in for the whole-program tests: a fake OAuth provider on the loopback
// address the test build was configured with, and a stand-in web browser (a
// desktop entry for http in the fresh profile) that follows the address the
// program opens, like a user who consents at once.
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { until } from './program.mjs';

const base64url = (data) => Buffer.from(data).toString('base64url');

/** The provider settings this build was configured with (from tests/e2e/CMakeLists.txt). */
export function configuredProvider() {
  const setting = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run the test through ctest`);
    return value;
  };
  return {
    authorizationEndpoint: setting('VELMORA_E2E_OAUTH_AUTH_ENDPOINT'),
    tokenEndpoint: setting('VELMORA_E2E_OAUTH_TOKEN_ENDPOINT'),
    issuer: setting('VELMORA_E2E_OAUTH_ISSUER'),
    clientId: setting('VELMORA_E2E_OAUTH_CLIENT_ID'),
  };
}

/** An unsigned-looking but well-formed ID token (the program reads the claims, the signature is opaque to it). */
export function mintIdToken(claims) {
  const header = base64url(JSON.stringify({ alg: 'RS256', typ: 'JWT', kid: 'e2e' }));
  return `${header}.${base64url(JSON.stringify(claims))}.${base64url(randomBytes(64))}`;
}

/** The title of the fake provider's consent page (FakeOAuthProvider.start with consentPage). */
export const CONSENT_TITLE = 'Consent to velmora';

/**
 * The provider: its authorisation endpoint checks the request and redirects to
 * the program's loopback address with a fresh code and the state; its token
 * endpoint exchanges that code once, only with the PKCE verifier that belongs
 * to it, for an ID token of `account` with the configured issuer and audience.
 * The token endpoint also renews an ID token for a refresh token it issued,
 * until revokeRefreshTokens() (the user removing the program's access):
 * then it answers invalid_grant as Google does. `idTokenLifetime` is the
 * lifetime it gives each ID token, in seconds.
 * Both addresses share one port, fixed by the build: when another test holds
 * it, start() waits for it to come free.
 */
export class FakeOAuthProvider {
  static async start(provider, account, { waitForPortMs = 90000, idTokenLifetime = 6 * 3600, consentPage = false } = {}) {
    const fake = new FakeOAuthProvider(provider, account, idTokenLifetime);
    fake.consentPage = consentPage;
    const { port, hostname } = new URL(provider.tokenEndpoint);
    if (new URL(provider.authorizationEndpoint).port !== port)
      throw new Error('the fake serves both endpoints on one port');
    const listen = () => new Promise((resolve, reject) => {
      fake.server.once('error', reject);
      fake.server.listen(Number(port), hostname, () => {
        fake.server.off('error', reject);
        resolve();
      });
    });
    let failure = null;
    await until(`port ${port} to be free`, () => listen().then(() => true, (err) => {
      if (err.code === 'EADDRINUSE') return false;
      failure = err;
      return true;
    }), waitForPortMs);
    if (failure) throw failure;
    return fake;
  }

  constructor(provider, account, idTokenLifetime) {
    this.provider = provider;
    this.account = account;
    this.idTokenLifetime = idTokenLifetime;
    this.codes = new Map();  // code -> {challenge, redirectUri}
    this.refreshTokens = new Set();  // issued and not revoked
    this.idTokens = [];              // every ID token issued
    this.log = [];           // what each endpoint did, for the test's checks
    this.server = http.createServer((request, response) => {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        const url = new URL(request.url, 'http://127.0.0.1');
        const reply = (status, headers, body = '') => {
          response.writeHead(status, headers);
          response.end(body);
        };
        if (request.method === 'GET' && url.pathname === new URL(provider.authorizationEndpoint).pathname) {
          this.authorize(url.searchParams, reply);
        } else if (request.method === 'POST' && url.pathname === new URL(provider.tokenEndpoint).pathname) {
          this.exchange(request.headers['content-type'] ?? '', Buffer.concat(chunks).toString(), reply);
        } else {
          reply(404, { 'content-type': 'text/plain' }, 'no such path');
        }
      });
    });
  }

  authorize(query, reply) {
    const problems = [];
    const expect = (key, value) => { if (query.get(key) !== value) problems.push(`${key}=${query.get(key)}`); };
    expect('response_type', 'code');
    expect('client_id', this.provider.clientId);
    expect('code_challenge_method', 'S256');
    expect('scope', 'openid email profile');
    const redirectUri = query.get('redirect_uri') ?? '';
    if (!/^http:\/\/127\.0\.0\.1:\d+\/callback$/.test(redirectUri)) problems.push(`redirect_uri=${redirectUri}`);
    const state = query.get('state');
    const challenge = query.get('code_challenge');
    if (!state) problems.push('no state');
    if (!challenge) problems.push('no code_challenge');
    this.log.push({ endpoint: 'authorize', problems });
    if (problems.length > 0) return reply(400, { 'content-type': 'text/plain' }, `bad request: ${problems.join(', ')}`);
    const code = base64url(randomBytes(18));
    this.codes.set(code, { challenge, redirectUri });
    const target = new URL(redirectUri);
    target.searchParams.set('code', code);
    target.searchParams.set('state', state);
    if (!this.consentPage) return reply(302, { location: target.toString() });
    // The user's consent, given with a click anywhere in the page.
    reply(200, { 'content-type': 'text/html; charset=utf-8' }, `<!doctype html><html><head><meta charset="utf-8">
      <title>${CONSENT_TITLE}</title></head><body style="margin:0">
      <a id="allow" href="${target.toString().replace(/&/g, '&amp;')}"
         style="position:fixed;inset:0;display:flex;align-items:center;justify-content:center;font:32px sans-serif">Allow</a>
      </body></html>`);
  }

  exchange(contentType, body, reply) {
    const form = new URLSearchParams(body);
    const json = (status, value) => reply(status, { 'content-type': 'application/json' }, JSON.stringify(value));
    const refuse = (why) => {
      this.log.push({ endpoint: 'token', problems: [why] });
      json(400, { error: 'invalid_grant', error_description: why });
    };
    if (!contentType.startsWith('application/x-www-form-urlencoded')) return refuse(`content type ${contentType}`);
    if (form.get('grant_type') === 'refresh_token') return this.renew(form, json);
    if (form.get('grant_type') !== 'authorization_code') return refuse(`grant_type ${form.get('grant_type')}`);
    if (form.get('client_id') !== this.provider.clientId) return refuse(`client_id ${form.get('client_id')}`);
    const issued = this.codes.get(form.get('code') ?? '');
    if (!issued) return refuse('unknown or used code');
    this.codes.delete(form.get('code'));
    if (form.get('redirect_uri') !== issued.redirectUri) return refuse('redirect_uri differs from the authorisation request');
    const verifier = form.get('code_verifier') ?? '';
    if (base64url(createHash('sha256').update(verifier).digest()) !== issued.challenge)
      return refuse('code_verifier does not match the code_challenge');
    this.log.push({ endpoint: 'token', problems: [] });
    const refreshToken = `e2e-refresh-${base64url(randomBytes(12))}`;
    this.refreshTokens.add(refreshToken);
    json(200, { ...this.idTokenReply(), refresh_token: refreshToken });
  }

  /** The refresh-token grant: a new ID token, or invalid_grant for a token it does not know (any longer). */
  renew(form, json) {
    const problems = [];
    if (form.get('client_id') !== this.provider.clientId) problems.push(`client_id ${form.get('client_id')}`);
    if (!this.refreshTokens.has(form.get('refresh_token') ?? '')) problems.push('expired or revoked');
    this.log.push({ endpoint: 'refresh', problems });
    if (problems.length > 0) return json(400, { error: 'invalid_grant', error_description: 'Token has been expired or revoked.' });
    json(200, this.idTokenReply());
  }

  revokeRefreshTokens() {
    this.refreshTokens.clear();
  }

  idTokenReply() {
    const now = Math.floor(Date.now() / 1000);
    const idToken = mintIdToken({
      iss: this.provider.issuer,
      aud: this.provider.clientId,
      sub: this.account.sub,
      email: this.account.email,
      email_verified: true,
      given_name: this.account.given_name,
      family_name: this.account.family_name,
      name: `${this.account.given_name} ${this.account.family_name}`,
      iat: now,
      exp: now + this.idTokenLifetime,
    });
    this.idTokens.push(idToken);
    return {
      access_token: base64url(randomBytes(24)),
      id_token: idToken,
      expires_in: this.idTokenLifetime,
      token_type: 'Bearer',
      scope: 'openid email profile',
    };
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

/**
 * Makes the program `exec` (its Exec line, which ends in %u) the profile's
 * handler for http and https addresses: a desktop entry `entry`, shown as
 * `name`, in XDG_DATA_HOME/applications, chosen in mimeapps.list.
 */
async function installHttpHandler(profile, entry, name, exec) {
  const applications = path.join(profile.env.XDG_DATA_HOME, 'applications');
  await fs.mkdir(applications, { recursive: true });
  await fs.writeFile(path.join(applications, entry), [
    '[Desktop Entry]',
    'Type=Application',
    `Name=${name}`,
    `Exec=${exec}`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
    'NoDisplay=true',
    '',
  ].join('\n'));
  const choice = ['[Default Applications]', `x-scheme-handler/http=${entry}`, `x-scheme-handler/https=${entry}`, ''].join('\n');
  await fs.writeFile(path.join(applications, 'mimeapps.list'), choice);
  await fs.writeFile(path.join(profile.env.XDG_CONFIG_HOME, 'mimeapps.list'), choice);
}

/**
 * Makes a stand-in browser the profile's handler for http addresses: a
 * desktop entry in XDG_DATA_HOME/applications, chosen in mimeapps.list, whose
 * command fetches the address and follows its redirects. What it was given,
 * its environment and the last page it received land in files of the profile.
 */
export async function installUrlFollower(profile) {
  const follower = {
    script: path.join(profile.home, 'follow-url'),
    opened: path.join(profile.home, 'opened-urls'),
    lastPage: path.join(profile.home, 'last-page.html'),
    environment: path.join(profile.home, 'follower-environment'),
  };
  await fs.writeFile(follower.script, [
    '#!/bin/sh',
    '# Follows the address it is given, like a browser whose user consents at once.',
    `printf '%s\\n' "$1" >> '${follower.opened}'`,
    `env >> '${follower.environment}'`,
    `exec curl --silent --show-error --location --max-redirs 5 --max-time 30 --noproxy '*' --output '${follower.lastPage}' -- "$1"`,
    '',
  ].join('\n'), { mode: 0o755 });
  await installHttpHandler(profile, 'velmora-e2e-follower.desktop', 'Address follower', `${follower.script} %u`);
  follower.openedUrls = async () => (await fs.readFile(follower.opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);
  follower.lastPageText = () => fs.readFile(follower.lastPage, 'utf8').catch(() => '');
  follower.environmentText = () => fs.readFile(follower.environment, 'utf8').catch(() => '');
  return follower;
}

/**
 * Makes Debian's Chromium the profile's handler for http addresses, started
 * as the desktop starts a browser for a link, on a profile folder of its own;
 * gives that folder.
 */
export async function installChromiumAsBrowser(profile) {
  const folder = path.join(profile.home, 'chromium-profile');
  await installHttpHandler(profile, 'velmora-e2e-chromium.desktop', 'Chromium',
    `chromium --no-sandbox --user-data-dir=${folder} --no-first-run --no-default-browser-check `
    + '--disable-background-networking --disable-component-update --disable-sync --disable-gpu --ozone-platform=x11 %u');
  return folder;
}

/** The account the fake provider signs in. */
export const testAccount = {
  sub: '1098765432101234567890',
  email: 'ada.lovelace@example.test',
  given_name: 'Ada',
  family_name: 'Lovelace',
};

/** True while the page shows its sign-in screen. */
export function signInScreenShown(program) {
  return program.script(`return document.body.classList.contains('is-signed-out')
    && !document.getElementById('signin-screen').classList.contains('hidden');`);
}

/**
 * Clicks the page's sign-in button and waits until the page has left the
 * sign-in screen. The provider must be running and the follower installed.
 */
export async function signInThroughPage(program) {
  await until('the sign-in screen', () => signInScreenShown(program), 30000);
  await program.click('#signin-google-btn');
  await until('the page to leave the sign-in screen', async () => {
    const error = await program.script(`return document.getElementById('signin-error').textContent`);
    if (error) throw new Error(`the page shows the sign-in error "${error}"`);
    return !(await signInScreenShown(program));
  }, 60000);
}

/**
 * Stores `account` in the profile's config.json as a run that signed in
 * leaves it (its tokens in the clear, as an older build kept them), so the
 * main page opens past its sign-in screen without a provider.
 */
export async function storeSignedInAccount(profile, account = testAccount) {
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  const now = Math.floor(Date.now() / 1000);
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({
    googleSub: account.sub,
    googleEmail: account.email,
    googleGivenName: account.given_name,
    googleFamilyName: account.family_name,
    idToken: mintIdToken({ sub: account.sub, email: account.email, iat: now, exp: now + 24 * 3600 }),
    idTokenExpiresAt: now + 24 * 3600,
    refreshToken: 'e2e-refresh-token',
  }), { mode: 0o600 });
}
