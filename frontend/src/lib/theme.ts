// The colour theme. public/theme-init.js applies the same rule before the
// first paint; this module keeps it while the window runs.
import { readStored, STORAGE_KEYS, writeStored } from './storage';

export type ThemePreference = 'dark' | 'light' | 'system';

export const DARK_QUERY = '(prefers-color-scheme: dark)';

/** The stored choice; anything but "dark" or "light" means follow the system. */
export function parseThemePreference(stored: string | null): ThemePreference {
  return stored === 'dark' || stored === 'light' ? stored : 'system';
}

export function readThemePreference(): ThemePreference {
  return parseThemePreference(readStored(STORAGE_KEYS.theme));
}

export function storeThemePreference(pref: 'dark' | 'light'): void {
  writeStored(STORAGE_KEYS.theme, pref);
}

export function resolveIsDark(pref: ThemePreference, systemDark: boolean): boolean {
  return pref === 'system' ? systemDark : pref === 'dark';
}

export function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function applyThemeClass(isDark: boolean, root: HTMLElement = document.documentElement) {
  root.classList.toggle('dark', isDark);
}

/** What the theme button stores: always the opposite of what is shown. */
export function toggledPreference(isDark: boolean): 'dark' | 'light' {
  return isDark ? 'light' : 'dark';
}
