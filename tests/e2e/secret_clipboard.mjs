// A password copied from a password manager is never kept longer than the
// manager keeps it. The manager here is the clipboard owner fixture, which
// marks its copy as a secret (x-kde-passwordManagerHint) and clears it as
// such managers do a few seconds later, only if it still owns the clipboard.
// A dictation pasted into a program that takes the paste 2 s late, the clear
// falling while the dictation is on the clipboard:
//  - the dictation arrives;
//  - the secret is not put back: the clipboard is left empty, as the clear
//    would have left it;
//  - neither the log nor any file of the program's holds the secret or tells
//    of it.
// The same copy without the mark comes back after the paste, as ever.
//   node secret_clipboard.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_CLIPBOARD_OWNER
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { clipboardTargets, textComesBack } from './lib/clipboard.mjs';
import { speak } from './lib/desktop.mjs';
import { toastText } from './lib/notifications.mjs';
import { collectLines, dictateThroughPage, until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, pasterBinary, ownerBinary] = process.argv.slice(2);
if (!binary || !pasterBinary || !ownerBinary) {
  console.error('usage: node secret_clipboard.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_CLIPBOARD_OWNER');
  process.exit(2);
}

const SECRET = 'Vq7-hollowmoss-pass';
const HINT = 'x-kde-passwordManagerHint';

const test = new Scenario();
const { checks } = test;
const relay = await test.relay();
const profile = await test.home();
const files = await test.folder('velmora-secret-');
let program = null;

/** The owner fixture serving `text`, marked as a secret when `secret`; once it holds the clipboard. */
async function copyFromManager(text, secret) {
  const args = [];
  for (const [name, bytes] of [['UTF8_STRING', text], ...(secret ? [[HINT, 'secret']] : [])]) {
    const file = path.join(files, name);
    await fs.writeFile(file, bytes);
    args.push(`${name}=${file}`);
  }
  const child = test.process(spawn(ownerBinary, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
  const owner = { child, lines: collectLines(child), send: (line) => child.stdin.write(`${line}\n`) };
  test.logOf('the password manager', () => owner.lines.join('\n'));
  await until('the password manager to own the clipboard', () => owner.lines.includes('owned'), 20000);
  return owner;
}

const startPaster = (delay) => test.latePaster(pasterBinary, delay);

/** The files under the program's home that hold `text`. */
function filesHolding(text) {
  try {
    return execFileSync('grep', ['-r', '-a', '-l', '-F', text, profile.home], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return [];  // grep found nothing
  }
}

await test.run(async () => {
  program = await test.program(binary, { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') });
  await ready(program);
  await program.switchTo(program.mainHandle);
  await program.listenFor('toast');

  // ---- marked as a secret -----------------------------------------------------------------
  let paster = await startPaster('2000');
  const manager = await copyFromManager(SECRET, true);
  relay.transcript = 'pasted over a password';
  await dictateThroughPage(program, relay, () => speak('pasted over a password'));
  await until('the chord to reach the paster', () => paster.lines.includes('chord'), 30000);
  manager.send('clear');
  const cleared = await until("the manager's clear", () => manager.lines.find((l) => l === 'cleared' || l === 'not mine'), 20000);
  checks.check("the manager's clear finds the clipboard not its own", cleared, 'not mine');
  const pasted = await until('the paster to fetch the clipboard', () => paster.lines.find((l) => l.startsWith('pasted=')), 30000);
  checks.check('the dictation arrives', /pasted over a password/i.test(pasted), true);
  const empty = await until('the clipboard to be left empty', () => clipboardTargets() === null, 30000).then(() => true, () => false);
  checks.check('the secret is not put back: the clipboard is empty', empty, true);
  checks.check('the log holds nothing of the secret', program.log.includes(SECRET) || program.log.includes(HINT), false);
  checks.check("no file of the program's holds the secret", filesHolding(SECRET), []);
  const toasts = (await program.received('toast')).map(toastText);
  checks.check('nothing is said of it', toasts.filter((text) => /secret|password/i.test(text)), []);
  paster.child.kill();

  // ---- the same copy without the mark -----------------------------------------------------
  paster = await startPaster('0');
  await copyFromManager('not a secret at all', false);
  relay.transcript = 'pasted over plain words';
  await dictateThroughPage(program, relay, () => speak('pasted over plain words'));
  const plain = await until('the paster to fetch the clipboard', () => paster.lines.find((l) => l.startsWith('pasted=')), 30000);
  checks.check('the dictation arrives over an unmarked copy', /pasted over plain words/i.test(plain), true);
  checks.check('an unmarked copy comes back', await textComesBack('not a secret at all'), true);
});
