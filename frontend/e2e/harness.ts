// Per-file browser and page helpers for the browser tests.
import type { Browser, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { Instance } from '../src/lib/types';
import { launchBrowser, openApp, type OpenOptions, type OpenedPage } from './support';

/**
 * Starts one chromium for the calling test file and closes every page a test
 * opened after it, checking that the page had no errors and no refused loads.
 */
export function useBrowser() {
  let browser: Browser;
  let opened: OpenedPage[] = [];

  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    for (const o of opened) {
      expect(o.problems, 'page errors or policy violations').toEqual([]);
      await o.context.close();
    }
    opened = [];
  });

  return {
    /** A fresh context and page, not yet navigated. */
    async blank(options: OpenOptions = {}): Promise<OpenedPage> {
      const o = await openApp(browser, options);
      opened.push(o);
      return o;
    },
    /** A fresh context with the app loaded and its list shown. */
    async open(options: OpenOptions = {}): Promise<OpenedPage> {
      const o = await openApp(browser, options);
      opened.push(o);
      await o.page.goto('/');
      await o.page.locator('#service-row-inst-pg-01').waitFor();
      return o;
    },
  };
}

export const rowIds = (page: Page) =>
  page.$$eval('[id^="service-row-"]', (rows) => rows.map((r) => r.id.replace('service-row-', '')));

export const toasts = (page: Page) =>
  page.$$eval('[data-toast-type]', (list) => list.map((t) => t.textContent ?? ''));

/** Waits until the toast has been shown (it may have left already). */
export async function waitForToast(page: Page, text: string) {
  await page.waitForFunction(
    (want) => (window as unknown as { __toastLog: string[] }).__toastLog.includes(want),
    text,
    { timeout: 10_000 },
  );
}

/**
 * Records every toast as it appears, and the longest run of toasts seen on
 * screen at once: each toast leaves 2.8 s after it came, which on a loaded
 * machine can be before the test gets to look.
 */
export async function recordToasts(page: Page) {
  await page.evaluate(() => {
    const record = { shown: [] as string[], together: [] as string[] };
    (window as unknown as { __toasts: typeof record }).__toasts = record;
    const seen = new WeakSet<Element>();
    new MutationObserver(() => {
      const list = [...document.querySelectorAll('[data-toast-type]')];
      for (const toast of list) {
        if (seen.has(toast)) continue;
        seen.add(toast);
        record.shown.push(toast.textContent ?? '');
      }
      if (list.length > record.together.length) record.together = list.map((t) => t.textContent ?? '');
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  return () =>
    page.evaluate(() => (window as unknown as { __toasts: { shown: string[]; together: string[] } }).__toasts);
}

/** Records every data-status the row takes from now on. */
export async function recordStatuses(page: Page, id: string) {
  await page.evaluate((rowId) => {
    const seen: string[] = [];
    (window as unknown as { __statuses: string[] }).__statuses = seen;
    const observe = () => {
      const row = document.getElementById(`service-row-${rowId}`);
      const status = row?.getAttribute('data-status');
      if (status && seen[seen.length - 1] !== status) seen.push(status);
    };
    observe();
    new MutationObserver(observe).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['data-status'],
    });
  }, id);
  return () => page.evaluate(() => (window as unknown as { __statuses: string[] }).__statuses);
}

export async function quickAdd(page: Page, engine: string) {
  await page.click('#btn-add-service-toolbar');
  await page.click(`#btn-quick-add-menu-${engine}`);
  await page.waitForFunction(() => {
    const b = document.querySelector<HTMLButtonElement>('#btn-add-service-toolbar');
    return b !== null && b.getAttribute('aria-disabled') !== 'true';
  });
}


/**
 * Scrolls a scrolling element to its top or bottom and returns once the page
 * has seen the scroll. Setting scrollTop is instant, but its "scroll" event
 * comes with the next frame: on a slow machine that is after the test's next
 * step, and a context menu opened meanwhile takes it for a scroll of its own
 * and closes.
 */
export async function scrollToEnd(element: Locator, end: 'top' | 'bottom') {
  await element.evaluate(
    (el, to) =>
      new Promise<void>((resolve) => {
        const target = to === 'top' ? 0 : el.scrollHeight - el.clientHeight;
        // Nothing moves, so no event will come.
        if (Math.abs(el.scrollTop - target) < 1) return resolve();
        el.addEventListener('scroll', () => resolve(), { once: true });
        el.scrollTop = target;
      }),
    end,
  );
}

/** Whether the row is wholly inside the list's visible part. */
export const rowInView = (page: Page, rowId: string) =>
  page.evaluate((r) => {
    const row = document.getElementById(`service-row-${r}`);
    const list = document.querySelector('[data-testid="instance-list"]');
    if (!row || !list) return false;
    const a = row.getBoundingClientRect();
    const b = list.getBoundingClientRect();
    return a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  }, rowId);

/** A stopped-or-given Redis row of the scripted bridge, named after its id. */
export function redisRow(id: string, status: string, port: number): Instance {
  return {
    id,
    name: id,
    engine: 'redis',
    version: '7.2.5',
    port,
    status,
    data_dir: `/tmp/${id}/data`,
    config_dir: `/tmp/${id}/config`,
    log_dir: `/tmp/${id}/logs`,
    run_dir: `/tmp/${id}/run`,
    pid: 0,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
  };
}
