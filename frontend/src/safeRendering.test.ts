// Names, log lines, release notes and error texts come from the backend and
// are shown as text. React escapes text; these constructs would bypass it.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, it } from 'vitest';

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

it('no source renders backend text as markup', () => {
  const root = import.meta.dirname;
  const offenders = sources(root).filter((file) =>
    /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(/.test(
      readFileSync(file, 'utf8'),
    ),
  );
  expect(offenders.map((f) => relative(root, f))).toEqual([]);
  expect(sources(root).length).toBeGreaterThan(20);
});
