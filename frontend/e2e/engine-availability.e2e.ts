// An engine this system has no version of, in Debian's chromium against the
// scripted bridge: shown as not available wherever it is offered, before any
// click, and the others as they were.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeCalls, fakeScript } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';
import { recordToasts } from './harness';

const apps = useFakeApps();

/** No MySQL listed for this platform and none unpacked: the backend lists no version. */
const NO_MYSQL = { postgresql: ['17.0'], redis: ['7.2.5'], mariadb: ['11.4.2'], mysql: [] };
const REASON = 'Not available on this system';

/** The focused element: its id (or text), whether it is disabled, and its text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement;
    return { id: el.id || el.getAttribute('data-engine') || '', disabled: el.getAttribute('aria-disabled'), text: el.textContent ?? '' };
  });

const createdEngines = async (page: Page) =>
  (await fakeCalls(page, 'CreateInstance')).map((c) => (c.args[0] as { engine: string }).engine);

/** Opens the create dialog from the "Add Instance" menu's last item, by keyboard. */
async function openCreateDialog(page: Page) {
  await page.focus('#btn-add-service-toolbar');
  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  const dialog = page.locator('[data-testid="new-service-modal"]');
  await dialog.waitFor();
  return dialog;
}

describe('an engine with no version for this system', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it("is not available on the empty state's card; Enter on it sends nothing", async () => {
    const { page } = await apps.open({ instances: [], versions: NO_MYSQL }, { loaded: '#btn-quick-add-postgres' });
    const shown = await recordToasts(page);
    const card = (engine: string) =>
      page.evaluate((id) => {
        const el = document.getElementById(`btn-quick-add-${id}`)!;
        return { disabled: el.getAttribute('aria-disabled'), text: el.textContent ?? '' };
      }, engine);
    await poll(() => card('mysql')).toEqual({ disabled: 'true', text: expect.stringContaining(REASON) });
    expect((await card('mysql')).text).not.toContain('+ Add');
    for (const engine of ['postgres', 'mariadb', 'redis']) {
      expect(await card(engine)).toEqual({ disabled: 'false', text: expect.stringContaining('+ Add') });
      expect((await card(engine)).text).not.toContain(REASON);
    }

    await page.focus('#btn-quick-add-mysql');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toMatchObject({ id: 'btn-quick-add-mariadb', disabled: 'false' });
    await page.keyboard.press('Enter');
    await page.locator('[id^="service-row-"]').first().waitFor();
    expect(await createdEngines(page)).toEqual(['mariadb']);
    expect((await shown()).shown).not.toContainEqual(expect.stringContaining('MySQL'));
  });

  it('is not available in the "Add Instance" menu; Enter on it sends nothing and keeps the menu', async () => {
    const { page } = await apps.open({ versions: NO_MYSQL });
    await page.focus('#btn-add-service-toolbar');
    await page.keyboard.press('Enter');
    const menu = page.locator('[data-testid="add-service-menu"]');
    await menu.waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await poll(() => focused(page)).toEqual({
      id: 'btn-quick-add-menu-mysql',
      disabled: 'true',
      text: expect.stringContaining(REASON),
    });
    await page.keyboard.press('Enter');
    expect(await menu.isVisible()).toBe(true);
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toMatchObject({ id: 'btn-quick-add-menu-mariadb', disabled: null });
    expect((await focused(page)).text).not.toContain(REASON);
    await page.keyboard.press('Enter');
    await poll(() => createdEngines(page)).toEqual(['mariadb']);
  });

  it('is not available among the create dialog\'s engines; the dialog stays on its engine', async () => {
    const { page } = await apps.open({ versions: NO_MYSQL });
    const dialog = await openCreateDialog(page);
    await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 17.0');
    const engineButton = (engine: string) =>
      page.evaluate((key) => {
        const el = document.querySelector(`[data-testid="new-service-modal"] [data-engine="${key}"]`)!;
        return { disabled: el.getAttribute('aria-disabled'), pressed: el.getAttribute('aria-pressed'), text: el.textContent ?? '' };
      }, engine);
    await poll(() => engineButton('mysql')).toEqual({ disabled: 'true', pressed: 'false', text: expect.stringContaining(REASON) });
    expect(await engineButton('mariadb')).toEqual({ disabled: 'false', pressed: 'false', text: 'MrMariaDB' });

    await page.focus('[data-testid="new-service-modal"] [data-engine="mysql"]');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    expect(await engineButton('postgresql')).toMatchObject({ pressed: 'true' });
    expect(await engineButton('mysql')).toMatchObject({ pressed: 'false' });
    expect(await page.inputValue('#new-service-name')).toBe('Postgres 17.0');
    expect(await dialog.textContent()).not.toContain('MySQL latest');
    // The next engine is chosen as before.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await poll(() => page.inputValue('#new-service-name')).toBe('MariaDB 11.4.2');
    expect(await engineButton('mariadb')).toMatchObject({ pressed: 'true' });
  });

  it('opened on an engine with no version, the dialog says so in place of a version and a free port, and cannot create', async () => {
    const { page } = await apps.open({ versions: { ...NO_MYSQL, postgresql: [] } });
    const dialog = await openCreateDialog(page);
    await poll(() => page.inputValue('#new-service-port')).toBe('5433');
    await poll(() => dialog.locator('#new-service-version').textContent()).toBe(REASON);
    expect(await page.locator('[data-testid="port-status"]').count()).toBe(0);
    expect(await page.locator('#btn-confirm-create-service').isDisabled()).toBe(true);
    expect(await dialog.textContent()).not.toContain('PostgreSQL latest');
    await page.focus('#new-service-name');
    await page.keyboard.press('Enter');
    expect(await fakeCalls(page, 'CreateInstance')).toEqual([]);

    // Another engine with a version: as ever.
    await page.focus('[data-testid="new-service-modal"] [data-engine="redis"]');
    await page.keyboard.press('Enter');
    await poll(() => page.inputValue('#new-service-name')).toBe('Redis 7.2.5');
    expect(await page.locator('#btn-confirm-create-service').isDisabled()).toBe(false);
  });

  it('is offered again once the backend lists a version of it', async () => {
    const { page } = await apps.open({ versions: NO_MYSQL });
    await page.click('#btn-add-service-toolbar');
    await poll(() => page.getAttribute('#btn-quick-add-menu-mysql', 'aria-disabled')).toBe('true');
    await page.keyboard.press('Escape');
    await fakeScript(page, { versions: { ...NO_MYSQL, mysql: ['8.4.2'] } });
    await page.click('#btn-add-service-toolbar');
    await poll(() => page.getAttribute('#btn-quick-add-menu-mysql', 'aria-disabled')).toBe(null);
    expect(await page.textContent('#btn-quick-add-menu-mysql')).toBe('MsMySQL');
  });
});
