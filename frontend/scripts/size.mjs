// Prints the gzipped size of the built JavaScript and CSS (fonts, icons and
// HTML are not counted). Run after `npm run build`.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const BUDGET_KB = 120;
const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

let all;
try {
  all = files(dist);
} catch {
  console.error('size: no dist/ folder; run `npm run build` first');
  process.exit(1);
}

const counted = all.filter((f) => f.endsWith('.js') || f.endsWith('.css'));
let total = 0;
for (const file of counted.sort()) {
  const data = readFileSync(file);
  const gz = gzipSync(data, { level: 9 }).length;
  total += gz;
  console.log(`${(gz / 1024).toFixed(1).padStart(7)} KB gz  ${(data.length / 1024).toFixed(1).padStart(7)} KB raw  ${file.slice(dist.length + 1)}`);
}
const fonts = all.filter((f) => /\.(woff2?|ttf)$/.test(f));
const fontBytes = fonts.reduce((n, f) => n + statSync(f).size, 0);
console.log(`JS + CSS gzipped: ${(total / 1024).toFixed(1)} KB (budget ${BUDGET_KB} KB)`);
console.log(`fonts (not counted, already compressed): ${fonts.length} files, ${(fontBytes / 1024).toFixed(1)} KB`);
if (total > BUDGET_KB * 1024) console.warn(`size: over the ${BUDGET_KB} KB budget`);
