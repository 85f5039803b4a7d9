import { useCallback, useEffect, useState } from 'react';
import {
  applyThemeClass,
  DARK_QUERY,
  readThemePreference,
  resolveIsDark,
  storeThemePreference,
  systemPrefersDark,
  toggledPreference,
  type ThemePreference,
} from '../lib/theme';

export interface Theme {
  preference: ThemePreference;
  isDark: boolean;
  toggle: () => void;
}

export function useTheme(): Theme {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  const [isDark, setIsDark] = useState(() => resolveIsDark(preference, systemPrefersDark()));

  useEffect(() => {
    applyThemeClass(isDark);
  }, [isDark]);

  // Following the system means following it live, also while the window is open.
  useEffect(() => {
    if (preference !== 'system' || typeof window.matchMedia !== 'function') return;
    const media = window.matchMedia(DARK_QUERY);
    setIsDark(media.matches);
    const onChange = (e: MediaQueryListEvent) => setIsDark(e.matches);
    media.addEventListener('change', onChange);
    return () => media.removeEventListener('change', onChange);
  }, [preference]);

  const toggle = useCallback(() => {
    const next = toggledPreference(isDark);
    storeThemePreference(next);
    setPreference(next);
    setIsDark(next === 'dark');
  }, [isDark]);

  return { preference, isDark, toggle };
}
