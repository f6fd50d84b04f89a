// The modes of the user's files through the real program, under the common
// umask 022: a fresh profile, started for real, with settings saved once and
// one dictation kept as a recording, holds a 0700 data folder and only 0600
// files, and the web engine keeps no folder of its own beside it; a profile
// that an older build left 0755/0644, the web engine's folders included, is
// narrowed at the next start-up, which says so once.
//   node private_files.mjs PATH_TO_VELMORA
//   (inside scripts/with-x11 scripts/with-pulse)
import fs from 'node:fs/promises';
import path from 'node:path';
import { run, speak } from './lib/desktop.mjs';
import { until } from './lib/program.mjs';
import { Scenario, ready } from './lib/scenario.mjs';

const [binary] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node private_files.mjs PATH_TO_VELMORA');
  process.exit(2);
}

// Every process started from here on creates its files under this umask.
process.umask(0o022);

const octal = (mode) => (mode & 0o7777).toString(8).padStart(4, '0');

/** Every folder and file below `root` (links are not followed), as [relative path, stat]. */
async function entriesBelow(root) {
  const found = [];
  const walk = async (folder) => {
    for (const name of await fs.readdir(folder)) {
      const full = path.join(folder, name);
      const info = await fs.lstat(full);
      found.push([path.relative(root, full), info]);
      if (info.isDirectory()) await walk(full);
    }
  };
  await walk(root);
  return found.sort(([a], [b]) => a.localeCompare(b));
}

/** The entries of a folder (itself as ".") whose mode is not 0700 for a folder or 0600 for a file. */
async function notPrivate(dataDir) {
  const all = [['.', await fs.lstat(dataDir)], ...(await entriesBelow(dataDir))];
  return all
    .filter(([, info]) => octal(info.mode) !== (info.isDirectory() ? '0700' : '0600'))
    .map(([name, info]) => `${name} ${octal(info.mode)}`);
}

/** Names in the data folder, a kept recording shown as audio/MILLIS.wav. */
async function layout(dataDir) {
  return (await entriesBelow(dataDir)).map(([name]) => name.replace(/^audio\/\d+\.wav$/, 'audio/MILLIS.wav'));
}

const test = new Scenario();
const { checks } = test;
const relay = await test.service();
relay.on('/transcribe', { json: { transcript: 'kept private' } });
const profile = await test.home();
const env = { ...profile.env, VELMORA_RELAY_URL: relay.url('/transcribe') };
const database = path.join(profile.dataDir, 'velmora.sqlite');
await test.run(async () => {
  // A fresh profile: nothing of velmora's exists yet.
  const first = await test.program(binary, env);
  await ready(first);

  const settings = (await first.invoke('get_settings')).value;
  const saved = await first.invoke('save_settings', { settings: { ...settings, keepAudioClips: true } });
  checks.check('the settings are saved with kept recordings on', saved.ok, true);

  checks.check('the first toggle_recording answers', (await first.startRecording()).ok, true);
  await speak('kept private');
  checks.check('the second toggle_recording answers', (await first.invoke('toggle_recording')).ok, true);
  await relay.waitForRequests('/transcribe');
  const clip = await until('the history row with its recording', () =>
    run('sqlite3', database, "SELECT audio_path FROM transcriptions WHERE cleaned_text LIKE '%ept private%'"), 20000);
  checks.check('the recording is kept in the audio folder', path.dirname(clip), path.join(profile.dataDir, 'audio'));

  checks.check('the fresh profile holds the settings, the database and one recording', await layout(profile.dataDir), [
    'audio', 'audio/MILLIS.wav', 'config.json', 'velmora.sqlite', 'velmora.sqlite-shm', 'velmora.sqlite-wal',
  ]);
  checks.check('the data folder is 0700 and every file in it 0600', await notPrivate(profile.dataDir), []);
  checks.check('a fresh profile has nothing to narrow', first.log.includes('Restricted'), false);
  checks.check('the web engine keeps nothing beside the data folder',
    await fs.readdir(path.join(profile.home, 'data')), ['com.velmora.app']);
  checks.check('... nor in the cache folder', (await fs.readdir(path.join(profile.home, 'cache'))).includes('velmora'),
    false);
  await first.stopAndCheck(checks);

  // The same profile as an older build left it: folders 0755, files 0644,
  // and the write-ahead files of a run that did not end cleanly.
  for (const stale of ['velmora.sqlite-wal', 'velmora.sqlite-shm']) {
    await fs.appendFile(path.join(profile.dataDir, stale), '');
  }
  // Older builds also let the web engine keep its storage in folders of its own.
  const webFolders = [path.join(profile.home, 'data', 'velmora'), path.join(profile.home, 'cache', 'velmora')];
  for (const file of ['data/velmora/hsts-storage.sqlite', 'data/velmora/storage/salt',
    'cache/velmora/WebKitCache/Version 17/salt']) {
    await fs.mkdir(path.dirname(path.join(profile.home, file)), { recursive: true });
    await fs.writeFile(path.join(profile.home, file), 'kept by the web engine');
  }
  let widened = 0;
  for (const folder of [profile.dataDir, ...webFolders]) {
    await fs.chmod(folder, 0o755);
    widened += 1;
    for (const [name, info] of await entriesBelow(folder)) {
      await fs.chmod(path.join(folder, name), info.isDirectory() ? 0o755 : 0o644);
      widened += 1;
    }
  }
  const openToOthers = async () => (await Promise.all([profile.dataDir, ...webFolders].map(notPrivate))).flat();
  checks.check('the older profile is open to others before the start', (await openToOthers()).length, widened);

  const second = await test.program(binary, env);
  await ready(second);
  const narrowed = second.log.split('\n').filter((line) => line.includes('Restricted'));
  checks.check('the start-up narrows the older profile and says so once', narrowed,
    [`[velmora] Restricted ${widened} data files and folders that others could read to their owner`]);
  checks.check('after the start-up the folders are 0700 and every file 0600', await openToOthers(), []);
  checks.check('the history of the older profile is still read',
    run('sqlite3', database, 'SELECT COUNT(*) FROM transcriptions'), '1');
});
