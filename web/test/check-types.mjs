// The type check of the pages' scripts: TypeScript reads web/src as the
// JavaScript it is (JSDoc types, no build step) and reports what does not fit.
// The element behind each id of the pages' own HTML is written down first, so
// that byId('mic-select') is known to be a <select>, and so are the settings
// record and each command's arguments and answer, read from the C++.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { pageTypes } from './page-types.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..');

/** Every id of the pages' HTML with the tags that carry it there. */
export function pageIds() {
  const pages = [path.join(web, 'index.html'),
    ...fs.readdirSync(path.join(web, 'src')).filter((f) => f.endsWith('.html')).map((f) => path.join(web, 'src', f))];
  const ids = new Map();
  for (const file of pages) {
    const html = fs.readFileSync(file, 'utf8');
    for (const [, tag, id] of html.matchAll(/<([a-zA-Z][a-zA-Z0-9-]*)\b[^>]*?\sid="([^"]+)"/g)) {
      if (!ids.has(id)) ids.set(id, new Set());
      ids.get(id).add(tag.toLowerCase());
    }
  }
  return ids;
}

function elementTypes() {
  const entries = [...pageIds()].sort(([a], [b]) => a.localeCompare(b)).map(([id, tags]) => {
    const types = [...tags].sort().map((tag) => `ElementOfTag<'${tag}'>`).join(' | ');
    return `  ${JSON.stringify(id)}: ${types};`;
  });
  return `// Written by check-types.mjs from the pages' HTML; not kept in git.
interface PageElements {
${entries.join('\n')}
}
`;
}

fs.writeFileSync(path.join(here, 'types', 'page-elements.gen.d.ts'), elementTypes());
fs.writeFileSync(path.join(here, 'types', 'commands.gen.d.ts'), pageTypes());
const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
const run = spawnSync(process.execPath, [tsc, '-p', path.join(here, 'tsconfig.json'), '--pretty', 'false'], {
  stdio: 'inherit',
});
process.exit(run.status ?? 1);
