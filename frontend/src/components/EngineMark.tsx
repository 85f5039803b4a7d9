import type { CSSProperties } from 'react';
import { catalogEntry, engineMark } from '../lib/engines';

const SIZES = {
  sm: 'h-6 w-6 rounded-md text-[10px]',
  md: 'h-8 w-8 rounded-lg text-xs',
  lg: 'h-10 w-10 rounded-xl text-sm',
} as const;

/** A rounded square with the engine's two white letters. */
export function EngineMark({ engine, size = 'md' }: { engine: string; size?: keyof typeof SIZES }) {
  const mark = engineMark(engine);
  return (
    <span
      aria-hidden="true"
      data-engine-mark={mark.letters}
      className={`inline-flex shrink-0 select-none items-center justify-center font-bold tracking-tight text-white ${SIZES[size]} ${
        mark.color ? '' : 'bg-line-strong'
      }`}
      style={mark.color ? { backgroundColor: mark.color } : undefined}
    >
      {mark.letters}
    </span>
  );
}

/** "v" + version in the engine's tint. */
export function VersionBadge({ engine, version }: { engine: string; version: string }) {
  const { tint, text } = catalogEntry(engine);
  return (
    <span
      data-testid="version-badge"
      className="inline-flex shrink-0 items-center rounded border px-1.5 py-px font-mono text-[10px] leading-4 text-[var(--badge-light)] dark:text-[var(--badge-dark)]"
      // 4d and 33 are 30 % and 20 % alpha.
      style={
        {
          '--badge-light': text.light,
          '--badge-dark': text.dark,
          borderColor: `${tint}4d`,
          backgroundColor: `${tint}33`,
        } as CSSProperties
      }
    >
      v{version}
    </span>
  );
}
