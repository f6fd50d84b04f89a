// The commands the program registers, read from the C++ that registers them:
// each section of the pages has a file src/main/commands_<section>.cc that
// names its commands as literals to Dispatcher::add_sync and add_async, and
// nothing else adds one. CommandTable.PageTestsReadEveryName applies the two
// patterns below, as they are written here, to the same files and checks that
// they find exactly what the program registers.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SECTIONS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/main');
const SECTION_FILE = /^commands_.*\.cc$/;
const REGISTRATION = /\badd_(?:sync|async|in_order)\(\s*"([^"]+)"/g;

/** Every command name the program registers. */
export function registeredCommands() {
  const names = new Set();
  for (const file of fs.readdirSync(SECTIONS).filter((f) => SECTION_FILE.test(f))) {
    for (const [, name] of fs.readFileSync(path.join(SECTIONS, file), 'utf8').matchAll(REGISTRATION)) names.add(name);
  }
  if (names.size === 0) throw new Error(`no command registration found in ${SECTIONS}`);
  return names;
}

/** The shell's answer to a command no one registered (shell/page_channel.cc). */
export const commandNotFound = (name) => `Command ${name} not found`;
