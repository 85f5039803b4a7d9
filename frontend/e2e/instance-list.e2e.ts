// A long instance list in Debian's chromium against the scripted bridge: only
// the rows in view are in the document, and scrolling, the context menu, Tab
// order and the filter behave as with a short list.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Instance } from '../src/lib/types';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';
import { rowIds, scrollToEnd } from './harness';
import { VIEWPORT } from './support';

const apps = useFakeApps();

const COUNT = 1000;
/** What a window of 660 px can show, with room for the rows drawn beyond its edges. */
const MAX_ROWS_IN_DOCUMENT = 40;
/** Tab stops of an idle row: the row itself, then copy URI, start/stop, connection, terminal, logs, data folder, settings, delete. */
const STOPS_PER_ROW = 9;

const id = (n: number) => `row-${String(n).padStart(4, '0')}`;

function instance(n: number): Instance {
  return {
    id: id(n),
    name: `redis-${n}`,
    engine: 'redis',
    version: '7.2.5',
    port: 20000 + n,
    // Every fifth one runs, so the filters have something to tell apart.
    status: n % 5 === 0 ? 'running' : 'stopped',
    data_dir: `/tmp/${id(n)}/data`,
    config_dir: `/tmp/${id(n)}/config`,
    log_dir: `/tmp/${id(n)}/logs`,
    run_dir: `/tmp/${id(n)}/run`,
    pid: 0,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
  };
}

const INSTANCES = Array.from({ length: COUNT }, (_, n) => instance(n));

/** The id of the row holding the focus, or "" when the focus is outside every row. */
const focusedRow = (page: Page) =>
  page.evaluate(() => document.activeElement?.closest('[id^="service-row-"]')?.id.replace('service-row-', '') ?? '');

/** Whether the row is wholly inside the list's visible part. */
const rowInView = (page: Page, rowId: string) =>
  page.evaluate((r) => {
    const row = document.getElementById(`service-row-${r}`);
    const list = document.querySelector('[data-testid="instance-list"]');
    if (!row || !list) return false;
    const a = row.getBoundingClientRect();
    const b = list.getBoundingClientRect();
    return a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  }, rowId);

describe('a thousand instances', () => {
  it(
    'only the rows in view are drawn; the end, the context menu, Tab and the filter still work',
    async () => {
      const { page } = await apps.open({ instances: INSTANCES });
      const list = page.getByTestId('instance-list');
      const drawn = async () => (await rowIds(page)).length;

      expect(await drawn()).toBeLessThanOrEqual(MAX_ROWS_IN_DOCUMENT);
      expect(await rowInView(page, id(0))).toBe(true);
      // The list is as tall as all its rows, so the scroll bar tells the truth.
      const heights = await list.evaluate((el) => ({ content: el.scrollHeight, view: el.clientHeight }));
      expect(heights.content).toBeGreaterThan(COUNT * 50);

      // The end of the list: its last row, and still few rows drawn.
      await scrollToEnd(list, 'bottom');
      const lastId = id(COUNT - 1);
      await poll(() => rowInView(page, lastId)).toBe(true);
      expect(await drawn()).toBeLessThanOrEqual(MAX_ROWS_IN_DOCUMENT);

      // The context menu of the last row: its own instance, kept inside the window.
      const last = (await page.locator(`#service-row-${lastId}`).boundingBox())!;
      await page.mouse.click(last.x + last.width - 10, last.y + last.height - 10, { button: 'right' });
      const menu = page.getByTestId('service-context-menu');
      await menu.waitFor();
      expect(await menu.textContent()).toContain(`redis-${COUNT - 1}:${20000 + COUNT - 1}`);
      const m = (await menu.boundingBox())!;
      expect(m.x).toBe(VIEWPORT.width - 228);
      expect(m.y).toBe(VIEWPORT.height - 338);
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      // A scroll still closes it.
      await page.mouse.click(last.x + 40, last.y + 10, { button: 'right' });
      await menu.waitFor();
      await page.mouse.move(300, 400);
      await page.mouse.wheel(0, -200);
      await menu.waitFor({ state: 'detached' });

      // Tab from the add button enters the first row, as in a list drawn whole.
      await page.focus('#btn-add-service-toolbar');
      await page.keyboard.press('Tab');
      expect(await focusedRow(page)).toBe(id(0));
      await poll(() => rowInView(page, id(0))).toBe(true);

      // Tab walks rows in order, each button of each, scrolling as it goes;
      // Shift+Tab walks back.
      await scrollToEnd(list, 'bottom');
      const start = COUNT - 6;
      await page.focus(`#service-row-${id(start)}`);
      const walk = async (key: string, presses: number) => {
        const seen: string[] = [];
        for (let i = 0; i < presses; i++) {
          await page.keyboard.press(key);
          seen.push(await focusedRow(page));
        }
        return seen;
      };
      // The row of each stop from the one focused, STOPS_PER_ROW stops a row.
      const rowsAt = (stops: number[]) => stops.map((stop) => id(start + Math.floor(stop / STOPS_PER_ROW)));
      const presses = 4 * STOPS_PER_ROW;
      const ahead = Array.from({ length: presses }, (_, i) => i + 1);
      expect(await walk('Tab', presses)).toEqual(rowsAt(ahead));
      await poll(() => rowInView(page, id(start + 4))).toBe(true);
      expect(await walk('Shift+Tab', presses)).toEqual(rowsAt(ahead.map((n) => presses - n)));
      expect(await focusedRow(page)).toBe(id(start));

      // The focus stays put when the view is scrolled away from it, and Tab
      // then goes on to the next row, not to whatever is in view.
      await scrollToEnd(list, 'top');
      expect(await focusedRow(page)).toBe(id(start));
      await walk('Tab', STOPS_PER_ROW);
      expect(await focusedRow(page)).toBe(id(start + 1));
      await poll(() => rowInView(page, id(start + 1))).toBe(true);

      // The filter: "Running (200)" then "All Instances", each drawn in part.
      await page.click('#filter-status-running');
      expect(await page.textContent('#filter-status-running')).toBe(`Running (${COUNT / 5})`);
      await poll(async () => (await rowIds(page))[0]).toBe(id(0));
      expect(await drawn()).toBeLessThanOrEqual(MAX_ROWS_IN_DOCUMENT);
      expect((await rowIds(page)).every((r) => Number(r.slice(4)) % 5 === 0)).toBe(true);
      await page.click('#filter-status-all');
      await scrollToEnd(list, 'top');
      await poll(() => rowInView(page, id(1))).toBe(true);
      expect(await drawn()).toBeLessThanOrEqual(MAX_ROWS_IN_DOCUMENT);
    },
    SLOW_MACHINE_TIMEOUT,
  );
});
