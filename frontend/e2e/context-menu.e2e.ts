// The context menu in Debian's chromium at the desktop window's size, on the
// development mock.
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { quickAdd, rowIds, scrollToEnd, useBrowser, waitForToast } from './harness';
import { artifactsDir, VIEWPORT } from './support';

const app = useBrowser();

describe('context menu', () => {
  it('the context menu stays inside the window and closes on Escape, an outside click and a scroll', async () => {
    const { page } = await app.open();
    // Enough rows to reach the bottom of the window and to scroll.
    for (const engine of ['postgresql', 'redis', 'mysql', 'mariadb', 'postgresql', 'redis']) {
      await quickAdd(page, engine);
    }
    const ids = await rowIds(page);
    expect(ids).toHaveLength(9);
    // The toasts of those adds sit in the bottom-right corner until they leave.
    await page.waitForFunction(() => document.querySelectorAll('[data-toast-type]').length === 0);
    const list = page.getByTestId('instance-list');
    await scrollToEnd(list, 'bottom');
    const last = page.locator(`#service-row-${ids[8]}`);
    const box = (await last.boundingBox())!;
    const menu = page.getByTestId('service-context-menu');

    const openMenuAt = async (x: number, y: number) => {
      await page.mouse.click(x, y, { button: 'right' });
      await menu.waitFor();
    };
    const expectInside = async () => {
      const m = (await menu.boundingBox())!;
      expect(m.x).toBeGreaterThanOrEqual(8);
      expect(m.y).toBeGreaterThanOrEqual(8);
      expect(m.x + m.width).toBeLessThanOrEqual(VIEWPORT.width - 8);
      expect(m.y + m.height).toBeLessThanOrEqual(VIEWPORT.height - 8);
      return m;
    };

    // Bottom-right corner of the window (inside the row's rounded corner).
    await openMenuAt(box.x + box.width - 10, box.y + box.height - 10);
    const m = await expectInside();
    expect(m.x).toBe(VIEWPORT.width - 228);
    expect(m.y).toBe(VIEWPORT.height - 338);
    expect(await menu.textContent()).toContain(':');
    await page.screenshot({ path: resolve(artifactsDir(), 'context-menu.png') });
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });

    // An ordinary spot near the top-left opens where the pointer is.
    const first = (await page.locator(`#service-row-${ids[ids.length - 3]}`).boundingBox())!;
    await openMenuAt(first.x + 20, first.y + 10);
    const near = await expectInside();
    expect(Math.round(near.x)).toBe(Math.round(first.x + 20));
    await page.mouse.click(60, 30);
    await menu.waitFor({ state: 'detached' });

    await openMenuAt(box.x + 40, box.y + 10);
    await expectInside();
    await page.mouse.move(300, 300);
    await scrollToEnd(list, 'top');
    await menu.waitFor({ state: 'detached' });

    await scrollToEnd(list, 'bottom');
    const again = (await last.boundingBox())!;
    await openMenuAt(again.x + 40, again.y + 10);
    await page.mouse.move(300, 400);
    await page.mouse.wheel(0, -200);
    await menu.waitFor({ state: 'detached' });
  });

  it('a context menu item runs and closes the menu', async () => {
    const { page } = await app.open();
    const row = (await page.locator('#service-row-inst-redis-01').boundingBox())!;
    await page.mouse.click(row.x + 30, row.y + 10, { button: 'right' });
    const menu = page.getByTestId('service-context-menu');
    await menu.waitFor();
    expect(await menu.textContent()).toContain('redis-cache:6379');
    await page.getByRole('menuitem', { name: 'Start Instance' }).click();
    await menu.waitFor({ state: 'detached' });
    await waitForToast(page, 'redis-cache started');
  });

});
