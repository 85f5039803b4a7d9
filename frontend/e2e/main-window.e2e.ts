// The main window in Debian's chromium at the desktop window's size, on the
// development mock (no desktop shell in a plain browser).
import { describe, expect, it } from 'vitest';
import { quickAdd, recordStatuses, recordToasts, rowIds, useBrowser, waitForToast } from './harness';
import { baseURL, until } from './support';

const app = useBrowser();

describe('main window', () => {
  it('loads the list from the mock with bundled fonts and no outside request', async () => {
    const o = await app.blank();
    const { page } = o;
    const requests: string[] = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto('/');
    await page.locator('#service-row-inst-pg-01').waitFor();
    expect(await rowIds(page)).toEqual(['inst-pg-01', 'inst-redis-01', 'inst-mysql-01']);
    expect(await page.textContent('#service-row-inst-pg-01')).toContain('pg-primary');
    expect(await page.title()).toBe('Velmora');
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check('14px Inter'))).toBe(true);
    expect(requests.length).toBeGreaterThan(0);
    for (const url of requests) expect(url.startsWith(`${baseURL()}/`)).toBe(true);
    expect(requests.some((u) => u.endsWith('.woff2'))).toBe(true);
  });

  it('shows the loading state from the first paint, before the app has run', async () => {
    const { page } = await app.blank();
    // The app's script is held back, as on a machine too busy to run it soon.
    let release = () => {};
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/.*\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto('/', { waitUntil: 'commit' });
    const loading = page.getByText('Loading instances…');
    await loading.waitFor();
    expect(await loading.isVisible()).toBe(true);
    release();
    await page.locator('#service-row-inst-pg-01').waitFor();
    expect(await page.getByText('Loading instances…').count()).toBe(0);
  });

  it('filters count right, and "running" includes "starting"', async () => {
    // A slow start keeps the instance in "starting" long enough to look at it.
    const { page } = await app.open({ mockDelays: { start: 120_000 } });
    expect(await page.textContent('#filter-status-all')).toBe('All Instances');
    expect(await page.textContent('#filter-status-running')).toBe('Running (1)');
    expect(await page.textContent('#filter-status-stopped')).toBe('Stopped (2)');

    await page.click('#filter-status-running');
    expect(await rowIds(page)).toEqual(['inst-pg-01']);
    await page.click('#filter-status-stopped');
    expect(await rowIds(page)).toEqual(['inst-redis-01', 'inst-mysql-01']);

    await page.click('#filter-status-all');
    await page.click('#btn-toggle-inst-redis-01');
    await page.waitForSelector('#service-row-inst-redis-01[data-status="starting"]');
    await page.click('#filter-status-running');
    expect(await rowIds(page)).toEqual(['inst-pg-01', 'inst-redis-01']);
    expect(await page.getAttribute('#service-row-inst-redis-01', 'data-status')).toBe('starting');
    // Counts name only settled states.
    expect(await page.textContent('#filter-status-running')).toBe('Running (1)');
    expect(await page.textContent('#filter-status-stopped')).toBe('Stopped (1)');
    expect(await page.getAttribute('#filter-status-running', 'aria-pressed')).toBe('true');

    await page.click('#filter-status-all');
    expect(await rowIds(page)).toHaveLength(3);
  });

  it('start and stop go through "starting" to "running" and back', async () => {
    const { page } = await app.open();
    const statuses = await recordStatuses(page, 'inst-redis-01');
    await page.click('#btn-toggle-inst-redis-01');
    await waitForToast(page, 'redis-cache started');
    await page.waitForSelector('#service-row-inst-redis-01[data-status="running"]');
    expect(await statuses()).toEqual(['stopped', 'starting', 'running']);
    expect(await page.getAttribute('#btn-toggle-inst-redis-01', 'aria-label')).toBe('Stop instance');

    await page.click('#btn-toggle-inst-redis-01');
    await waitForToast(page, 'redis-cache stopped');
    await page.waitForSelector('#service-row-inst-redis-01[data-status="stopped"]');
    expect(await statuses()).toEqual(['stopped', 'starting', 'running', 'stopping', 'stopped']);
    expect(await page.textContent('#filter-status-running')).toBe('Running (1)');
  });

  it('the start button shows the transition while it lasts', async () => {
    const { page } = await app.open({ mockDelays: { start: 120_000 } });
    await page.click('#btn-toggle-inst-mysql-01');
    const button = page.locator('#btn-toggle-inst-mysql-01');
    await page.waitForFunction(() =>
      document.querySelector('#btn-toggle-inst-mysql-01')?.textContent?.includes('Starting'),
    );
    expect(await button.isDisabled()).toBe(true);
  });

  it('running dots step together, on one clock, and stand still while the page is hidden', async () => {
    const { page } = await app.open();
    // A second running row, its dot mounted well after the first one's.
    await page.click('#btn-toggle-inst-redis-01');
    await page.waitForSelector('#service-row-inst-redis-01[data-status="running"]');
    const dots = () =>
      page.$$eval('[data-testid="status-chip"] > span:first-child', (list) =>
        list
          .filter((el) => el.closest('[data-status]')?.getAttribute('data-status') === 'running')
          .map((el) => {
            const style = getComputedStyle(el);
            const progress = el.getAnimations()[0]?.effect?.getComputedTiming().progress;
            return { timing: style.animationTimingFunction, state: style.animationPlayState, progress };
          }),
      );
    const shown = await dots();
    expect(shown).toHaveLength(2);
    // Stepped, not a fade: a few repaints a second at most instead of one per frame.
    for (const dot of shown) expect(dot.timing).toMatch(/^steps\(/);
    expect(shown.map((d) => d.state)).toEqual(['running', 'running']);
    // In step with each other, so two rows cost no more repaints than one.
    expect(shown[0].progress).toEqual(expect.any(Number));
    expect(shown[1].progress).toBe(shown[0].progress);

    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect((await dots()).map((d) => d.state)).toEqual(['paused', 'paused']);
  });

  it('quick add creates an instance and shows its toast', async () => {
    const { page } = await app.open();
    const shownToasts = await recordToasts(page);
    await page.click('#btn-add-service-toolbar');
    const menu = page.getByTestId('add-service-menu');
    expect(await menu.textContent()).toContain('Quick Add');
    await page.click('#btn-quick-add-menu-postgresql');
    await waitForToast(page, 'Postgres 17.0 created (Port 5433)');
    const ids = await rowIds(page);
    expect(ids).toHaveLength(4);
    const row = page.locator(`#service-row-${ids[3]}`);
    expect(await row.textContent()).toContain('Postgres 17.0');
    expect(await row.textContent()).toContain('Port 5433');
    expect(await menu.count()).toBe(0);

    await quickAdd(page, 'postgresql');
    await waitForToast(page, 'Postgres 17.0 (2) created (Port 5434)');
    const { shown, together } = await shownToasts();
    const both = ['Postgres 17.0 created (Port 5433)', 'Postgres 17.0 (2) created (Port 5434)'];
    expect(shown).toEqual(both);
    // While both are up they stack in the order they came.
    if (together.length === 2) expect(together).toEqual(both);
  });

  it('Ctrl+Q asks the backend to confirm and quit', async () => {
    const o = await app.open();
    await o.page.locator('body').click({ position: { x: 400, y: 600 } });
    const asked = () => o.console.filter((l) => l === '[Velmora Mock] ConfirmAndQuit requested').length;
    expect(asked()).toBe(0);
    await o.page.keyboard.press('Control+q');
    await until(() => asked() === 1);
    await o.page.keyboard.press('Control+Shift+Q');
    await until(() => asked() === 2);
    await o.page.keyboard.press('q');
    await o.page.click('#btn-quit');
    await until(() => asked() === 3);
    expect(o.console.some((l) => l === '[Velmora Mock] Quit requested')).toBe(false);
  });

});
