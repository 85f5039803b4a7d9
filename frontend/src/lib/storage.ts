// Local storage may be missing or refuse access; preferences are never worth an error.

export const STORAGE_KEYS = {
  theme: 'velmora-theme',
  locale: 'velmora-locale',
  skippedUpdate: 'velmora-skipped-update',
} as const;

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Not stored this time; the choice still applies until the window closes.
  }
}
