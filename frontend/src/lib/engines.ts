// What the interface knows about each engine: its display label, the tint of
// its version badge and its two-letter mark.

export interface EngineInfo {
  label: string;
  /** Tint of the version badge, #rrggbb. */
  tint: string;
  /**
   * The badge's text: the tint itself is too faint on its own 20 % wash, so
   * the text takes the tint's hue, lighter on the dark theme and darker on the
   * light one, to at least 4.5:1 against the wash.
   */
  text: { light: string; dark: string };
}

export const engineCatalog: Record<string, EngineInfo> = {
  postgresql: { label: 'PostgreSQL', tint: '#336791', text: { light: '#2f5f86', dark: '#619ac7' } },
  redis: { label: 'Redis', tint: '#dc382d', text: { light: '#ad261d', dark: '#e67169' } },
  mysql: { label: 'MySQL', tint: '#4479a1', text: { light: '#376182', dark: '#6e9ec2' } },
  mariadb: { label: 'MariaDB', tint: '#c07142', text: { light: '#8a512e', dark: '#cc8c66' } },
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
