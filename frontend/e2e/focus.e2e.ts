// Where the keyboard focus is after each action, and what the focused icon
// buttons tell, in Debian's chromium against the scripted bridge. Judged as
// a keyboard user would: by what has the focus and what is on screen.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';

const apps = useFakeApps();

const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '');

/** The tooltip on screen, or null. */
const tooltip = (page: Page) =>
  page.evaluate(() => {
    const tip = document.querySelector<HTMLElement>('[role="tooltip"]');
    return tip && getComputedStyle(tip).visibility === 'visible' ? tip.textContent : null;
  });

describe('tooltips on keyboard focus', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('each icon button of a row shows its tooltip while it has the focus, and not after', async () => {
    const { page } = await apps.open();
    await page.focus('#btn-toggle-pg-1');
    const tips = [
      'Connection info & client snippets',
      'Export variables to Terminal',
      'Logs',
      'Data folder',
      'Settings',
      'Delete',
    ];
    for (const tip of tips) {
      await page.keyboard.press('Tab');
      await poll(() => tooltip(page), `Tab to "${tip}"`).toBe(tip);
    }
    for (const tip of tips.slice(0, -1).reverse()) {
      await page.keyboard.press('Shift+Tab');
      await poll(() => tooltip(page), `Shift+Tab to "${tip}"`).toBe(tip);
    }
    // The toggle has its text: no tooltip.
    await page.keyboard.press('Shift+Tab');
    expect(await focusedId(page)).toBe('btn-toggle-pg-1');
    await poll(() => tooltip(page)).toBe(null);
  });

  it('Escape takes the tooltip away and goes no further; the next Escape does', async () => {
    const { page } = await apps.open();
    // The dialogs and menus hear Escape on the window and the document.
    await page.evaluate(() => {
      const w = window as unknown as { __escapes: number };
      w.__escapes = 0;
      window.addEventListener('keydown', (e) => {
        if (e.key === 'Escape') w.__escapes++;
      });
    });
    const escapes = () => page.evaluate(() => (window as unknown as { __escapes: number }).__escapes);
    await page.focus('#btn-toggle-redis-1');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('Connection info & client snippets');
    await page.keyboard.press('Escape');
    await poll(() => tooltip(page)).toBe(null);
    expect(await focusedId(page)).toBe('btn-connect-redis-1');
    expect(await escapes()).toBe(0);
    await page.keyboard.press('Escape');
    await poll(() => escapes()).toBe(1);
    expect(await tooltip(page)).toBe(null);
    // Still the same button: Enter opens its dialog.
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="connection-modal"]').waitFor();
  });

  it("the header's icon buttons show theirs too, and the pointer still does", async () => {
    const { page } = await apps.open();
    await page.hover('#btn-about');
    await poll(() => tooltip(page)).toBe('About Velmora');
    await page.mouse.move(400, 400);
    await poll(() => tooltip(page)).toBe(null);

    await page.focus('#btn-docs');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('btn-theme-toggle');
    await poll(() => tooltip(page)).toBe('Switch to light mode');
    // Pressed, it tells what it does now.
    await page.keyboard.press('Enter');
    await poll(() => tooltip(page)).toBe('Switch to dark mode');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('About Velmora');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('Quit Velmora (Ctrl+Q / ⌘Q)');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('switch-launch-at-login');
    await poll(() => tooltip(page)).toBe(null);
  });
});
