// The window's menus and rows from the keyboard, in Debian's chromium against
// the scripted bridge.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';

const apps = useFakeApps();

/** What has the focus: its id, else its text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.id || el?.textContent?.trim() || el?.tagName || '';
  });

async function pressAndSee(page: Page, steps: [key: string, focus: string][]) {
  for (const [key, want] of steps) {
    await page.keyboard.press(key);
    await poll(() => focused(page), `after ${key}`).toBe(want);
  }
}

describe('keyboard', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('the "Add Instance" menu follows the menu pattern', async () => {
    const { page } = await apps.open();
    await page.focus('#btn-add-service-toolbar');
    await page.keyboard.press('Enter');
    const menu = page.locator('[role="menu"][data-testid="add-service-menu"]');
    await menu.waitFor();
    expect(await menu.locator('[role="menuitem"]').count()).toBe(5);
    await poll(() => focused(page)).toBe('btn-quick-add-menu-postgresql');
    await pressAndSee(page, [
      ['ArrowDown', 'btn-quick-add-menu-redis'],
      ['End', 'btn-add-custom-instance'],
      ['ArrowDown', 'btn-quick-add-menu-postgresql'],
      ['ArrowUp', 'btn-add-custom-instance'],
      ['Home', 'btn-quick-add-menu-postgresql'],
      ['Escape', 'btn-add-service-toolbar'],
    ]);
    await menu.waitFor({ state: 'detached' });
    // The arrow on the button opens it too; Enter on an item runs it.
    await page.keyboard.press('ArrowDown');
    await menu.waitFor();
    await pressAndSee(page, [['End', 'btn-add-custom-instance']]);
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="new-service-modal"]').waitFor();
  });

  it.each(['Shift+F10', 'ContextMenu'])('%s opens the context menu of the focused row, Escape gives focus back', async (key) => {
    const { page } = await apps.open();
    await page.focus('#service-row-redis-1');
    await page.keyboard.press(key);
    const menu = page.locator('[role="menu"][data-testid="service-context-menu"]');
    await menu.waitFor();
    expect(await menu.textContent()).toContain('cache:6379');
    await poll(() => focused(page)).toBe('Start Instance');
    await pressAndSee(page, [
      ['ArrowDown', 'Connection Info'],
      ['End', 'Delete instance'],
      ['ArrowDown', 'Start Instance'],
      ['ArrowUp', 'Delete instance'],
      ['Home', 'Start Instance'],
      ['Escape', 'service-row-redis-1'],
    ]);
    await menu.waitFor({ state: 'detached' });
    // Opened where the row is.
    await page.keyboard.press(key);
    await menu.waitFor();
    const row = (await page.locator('#service-row-redis-1').boundingBox())!;
    const box = (await menu.boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(8);
    expect(Math.abs(box.x - (row.x + 16))).toBeLessThan(1);
  });

  it('after Create the new row has the focus', async () => {
    const { page } = await apps.open();
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-custom-instance');
    await poll(() => page.inputValue('#new-service-name')).toBe('Postgres');
    await page.fill('#new-service-name', 'fresh');
    await page.click('#btn-confirm-create-service');
    await page.locator('#service-row-fake-1').waitFor();
    await poll(() => focused(page)).toBe('service-row-fake-1');
  });
});
