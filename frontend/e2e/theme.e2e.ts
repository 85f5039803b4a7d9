// The colour theme: before the first paint, while running, and screenshots of both.
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser } from './harness';
import { artifactsDir } from './support';

const app = useBrowser();

describe('theme', () => {
  it('saves screenshots in light and dark', async () => {
    for (const scheme of ['light', 'dark'] as const) {
      const { page } = await app.open({ colorScheme: scheme });
      await page.evaluate(() => document.fonts.ready);
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(
        scheme === 'dark',
      );
      await page.screenshot({ path: resolve(artifactsDir(), `main-window-${scheme}.png`) });
    }
  });

  it('the theme button switches and remembers the theme', async () => {
    const { page } = await app.open({ colorScheme: 'dark' });
    expect(await page.getAttribute('#btn-theme-toggle', 'data-tip')).toBe('Switch to light mode');
    await page.click('#btn-theme-toggle');
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem('velmora-theme'))).toBe('light');
    expect(await page.getAttribute('#btn-theme-toggle', 'data-tip')).toBe('Switch to dark mode');
    await page.reload();
    await page.locator('#service-row-inst-pg-01').waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false);
  });
});

describe('theme before the first paint', () => {
  const CASES: [stored: string | null, scheme: 'light' | 'dark', dark: boolean][] = [
    ['dark', 'light', true],
    ['dark', 'dark', true],
    ['light', 'light', false],
    ['light', 'dark', false],
    [null, 'light', false],
    [null, 'dark', true],
    ['blue', 'light', false],
    ['blue', 'dark', true],
  ];

  it.each(CASES)('stored %s, system %s: dark %s', async (stored, scheme, dark) => {
    const o = await app.blank({
      colorScheme: scheme,
      storage: stored === null ? {} : { 'velmora-theme': stored },
    });
    // Without the app's script the page shows only what the head set up:
    // the class and the background must already be right.
    await o.context.route(/\/assets\/.*\.js$/, (route) => route.abort());
    await o.page.goto('/');
    const state = await o.page.evaluate(() => ({
      dark: document.documentElement.classList.contains('dark'),
      background: getComputedStyle(document.body).backgroundColor,
      app: document.getElementById('root')!.textContent,
    }));
    // Only the static loading state: the app has not run.
    expect(state.app).toBe('Loading instances…');
    expect(state.dark).toBe(dark);
    expect(state.background).toBe(dark ? 'rgb(13, 17, 23)' : 'rgb(255, 255, 255)');
  });
});
