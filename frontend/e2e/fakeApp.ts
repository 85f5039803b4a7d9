// Opening the app in a fresh browser context on the scripted bridge.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { installFakeBridge, type FakeScript } from './fakeBridge';
import { launchBrowser, openApp, type OpenedPage } from './support';

export interface FakeOpenOptions {
  /**
   * Freeze the page's clock before the app loads; time then moves only with
   * page.clock.runFor, so timers (debounce, polling, the start-up update
   * check) are driven by the test instead of waited for.
   */
  pausedClock?: boolean;
  /** The system's colour scheme, which the app's theme follows (dark when left out). */
  colorScheme?: 'light' | 'dark';
  /** What shows that the app has loaded (the first row when left out). */
  ready?: string;
}

/**
 * Per-test limit for the dialog tests: each takes a few seconds, but every
 * step is a round trip to the browser, and with the whole CI building beside
 * it a step can take half a second.
 */
export const SLOW_MACHINE_TIMEOUT = 90_000;

const CLOCK_START = new Date('2025-06-02T09:00:00Z').getTime();
const CLOCK_PAUSE_AFTER_MS = 60_000;

export class FakeApps {
  private opened: OpenedPage[] = [];

  constructor(private readonly browser: () => Browser) {}

  async open(script: FakeScript = {}, options: FakeOpenOptions = {}): Promise<OpenedPage> {
    const o = await openApp(this.browser(), { colorScheme: options.colorScheme });
    this.opened.push(o);
    await installFakeBridge(o.context, script);
    if (options.pausedClock) {
      await o.page.clock.install({ time: CLOCK_START });
      // The installed clock runs until it is paused, and a pause cannot go
      // back in time: leave room for a slow machine between the two calls.
      await o.page.clock.pauseAt(CLOCK_START + CLOCK_PAUSE_AFTER_MS);
    }
    await o.page.goto('/');
    await o.page.locator(options.ready ?? '[id^="service-row-"]').first().waitFor();
    return o;
  }

  /** Closes every context opened by the test; a page error fails the test. */
  async closeAll(): Promise<void> {
    const opened = this.opened;
    this.opened = [];
    for (const o of opened) await o.context.close();
    for (const o of opened) expect(o.problems, 'page errors or policy violations').toEqual([]);
  }
}

/**
 * One chromium for the calling test file, and its apps: every page a test
 * opened is closed after it, and a page error fails the test.
 */
export function useFakeApps(): FakeApps {
  let browser: Browser;
  const apps = new FakeApps(() => browser);
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  afterEach(async () => {
    await apps.closeAll();
  });
  return apps;
}

/**
 * Polls until the value matches; generous, because a loaded machine can take
 * a while to paint (smooth scrolling especially).
 */
export function poll<T>(read: () => T | Promise<T>, message?: string) {
  return expect.poll(read, { timeout: 10_000, interval: 40, message });
}

export const toastTexts = (page: Page) =>
  page.$$eval('[data-toast-type]', (list) => list.map((t) => t.textContent ?? ''));

/** Clicks through script, ignoring whatever covers the element (a modal's backdrop). */
export async function clickUnderneath(page: Page, selector: string): Promise<void> {
  await page.locator(selector).dispatchEvent('click');
}
