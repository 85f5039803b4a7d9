// What the interface knows about each engine: its display label, the tint of
// its version badge and its two-letter mark.

export interface EngineInfo {
  label: string;
  /** Tint of the version badge, #rrggbb. */
  tint: string;
}

export const engineCatalog: Record<string, EngineInfo> = {
  postgresql: { label: 'PostgreSQL', tint: '#336791' },
  redis: { label: 'Redis', tint: '#dc382d' },
  mysql: { label: 'MySQL', tint: '#4479a1' },
  mariadb: { label: 'MariaDB', tint: '#c07142' },
};

/** Where a badge is drawn, an unknown engine borrows PostgreSQL's entry. */
export function catalogEntry(engine: string): EngineInfo {
  return engineCatalog[engine] ?? engineCatalog.postgresql;
}

export interface EngineMarkInfo {
  letters: string;
  /** Background colour, or null for the neutral mark. */
  color: string | null;
}

export const engineMarks: Record<string, EngineMarkInfo> = {
  postgresql: { letters: 'Pg', color: '#1b88e8' },
  redis: { letters: 'Re', color: '#ef4444' },
  mysql: { letters: 'Ms', color: '#f59e0b' },
  mariadb: { letters: 'Mr', color: '#ea580c' },
};

export function engineMark(engine: string): EngineMarkInfo {
  return engineMarks[engine] ?? { letters: 'DB', color: null };
}

/** Quick-add menu order. */
export const QUICK_ADD_ENGINES = ['postgresql', 'redis', 'mysql', 'mariadb'] as const;
