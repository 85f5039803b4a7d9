// A long instance list in Debian's chromium against the scripted bridge: only
// the rows in view are in the document, and scrolling, the context menu, Tab
// order and the filter behave as with a short list.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Instance } from '../src/lib/types';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';
import { rowIds, rowInView, scrollToEnd } from './harness';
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

/** The list's items as assistive technology finds them: role, place and name. */
const listItems = (page: Page) =>
  page.evaluate(() => {
    const lists = [...document.querySelectorAll('[role="list"]')];
    return {
      lists: lists.length,
      items: [...(lists[0]?.querySelectorAll('[role="listitem"]') ?? [])].map((item) => ({
        row: item.id.replace('service-row-', ''),
        setsize: item.getAttribute('aria-setsize'),
        posinset: item.getAttribute('aria-posinset'),
        name: item.getAttribute('aria-label'),
      })),
    };
  });

describe('a list screen readers can count', () => {
  it(
    'the list says how many rows there are and where each drawn row stands, under the filter too',
    async () => {
      const { page } = await apps.open({ instances: INSTANCES });
      const place = (rows: string[], size: number, posOf: (row: string) => number) =>
        rows.map((row) => ({
          row,
          setsize: String(size),
          posinset: String(posOf(row)),
          name: `redis-${Number(row.slice(4))}`,
        }));
      const all = (row: string) => Number(row.slice(4)) + 1;

      let seen = await listItems(page);
      expect(seen.lists).toBe(1);
      expect(seen.items.map((i) => i.row)).toEqual(await rowIds(page));
      expect(seen.items).toEqual(place(await rowIds(page), COUNT, all));

      // The row's own tab stop is named by its instance and tells its place.
      await page.focus('#btn-add-service-toolbar');
      await page.keyboard.press('Tab');
      expect(
        await page.evaluate(() => {
          const el = document.activeElement!;
          return [el.getAttribute('role'), el.getAttribute('aria-label'), el.getAttribute('aria-posinset')];
        }),
      ).toEqual(['listitem', 'redis-0', '1']);
      expect(await page.getByRole('listitem', { name: 'redis-0', exact: true }).count()).toBe(1);

      // At the end: the last row is the thousandth.
      await scrollToEnd(page.getByTestId('instance-list'), 'bottom');
      await poll(() => rowInView(page, id(COUNT - 1))).toBe(true);
      seen = await listItems(page);
      expect(seen.items).toEqual(place(await rowIds(page), COUNT, all));
      expect(seen.items.at(-1)).toMatchObject({ row: id(COUNT - 1), posinset: String(COUNT) });

      // Under "Running": every fifth row, counted among the running ones.
      await page.click('#filter-status-running');
      await poll(async () => (await rowIds(page))[0]).toBe(id(0));
      seen = await listItems(page);
      expect(seen.items).toEqual(place(await rowIds(page), COUNT / 5, (row) => Number(row.slice(4)) / 5 + 1));
    },
    SLOW_MACHINE_TIMEOUT,
  );
});

/**
 * From now on, checks on every frame, after its script and layout and before
 * it is painted, whether the rows cover the list's view, until the view has
 * stood still for a while after `start` (an End key, or at once). Resolves to
 * the frames that would have shown a blank stretch.
 */
async function watchForBlankFrames(page: Page, start: 'End' | 'now') {
  await page.evaluate((startOn) => {
    const scroller = document.querySelector<HTMLElement>('[data-testid="instance-list"]')!;
    const record = { started: false, moved: false, done: false, frames: 0, blank: [] as string[] };
    (window as unknown as { __frames: typeof record }).__frames = record;
    // More than the gap between two rows and the list's bottom padding, less than a row.
    const HOLE = 30;
    let last = scroller.scrollTop;
    let still = 0;
    const check = () => {
      record.frames++;
      const view = scroller.getBoundingClientRect();
      const boxes = [...document.querySelectorAll('[id^="service-row-"]')]
        .map((row) => row.getBoundingClientRect())
        .filter((box) => box.bottom > view.top && box.top < view.bottom)
        .sort((a, b) => a.top - b.top);
      let covered = view.top;
      let hole = 0;
      for (const box of boxes) {
        hole = Math.max(hole, box.top - covered);
        covered = Math.max(covered, box.bottom);
      }
      hole = Math.max(hole, view.bottom - covered);
      if (hole > HOLE) record.blank.push(`at ${Math.round(scroller.scrollTop)}: ${Math.round(hole)} px without a row`);
      const top = scroller.scrollTop;
      if (top !== last) {
        record.moved = true;
        still = 0;
        last = top;
      } else if (record.moved && ++still >= 15) {
        record.done = true;
      }
      if (record.frames > 3000) record.done = true;
    };
    // Resize observations are delivered after every animation frame callback
    // and the layout, just before the paint: a probe resized on each frame
    // brings the check to that point, whatever the page's own callbacks do.
    const probe = document.createElement('div');
    probe.style.cssText = 'position:fixed;left:0;top:0;height:1px;width:1px;visibility:hidden;pointer-events:none';
    document.body.append(probe);
    const observer = new ResizeObserver(() => {
      if (!record.started || record.done) return;
      check();
      if (record.done) {
        observer.disconnect();
        probe.remove();
      }
    });
    observer.observe(probe);
    const nextFrame = () => {
      if (record.done) return;
      probe.style.width = probe.style.width === '1px' ? '2px' : '1px';
      requestAnimationFrame(nextFrame);
    };
    const begin = () => {
      if (record.started) return;
      record.started = true;
      requestAnimationFrame(nextFrame);
    };
    if (startOn === 'now') begin();
    else window.addEventListener('keydown', (e) => e.key === startOn && begin(), { capture: true, once: true });
  }, start);
  return async () => {
    await page.waitForFunction(() => (window as unknown as { __frames: { done: boolean } }).__frames.done, null, {
      timeout: 30_000,
    });
    return page.evaluate(() => (window as unknown as { __frames: { moved: boolean; blank: string[] } }).__frames);
  };
}

describe('rows coming into view', () => {
  it.each([
    [
      'End',
      async (page: Page) => {
        await page.focus(`#service-row-${id(0)}`);
        const seen = await watchForBlankFrames(page, 'End');
        await page.keyboard.press('End');
        return seen;
      },
    ],
    [
      'a fast wheel burst',
      async (page: Page) => {
        const list = (await page.getByTestId('instance-list').boundingBox())!;
        await page.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
        const seen = await watchForBlankFrames(page, 'now');
        for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 4000);
        return seen;
      },
    ],
  ])(
    'after %s are drawn in the frame that shows them',
    async (_, scroll) => {
      const { page } = await apps.open({ instances: INSTANCES });
      const seen = await scroll(page);
      const frames = await seen();
      expect(frames.moved).toBe(true);
      expect(frames.blank).toEqual([]);
    },
    SLOW_MACHINE_TIMEOUT,
  );
});
