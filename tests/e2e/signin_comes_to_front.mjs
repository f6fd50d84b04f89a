// After signing in, velmora's main window is in front again: the sign-in
// button opens the consent page in Debian's Chromium (the profile's browser
// for http), the user clicks to consent there, the browser lands on velmora's
// "signed in" page, and then velmora's main window, not the browser, is the
// active window and on top, with the browser still open behind it.
//   node signin_comes_to_front.mjs PATH_TO_VELMORA   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import { run } from './lib/desktop.mjs';
import { CONSENT_TITLE, FakeOAuthProvider, configuredProvider, installChromiumAsBrowser, signInScreenShown, testAccount }
  from './lib/oauth.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';
import { activeWindow, geometry, isViewable, mainWindowOnScreen, searchWindows } from './lib/x11.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node signin_comes_to_front.mjs PATH_TO_VELMORA');
  process.exit(2);
}

/**
 * Ends the browser the program opened: the desktop starts it on its own, so
 * it may outlive the program. Its processes are the ones whose command line
 * names this run's browser profile folder.
 */
async function stopBrowser(browserProfile) {
  const ours = [];
  for (const pid of await fs.readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(pid)) continue;
    const command = await fs.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (command.includes(`--user-data-dir=${browserProfile}`)) ours.push(Number(pid));
  }
  for (const pid of ours) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone already */ }
  }
}

/** The top-level windows from bottom to top, as the window manager stacks them. */
const stacking = () => (/#\s*(.*)$/.exec(run('xprop', '-root', '_NET_CLIENT_LIST_STACKING'))?.[1] ?? '')
  .split(',').map((id) => Number.parseInt(id, 16)).filter(Number.isFinite);

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  const browserProfile = await installChromiumAsBrowser(profile);
  test.atEnd(() => stopBrowser(browserProfile));
  const program = await test.program(binary, profile.env);
  await ready(program);
  const main = Number(await mainWindowOnScreen());
  await until('the sign-in screen', () => signInScreenShown(program), 30000);
  const provider = await FakeOAuthProvider.start(configuredProvider(), testAccount, { consentPage: true });
  test.atEnd(() => provider.close());

  await program.click('#signin-google-btn');
  const [consent] = await until('the consent page in the browser', () => {
    const found = searchWindows('--onlyvisible', '--name', CONSENT_TITLE);
    return found.length > 0 ? found : null;
  }, 90000);
  // The user consents where the browser shows the page: the click gives the
  // browser the focus, as the window manager does for every click.
  const { width, height } = geometry(consent);
  run('xdotool', 'mousemove', '--window', consent, String(Math.round(width / 2)), String(Math.round(height * 0.6)), 'click', '1');
  await until('the page to leave the sign-in screen', async () => {
    const error = await program.script(`return document.getElementById('signin-error').textContent`);
    if (error) throw new Error(`the page shows the sign-in error "${error}"`);
    return !(await signInScreenShown(program));
  }, 60000);
  const browserTitle = () => run('xdotool', 'getwindowname', consent);
  checks.check("the browser took the code to velmora and shows velmora's page",
    await until("velmora's page in the browser", () => browserTitle().includes('velmora — signed in'), 20000)
      .then(() => true, () => browserTitle()), true);

  const inFront = await until("velmora's main window active", () => Number(activeWindow()) === main, 20000)
    .catch(() => false);
  checks.check("velmora's main window is the active one", inFront ? 'velmora' : run('xdotool', 'getwindowname', activeWindow()), 'velmora');
  const order = stacking();
  checks.check("velmora's main window is stacked above the browser", order.indexOf(main) > order.indexOf(Number(consent)), true);
  checks.check('the browser is still open behind it', isViewable(consent), true);
});
