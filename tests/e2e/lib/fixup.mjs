// The fix-up shortcut as a user presses it, and what the fix-up window then shows.
import { run } from './desktop.mjs';
import { until } from './program.mjs';
import { isViewable, visibleWindowsTitled } from './x11.mjs';

export const FIXUP_SHORTCUT = 'ctrl+shift+semicolon';  // "CmdOrCtrl+Shift+Semicolon", the default

/** Switches to the window showing `page` when there is one now; whether there was. */
async function showsPage(program, page) {
  for (const handle of await program.handles()) {
    await program.switchTo(handle);
    if ((await program.url()).endsWith(page)) return true;
  }
  return false;
}

/**
 * Presses the fix-up shortcut; resolves with what the fix-up window shows
 * ({matched, noSelection, original}), once it has hidden it again.
 */
export async function fixUp(program) {
  // A page loaded by an earlier fix-up is reset to the capturing line; the
  // window's page loads when it is first shown, with that line as its first text.
  if (await showsPage(program, 'src/fixup.html'))
    await program.script("document.getElementById('fixup-subtitle').textContent = 'Capturing'");
  run('xdotool', 'key', FIXUP_SHORTCUT);
  const [window] = await until('the fix-up window on screen', () => {
    const found = visibleWindowsTitled('Teach velmora a correction');
    return found.length > 0 ? found : null;
  }, 20000);
  await program.switchToPage('src/fixup.html');
  const subtitle = await until('the fix-up page to show a capture result', async () => {
    const text = await program.text('#fixup-subtitle');
    return text.startsWith('Capturing') ? null : text;
  }, 20000);
  const original = await program.script("return document.getElementById('fixup-original').value");
  await program.script("document.getElementById('fixup-cancel').click()");
  await until('the fix-up window to hide', () => !isViewable(window), 10000);
  await program.switchTo(program.mainHandle);
  return { matched: subtitle.startsWith('Matched a transcription'), noSelection: subtitle.startsWith('Select the pasted text'), original };
}
