// A quit while the reply to a dictation is on its way keeps what the user
// said and what they had copied, with Debian's Xfce settings daemon running
// as the desktop's clipboard manager:
//  - the termination signal, or the tray's "Quit velmora", while the relay
//    holds its reply: the reply comes within the quit's time, and the text
//    reaches a program that fetches the paste at once, and one that fetches
//    it 400 ms late;
//  - the text the user had copied before the dictation is on the clipboard
//    after the program has exited: the manager took it over.
// Every time the program exits with status 0 within the quit's time.
//   node quit_keeps_clipboard.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS
//   (inside scripts/with-x11 scripts/with-pulse)
import { execFileSync, spawn } from 'node:child_process';
import { clipboardText, copyText } from './lib/clipboard.mjs';
import { run, speak } from './lib/desktop.mjs';
import { sanitizerReportsIn, until } from './lib/program.mjs';
import { askToQuit, checkQuitEnds, withoutLeakScan } from './lib/quit.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary, pasterBinary, watcherBinary, pixelsBinary] = process.argv.slice(2);
if (!binary || !pasterBinary || !watcherBinary || !pixelsBinary) {
  console.error('usage: node quit_keeps_clipboard.mjs PATH_TO_VELMORA PATH_TO_LATE_PASTER PATH_TO_SNI_WATCHER PATH_TO_SCREEN_PIXELS');
  process.exit(2);
}

const TOGGLE_SHORTCUT = 'ctrl+shift+space';

// Each transcript and each copied text carries a word found nowhere else.
const cases = [
  { quit: 'signal', fetchAfter: 0, transcript: 'taken at once marravel', copied: 'copied before the quit ellisande' },
  { quit: 'signal', fetchAfter: 400, transcript: 'taken late tessaly', copied: 'copied before the quit brondwick' },
  { quit: 'tray', fetchAfter: 400, transcript: 'taken late from the tray quorrel', copied: 'copied before the quit hallowmere' },
];
const describe = (c) => `${c.quit === 'tray' ? 'Quit from the tray' : 'SIGTERM'} before the reply, a program fetching ${c.fetchAfter ? `${c.fetchAfter} ms late` : 'at once'}`;

/** Whether a clipboard manager holds its selection. */
const managerRuns = () => execFileSync('python3', ['-c', `
import ctypes, ctypes.util
x = ctypes.CDLL(ctypes.util.find_library('X11'))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(None))
print('yes' if x.XGetSelectionOwner(d, ctypes.c_ulong(x.XInternAtom(d, b'CLIPBOARD_MANAGER', 0))) else 'no')
`], { encoding: 'utf8' }).trim() === 'yes';

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
let held = null;  // the reply the relay holds: resolved by the test
let current = cases[0];
relay.on('/transcribe', () => new Promise((resolve) => {
  held = () => resolve({ json: { transcript: current.transcript } });
}));
const profile = await test.home();
let program = null;
test.logOf('the last start of the program', () => program?.log ?? '');

await test.run(async () => {
  const watcher = await test.watcher(watcherBinary);
  // As the session starts it; it keeps the clipboard only of a program that hands it over.
  const manager = spawn('xfsettingsd', ['--no-daemon', '--sm-client-disable'], { stdio: ['ignore', 'ignore', 'pipe'] });
  manager.log = '';
  manager.stderr.on('data', (chunk) => { manager.log += chunk.toString(); });
  test.process(manager, 'the clipboard manager');
  await until('the clipboard manager to run', managerRuns, 20000);

  for (const c of cases) {
    current = c;
    const what = describe(c);
    const word = c.transcript.split(' ').pop();
    const watcherSince = watcher.lines.length;
    const requestsBefore = relay.requestsTo('/transcribe').length;
    const failedBefore = checks.failed;

    await copyText(c.copied, until);
    program = test.launch(binary, [], withoutLeakScan({ ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') }));
    await ready(program);
    const paster = await test.latePaster(pasterBinary, c.fetchAfter);

    run('xdotool', 'key', TOGGLE_SHORTCUT);
    await program.waitForLog('Toggle result: recording');
    await speak('a few words before the quit');
    run('xdotool', 'key', TOGGLE_SHORTCUT);
    await relay.waitForRequests('/transcribe', requestsBefore + 1);

    const quitAsked = await askToQuit(program, c.quit, { watcher, pixelsBinary, since: watcherSince });
    // The reply comes once the program waits for it.
    await program.waitForLog('Quitting: waiting up to', 10000);
    held();
    await checkQuitEnds(checks, what, program, quitAsked);
    checks.check(`${what}: the reply was waited for`, program.log.includes('Quitting: the dictation ended'), true);
    const pasted = await until('the paster to fetch the clipboard',
      () => paster.lines.find((line) => line.startsWith('pasted=')), 5000).catch(() => null);
    checks.check(`${what}: the dictation reaches the program`, pasted !== null && pasted.includes(word), true);
    checks.check(`${what}: the clipboard went to the manager`,
      program.log.includes('the clipboard was handed to the clipboard manager'), true);
    const kept = await until("the user's clipboard after the exit", () => clipboardText() === c.copied, 10000)
      .then(() => true, () => false);
    checks.check(`${what}: the user's clipboard outlives the program`, kept, true);
    checks.check(`${what}: no memory error or undefined behaviour`, sanitizerReportsIn(program.log), []);
    if (checks.failed && !failedBefore) console.log(`the program said:\n${program.log}`);
    paster.child.kill();
  }
});
