// Dictations in the developer mode that talks to the speech-to-text API
// directly, against a stand-in that answers as the API's contract says: it
// checks the key header, the model and the language code (refusing a code it
// does not list with its error envelope), and its errors carry a code and the
// request's id. config.json holds Odia as older builds stored it ("or-IN"):
// the dictation is transcribed and pasted. Then the account's credits are
// exhausted (a 429 with its own code: the service's message reaches the user),
// the rate limit is hit (a 429 told as such), and a gateway in front answers
// with its HTML error page (only the status reaches the user), while the
// service's JSON error called HTML is told as the service sent it. The request
// id lands in the program's log.
//   node cloud_service_replies.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { speak } from './lib/desktop.mjs';
import { describeWav, parseMultipart } from './lib/fakes.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { toastText } from './lib/notifications.mjs';

const [binary, fixtureBinary] = process.argv.slice(2);
if (!binary || !fixtureBinary) {
  console.error('usage: node cloud_service_replies.mjs PATH_TO_VELMORA PATH_TO_ENTRY_FIXTURE');
  process.exit(2);
}

const KEY = 'e2e-subscription-key';
const PATH = '/speech-to-text';
// The API's language list.
const LANGUAGES = ['unknown', 'hi-IN', 'bn-IN', 'kn-IN', 'ml-IN', 'mr-IN', 'od-IN', 'pa-IN', 'ta-IN', 'te-IN',
  'en-IN', 'gu-IN', 'ur-IN'];

let requestCount = 0;
let failure = null;  // the next answers' failure: {status, headers, body}; null: a transcript
const apiError = (status, message, code) => ({
  status,
  json: { error: { message, code, request_id: `20250101_e2e_${requestCount}` } },
});

const test = new Scenario();
const { checks } = test;
const api = await test.service();
api.on(PATH, (request) => {
  requestCount += 1;
  if (request.headers['api-subscription-key'] !== KEY) return apiError(403, 'Invalid API subscription key', 'invalid_api_key_error');
  const parts = Object.fromEntries(parseMultipart(request).map((part) => [part.name, part]));
  if (parts.model?.body.toString() !== 'saaras:v3') return apiError(400, 'Invalid model', 'invalid_request_error');
  const language = parts.language_code?.body.toString() ?? '';
  if (!LANGUAGES.includes(language)) return apiError(400, `Invalid language code: ${language}`, 'invalid_request_error');
  try {
    if (describeWav(parts.file.body).sampleRate !== 16000) return apiError(400, 'Invalid audio', 'invalid_request_error');
  } catch {
    return apiError(400, 'Invalid audio', 'invalid_request_error');
  }
  if (failure) return failure;
  return { json: { request_id: `20250101_e2e_${requestCount}`, transcript: 'the odia dictation arrived', language_code: language } };
});

const profile = await test.home();
let program = null;
let fixture = null;

/**
 * One dictation into the fixture through the page's bridge; resolves with the
 * stop's answer (the dictation's error, if any) and the toasts it brought.
 */
async function dictate(words) {
  const before = (await program.received('toast')).length;
  await program.switchTo(program.mainHandle);
  fixture.activate();
  await program.startRecording();
  await speak(words);
  const stopped = await program.invoke('toggle_recording');
  const toasts = await until('the toast of a failed dictation', async () => {
    const seen = (await program.received('toast')).slice(before);
    return stopped.ok || seen.length > 0 ? seen : null;
  }, 10000).catch(async () => (await program.received('toast')).slice(before));
  // A failed dictation's toast also offers to send it again: its text is what is told.
  return { error: stopped.ok ? null : stopped.error, toasts: toasts.map(toastText) };
}

await test.run(async () => {
  await fs.mkdir(profile.dataDir, { recursive: true, mode: 0o700 });
  await fs.writeFile(path.join(profile.dataDir, 'config.json'), JSON.stringify({ cloudLanguage: 'or-IN' }));
  program = await test.program(binary, {
    ...profile.env,
    VELMORA_DEV_SARVAM_DIRECT: '1',
    VELMORA_RELAY_URL: api.url(PATH),
    VELMORA_DEV_SARVAM_KEY: KEY,
  });
  await ready(program);
  await program.listenFor('toast');
  fixture = await test.fixture(fixtureBinary);

  // ---- Odia, as older builds stored it --------------------------------------------
  checks.check('an Odia dictation succeeds', await dictate('namaskar'), { error: null, toasts: [] });
  const [odia] = api.requestsTo(PATH);
  checks.check('the API is sent its own code for Odia',
    parseMultipart(odia).find((part) => part.name === 'language_code')?.body.toString(), 'od-IN');
  const pasted = await fixture.waitForLine((line) => line === 'name=The odia dictation arrived.').catch((err) => err.message);
  checks.check('the transcript is pasted', pasted, 'name=The odia dictation arrived.');
  checks.check('config.json keeps the stored value',
    JSON.parse(await fs.readFile(path.join(profile.dataDir, 'config.json'), 'utf8')).cloudLanguage, 'or-IN');

  // ---- 429: credits exhausted, then the rate limit ---------------------------------
  failure = apiError(429, 'You have exhausted your credits. Please top up to continue.', 'insufficient_quota_error');
  const outOfCredits =
    'Cloud error 429 Too Many Requests: You have exhausted your credits. Please top up to continue. (insufficient_quota_error)';
  checks.check('credits exhausted: the service\'s own message reaches the user', await dictate('out of credits'),
    { error: outOfCredits, toasts: [outOfCredits] });
  checks.check('... and its request id the log',
    program.log.includes(`Cloud request failed (request_id ${failure.json.error.request_id}): ${outOfCredits}\n`), true);

  failure = apiError(429, 'Rate limit exceeded. Please retry after some time.', 'rate_limit_exceeded_error');
  const rateLimited = 'Cloud is rate-limited, please retry shortly';
  checks.check('the rate limit is told as such', await dictate('too fast'), { error: rateLimited, toasts: [rateLimited] });

  // ---- a gateway's page -------------------------------------------------------------
  failure = {
    status: 502,
    headers: { 'content-type': 'text/html' },
    body: '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n',
  };
  const gateway = 'Cloud error 502 Bad Gateway: ';
  checks.check('a gateway\'s HTML page gives the status alone', await dictate('behind a gateway'),
    { error: gateway, toasts: [gateway] });

  // ---- the service's own envelope, whatever the reply calls itself ----------------------
  failure = {
    status: 500,
    headers: { 'content-type': 'text/html; charset=utf-8' },
    body: JSON.stringify({ error: { message: 'Internal failure', code: 'internal_server_error', request_id: '20250101_e2e_html' } }),
  };
  const envelope = 'Cloud error 500 Internal Server Error: Internal failure (internal_server_error)';
  checks.check('a JSON error called HTML still tells the service\'s message', await dictate('called html'),
    { error: envelope, toasts: [envelope] });

  checks.check('the key never reaches the log', program.log.includes(KEY), false);
  checks.check('nothing but the Odia dictation was pasted',
    fixture.lines.filter((line) => line.startsWith('name=') && line !== 'name='), ['name=The odia dictation arrived.']);
});
