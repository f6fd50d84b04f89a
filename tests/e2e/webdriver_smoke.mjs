// The real program driven by WebKitWebDriver through its own web engine: a
// session gets the main window, whose page comes up on the sign-in screen of a
// fresh profile, and reaches the program's other windows too.
//   node webdriver_smoke.mjs PATH_TO_VELMORA      (inside scripts/with-x11)
import { until } from './lib/program.mjs';
import { Scenario } from './lib/scenario.mjs';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node webdriver_smoke.mjs PATH_TO_VELMORA');
  process.exit(2);
}

const test = new Scenario();
const { checks } = test;
const profile = await test.home();
await test.run(async () => {
  // The program the driver started must not outlive the test.
  const program = await test.program(binary, profile.env);
  checks.check('the session names the program', program.capabilities.browserName, 'velmora');
  checks.check('the session drives the main page', await program.url(), 'velmora://app/index.html');
  await until('the sign-in screen', () => program.script("return document.body.classList.contains('is-signed-out')"));
  checks.check('the sign-in button', await program.text('#signin-google-btn .signin-google-label'), 'Continue with Google');
  checks.check('the page is the front end embedded in the program', await program.script('return document.title'), 'velmora');
  checks.check('every window of the program is reachable', (await program.handles()).length > 1, true);
});
