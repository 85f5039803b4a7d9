import { act, render, screen } from '@testing-library/react';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTheme } from '../hooks/useTheme';
import { parseThemePreference, resolveIsDark, toggledPreference } from './theme';

/** A matchMedia whose dark preference the test can flip. */
function fakeSystem(dark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const media = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
    removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
  };
  vi.stubGlobal('matchMedia', vi.fn(() => media));
  return {
    set(next: boolean) {
      dark = next;
      for (const l of listeners) l({ matches: next } as MediaQueryListEvent);
    },
    listeners,
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

const CASES: [stored: string | null, systemDark: boolean, dark: boolean][] = [
  ['dark', false, true],
  ['dark', true, true],
  ['light', false, false],
  ['light', true, false],
  [null, false, false],
  [null, true, true],
  ['blue', false, false],
  ['blue', true, true],
];

describe('theme rules', () => {
  it.each(CASES)('stored %s, system dark %s: dark %s', (stored, systemDark, dark) => {
    expect(resolveIsDark(parseThemePreference(stored), systemDark)).toBe(dark);
  });

  it('the theme button stores the opposite of what is shown', () => {
    expect(toggledPreference(true)).toBe('light');
    expect(toggledPreference(false)).toBe('dark');
  });
});

describe('theme-init.js (before the first paint)', () => {
  const script = readFileSync(resolve(import.meta.dirname, '../../public/theme-init.js'), 'utf8');
  const run = () => new Function(script)();

  it.each(CASES)('stored %s, system dark %s: class dark %s', (stored, systemDark, dark) => {
    fakeSystem(systemDark);
    if (stored !== null) window.localStorage.setItem('velmora-theme', stored);
    document.documentElement.classList.toggle('dark', !dark);
    run();
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });

  it('follows the system when storage cannot be read', () => {
    fakeSystem(true);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    run();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('never throws, even without matchMedia', () => {
    vi.stubGlobal('matchMedia', undefined);
    document.documentElement.classList.add('dark');
    expect(run).not.toThrow();
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});

describe('useTheme', () => {
  function Probe() {
    const theme = useTheme();
    return (
      <button data-testid="probe" data-pref={theme.preference} onClick={theme.toggle}>
        {theme.isDark ? 'dark' : 'light'}
      </button>
    );
  }
  const probe = () => screen.getByTestId('probe');
  const rootDark = () => document.documentElement.classList.contains('dark');

  it('follows the system live while nothing is stored', () => {
    const system = fakeSystem(false);
    render(<Probe />);
    expect(probe().textContent).toBe('light');
    expect(rootDark()).toBe(false);
    act(() => system.set(true));
    expect(probe().textContent).toBe('dark');
    expect(rootDark()).toBe(true);
  });

  it('a stored choice ignores the system and the button stores the opposite', () => {
    const system = fakeSystem(true);
    window.localStorage.setItem('velmora-theme', 'light');
    render(<Probe />);
    expect(probe().textContent).toBe('light');
    expect(system.listeners.size).toBe(0);
    act(() => system.set(false));
    expect(rootDark()).toBe(false);
    act(() => probe().click());
    expect(window.localStorage.getItem('velmora-theme')).toBe('dark');
    expect(probe().dataset.pref).toBe('dark');
    expect(rootDark()).toBe(true);
    act(() => probe().click());
    expect(window.localStorage.getItem('velmora-theme')).toBe('light');
    expect(rootDark()).toBe(false);
  });

  it('after the first toggle it no longer follows the system', () => {
    const system = fakeSystem(false);
    render(<Probe />);
    act(() => probe().click());
    expect(rootDark()).toBe(true);
    act(() => system.set(false));
    expect(rootDark()).toBe(true);
    expect(system.listeners.size).toBe(0);
  });
});
