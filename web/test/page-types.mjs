// The types of what the pages and the program hand each other, read from the
// C++ that reads and writes it, so that a page's misspelled settings key or
// answer field fails the type check:
//   - the settings record: the key table of src/settings/settings.cc;
//   - the records the database answers with: each `page_json(const Row& row)`
//     of src/db, its keys and the types of the members it writes;
//   - the records a page sends: each `Row ..._from_page(const Json& value)`;
//   - each command's arguments (the CommandArgs reads of its registration and
//     of the helpers that registration hands `args` to) and its answer (the
//     answer helpers of src/main/commands_answers.h, the account view, the
//     fix-up lookup's result).
// A form this reading does not know is refused with its place rather than
// guessed; an answer that a registration hands on to other code (an
// asynchronous call, a value kept for the page) is `unknown`, which the page
// must narrow before it reads a field.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { registeredCommands } from './commands.mjs';

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src');

const read = (...parts) => fs.readFileSync(path.join(SRC, ...parts), 'utf8');
const filesOf = (dir, ext) =>
  fs.readdirSync(path.join(SRC, dir)).filter((f) => f.endsWith(ext)).sort().map((f) => path.join(dir, f));

class Unreadable extends Error {}
const refuse = (where, what) => {
  throw new Unreadable(`page-types.mjs cannot read ${where}: ${what}`);
};

/** The text from the `{` at or after `start` to its matching `}`. */
function braced(text, start) {
  const open = text.indexOf('{', start);
  let depth = 0;
  for (let i = open; i < text.length; ++i) {
    if (text[i] === '{') ++depth;
    else if (text[i] === '}' && --depth === 0) return text.slice(open + 1, i);
  }
  return text.slice(open + 1);
}

// ---- C++ types --------------------------------------------------------------

const SCALARS = new Map([
  ['std::string', 'string'], ['std::string_view', 'string'], ['bool', 'boolean'], ['double', 'number'],
  ['int', 'number'], ['std::int64_t', 'number'], ['std::uint32_t', 'number'], ['std::uint64_t', 'number'],
  ['std::size_t', 'number'],
]);

/** The TypeScript form of a C++ member type. */
function tsType(cpp, where) {
  cpp = cpp.replace(/^const\s+/, '').trim();
  const optional = /^std::optional<(.+)>$/.exec(cpp);
  if (optional) return `${tsType(optional[1], where)} | null`;
  const list = /^std::vector<(.+)>$/.exec(cpp);
  if (list) return `Array<${tsType(list[1], where)}>`;
  if (SCALARS.has(cpp)) return SCALARS.get(cpp);
  if (/^\w+$/.test(cpp)) return cpp;
  return refuse(where, `type ${cpp}`);
}

// The modules whose records the commands answer with.
const RECORD_MODULES = ['db', 'audio'];
const recordFiles = (ext) => RECORD_MODULES.flatMap((dir) => filesOf(dir, ext));

/** Every struct of those modules' headers: its members' C++ types by name. */
function structs() {
  const found = new Map();
  for (const file of recordFiles('.h')) {
    const text = read(file);
    for (const match of text.matchAll(/^struct (\w+) \{/gm)) {
      const members = new Map();
      for (const [, type, name] of braced(text, match.index).matchAll(/^ {2}([\w:<>, ]+?) (\w+)(?: = [^;]+)?;/gm))
        members.set(name, type);
      found.set(match[1], members);
    }
  }
  return found;
}

/** What each function of those modules' headers gives: `Result<T>` as T, or a list. */
function resultTypes() {
  const found = new Map();
  for (const file of recordFiles('.h')) {
    for (const [, type, name] of read(file).matchAll(/^Result<(.+)> (\w+)\(/gm))
      found.set(name, type);
    for (const [, type, name] of read(file).matchAll(/^(std::vector<\w+>) (\w+)\(/gm)) found.set(name, type);
  }
  return found;
}

// ---- the records --------------------------------------------------------------

const SETTINGS_KINDS = { Text: 'string', Flag: 'boolean', U32: 'number', I64: 'number' };
// One row of settings_fields(): its key and kind. SettingsRecord.PageTypesReadEveryKey
// applies this pattern, as written here, to the same file and checks that it
// finds exactly the record's fields.
const SETTINGS_ROW = /\{"(\w+)", K::(\w+), /g;

/** The settings record: key and kind of each row of settings_fields(). */
export function settingsFields() {
  const rows = [...read('settings', 'settings.cc').matchAll(SETTINGS_ROW)];
  if (rows.length === 0) refuse('src/settings/settings.cc', 'no row of settings_fields()');
  return rows.map(([, key, kind]) => ({ key, type: SETTINGS_KINDS[kind] ?? refuse('settings_fields()', kind) }));
}

/** The page form of each record: `page_json(const Row& row)`'s or `to_json(OrderedJson& json, const Row& row)`'s keys and types. */
function pageRecords(members) {
  const records = new Map();
  const frame = ['OrderedJson json = OrderedJson::object();', 'json = OrderedJson::object();', 'return json;'];
  for (const file of recordFiles('.cc')) {
    const text = read(file);
    for (const match of text.matchAll(/^(?:OrderedJson page_json\(|void to_json\(OrderedJson& json, )const (\w+)& (\w+)\) \{/gm)) {
      const [, row, param] = match;
      const where = `${file}: the page form of ${row}`;
      const fields = members.get(row) ?? refuse(where, `no struct ${row} in src/${RECORD_MODULES.join(', src/')}`);
      const body = braced(text, match.index);
      const keys = [];
      for (const line of body.split('\n').map((l) => l.trim()).filter(Boolean)) {
        if (frame.includes(line)) continue;
        const set = /^json\["(\w+)"\] = (.+);$/.exec(line) ?? refuse(where, line);
        const member = new RegExp(`^(?:\\w+\\()?${param}\\.(\\w+)\\b`).exec(set[2]) ?? refuse(where, line);
        keys.push({ key: set[1], type: tsType(fields.get(member[1]) ?? refuse(where, member[1]), where) });
      }
      records.set(row, keys);
    }
  }
  return records;
}

const PAGE_READS = { string: 'string', optional_string: 'string | null', boolean: 'boolean', i64: 'number',
  optional_i64: 'number | null' };

/** What each `Row name_from_page(const Json& value)` reads: key, type, and whether it may be left out. */
function pageInputs() {
  const readers = new Map();
  for (const file of filesOf('db', '.cc')) {
    const text = read(file);
    for (const match of text.matchAll(/^Result<(\w+)> (\w+_from_page)\(const Json& value\) \{/gm)) {
      const keys = [];
      let optional = false;
      for (const line of braced(text, match.index).split('\n').map((l) => l.trim())) {
        const has = /^if \(reader\.has\("(\w+)"\)\) \{$/.exec(line);
        if (has) optional = true;
        const field = /\breader\.(\w+)\("(\w+)"\)/.exec(line);
        if (field && !has) {
          const type = PAGE_READS[field[1]] ?? refuse(`${file}: ${match[2]}`, line);
          keys.push({ key: field[2], type, optional });
          optional = false;
        }
      }
      readers.set(match[2], keys);
    }
  }
  return readers;
}

// ---- the commands ----------------------------------------------------------------

const ARG_READS = { text: 'string', integer: 'number', boolean: 'boolean', optional_text: 'string | null' };

/** The registration blocks of every section file, by command name, with the file's helpers. */
function registrations() {
  const blocks = new Map();
  for (const file of filesOf('main', '.cc').filter((f) => /commands_.*\.cc$/.test(f))) {
    const text = read(file);
    const starts = [...text.matchAll(/\badd_(?:sync|async|in_order)\(\s*"([^"]+)"/g)];
    // A helper a block hands its arguments or its result to: a function of the same file.
    const helpers = new Map();
    for (const match of text.matchAll(/^(?:CommandAnswer|Result<\w+>|void) (\w+)\(([^)]*)\) \{/gm))
      helpers.set(match[1], braced(text, match.index));
    starts.forEach((start, i) => {
      const end = i + 1 < starts.length ? starts[i + 1].index : text.length;
      let block = text.slice(start.index, end);
      for (const [name, body] of helpers) if (new RegExp(`\\b${name}\\(`).test(block)) block += `\n${body}`;
      blocks.set(start[1], { file, block });
    });
  }
  return blocks;
}

/** A command's arguments: `{ key: type; ... }`. */
function commandArgs(name, { file, block }, inputs) {
  const keys = new Map();
  for (const [, kind, record, key] of block.matchAll(/\bargs\.(\w+)(?:<(\w+)>)?\("(\w+)"/g)) {
    if (kind === 'record') {
      const reader = new RegExp(`record<${record}>\\("${key}", (\\w+)\\)`).exec(block);
      const type = record === 'Settings' ? 'Settings' : reader && inputs.has(reader[1]) ? `PageInput['${reader[1]}']` : null;
      keys.set(key, `${key}: ${type ?? refuse(`${file}: ${name}`, `args.record<${record}>("${key}")`)};`);
    } else {
      const type = ARG_READS[kind] ?? refuse(`${file}: ${name}`, `args.${kind}("${key}")`);
      keys.set(key, kind === 'optional_text' ? `${key}?: ${type};` : `${key}: ${type};`);
    }
  }
  return `{ ${[...keys.values()].join(' ')}${keys.size ? ' ' : ''}}`;
}

/** A command's answer, from the answer forms its block uses. */
function commandAnswer(name, { file, block }, results, records) {
  const where = `${file}: ${name}`;
  const record = (fn, list) => {
    const type = results.get(fn) ?? refuse(where, `no Result<...> ${fn}( in src/db`);
    const row = list ? /^std::vector<(\w+)>$/.exec(type)?.[1] : type;
    if (!row || !records.has(row)) return refuse(where, `${fn} gives ${type}, no page_json of it`);
    return list ? `Array<PageRecord['${row}']>` : `PageRecord['${row}']`;
  };
  const forms = new Set();
  for (const [, fn] of block.matchAll(/\brecord_answer\((\w+)\(/g)) forms.add(record(fn, false));
  for (const [, fn] of block.matchAll(/\blist_answer\((\w+)\(/g)) forms.add(record(fn, true));
  // A list built in the block: each element of a function's list, in its page form.
  if (/\.push_back\(/.test(block))
    for (const [, fn] of block.matchAll(/\bfor \(const auto& \w+ : (\w+)\(/g)) forms.add(record(fn, true));
  if (/\bnull_answer\(|\breturn OrderedJson\(\);|\brespond\(OrderedJson\(\)\)/.test(block)) forms.add('null');
  for (const [, kind] of block.matchAll(/\b(text|number|flag|optional_text)_answer\(/g))
    forms.add({ text: 'string', number: 'number', flag: 'boolean', optional_text: 'string | null' }[kind]);
  if (/\bsettings_to_json\(/.test(block)) forms.add('Settings');
  if (/\bsignin_status_view\(/.test(block)) forms.add('SigninStatus');
  // The lookup answers its result; the pending one is taken, or null.
  if (/\.find_fixup_match\(/.test(block)) forms.add('FixupResult');
  if (/\.pending_fixup\.exchange\(std::nullopt\)/.test(block)) forms.add('FixupResult | null');
  return forms.size ? [...forms].join(' | ') : 'unknown';
}

/** The account view (`signin_status_view` of src/main/account.cc): its keys, null while signed out. */
function signinStatus() {
  const text = read('main', 'account.cc');
  const start = /^OrderedJson signin_status_view\(/m.exec(text) ?? refuse('src/main/account.cc', 'no signin_status_view');
  const keys = [];
  for (const [, key, value] of braced(text, start.index).matchAll(/^\s+view\["(\w+)"\] = (.+);$/gm)) {
    if (value === 'signed_in') keys.push(`${key}: boolean;`);
    else if (/^signed_in \? (?:text_or_null|OrderedJson)\(account\.\w+\) : nullptr$/.test(value))
      keys.push(`${key}: string | null;`);
    else refuse('signin_status_view', value);
  }
  return keys;
}

/** The fix-up lookup's results (src/main/fixup.cc), one object type for each `kind`. */
function fixupResult(results) {
  const file = 'main/fixup.cc';
  const text = read(file);
  const kinds = [];
  for (const [, kind, rest] of text.matchAll(/OrderedJson\{\{"kind", "([\w-]+)"\}(.*)$/gm)) {
    const keys = [`kind: '${kind}';`];
    for (const [, key, value] of rest.matchAll(/\{"(\w+)", (page_json\(\*\w+\)|\w+)\}/g)) {
      const record = /^page_json\(\*(\w+)\)$/.exec(value);
      if (record) {
        const from = new RegExp(`\\(auto ${record[1]}, (\\w+)\\(`).exec(text) ?? refuse(file, value);
        const row = /^std::optional<(\w+)>$/.exec(results.get(from[1]) ?? '') ?? refuse(file, from[1]);
        keys.push(`${key}: PageRecord['${row[1]}'];`);
      } else if (new RegExp(`const std::string ${value}\\b`).test(text)) {
        keys.push(`${key}: string;`);
      } else {
        refuse(file, `{"${key}", ${value}}`);
      }
    }
    kinds.push(`{ ${keys.join(' ')} }`);
  }
  if (kinds.length === 0) refuse(file, 'no result with a kind');
  return kinds.join('\n  | ');
}

const objectType = (keys, indent = '  ') => `{\n${keys.map((k) => `${indent}  ${k}`).join('\n')}\n${indent}}`;
const field = ({ key, type, optional }) => `${key}${optional ? '?' : ''}: ${type};`;

/** The declarations the page check reads: Settings, PageRecord, PageInput, SigninStatus, FixupResult and Commands. */
export function pageTypes() {
  const members = structs();
  const records = pageRecords(members);
  const inputs = pageInputs();
  const results = resultTypes();
  const blocks = registrations();
  const names = [...registeredCommands()].sort();
  for (const name of names) if (!blocks.has(name)) refuse('src/main', `the registration of ${name}`);
  const commands = names.map((name) => {
    const block = blocks.get(name);
    return `  ${name}: { args: ${commandArgs(name, block, inputs)}; answer: ${commandAnswer(name, block, results, records)} };`;
  });
  return `// Written by check-types.mjs from the C++ (page-types.mjs); not kept in git.
interface Settings ${objectType(settingsFields().map(field), '')}

interface PageRecord {
${[...records].map(([row, keys]) => `  ${row}: ${objectType(keys.map(field))};`).join('\n')}
}

interface PageInput {
${[...inputs].map(([reader, keys]) => `  ${reader}: ${objectType(keys.map(field))};`).join('\n')}
}

type SigninStatus = ${objectType(signinStatus(), '')};

type FixupResult =
  | ${fixupResult(results)};

interface Commands {
${commands.join('\n')}
}
`;
}
