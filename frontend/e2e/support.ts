// Debian's chromium driven through playwright-core; no browser is ever downloaded.
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';

export const VIEWPORT = { width: 850, height: 660 };

export const CHROMIUM_PATH = process.env.VELMORA_CHROMIUM ?? '/usr/bin/chromium';

export function launchBrowser(): Promise<Browser> {
  // playwright-core gives every launch a fresh temporary profile.
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export function baseURL(): string {
  return inject('baseURL');
}

export interface OpenOptions {
  colorScheme?: 'light' | 'dark';
  /** Values put into local storage before any page script runs. */
  storage?: Record<string, string>;
  /** Timings of the development mock, in ms (see MOCK_DELAYS). */
  mockDelays?: Record<string, number>;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Console lines of the page, in order. */
  console: string[];
  /** Page errors and policy violations; a healthy page has none. */
  problems: string[];
}

export async function openApp(browser: Browser, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    colorScheme: options.colorScheme ?? 'dark',
    baseURL: baseURL(),
  });
  // Only the preview server may be reached.
  await context.route(/^(?!http:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort());
  // Every toast the page shows, as it comes: on a loaded machine one can
  // leave (2.8 s) before a test that waits for it gets to look.
  await context.addInitScript(() => {
    const log: string[] = [];
    (window as unknown as { __toastLog: string[] }).__toastLog = log;
    const seen = new WeakSet<Element>();
    new MutationObserver(() => {
      for (const toast of document.querySelectorAll('[data-toast-type]')) {
        if (seen.has(toast)) continue;
        seen.add(toast);
        log.push(toast.textContent ?? '');
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  if (options.storage) {
    await context.addInitScript((values: Record<string, string>) => {
      for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.mockDelays) {
    await context.addInitScript((delays: Record<string, number>) => {
      (window as unknown as { __velmoraMockDelays: Record<string, number> }).__velmoraMockDelays = delays;
    }, options.mockDelays);
  }
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  // A loaded machine can take long to serve and start a page; each step after that stays at 10 s.
  page.setDefaultNavigationTimeout(30_000);
  const consoleLines: string[] = [];
  const problems: string[] = [];
  page.on('console', (msg) => {
    consoleLines.push(msg.text());
    if (msg.type() === 'error' && /Content.Security.Policy|Refused to/i.test(msg.text())) {
      problems.push(msg.text());
    }
  });
  page.on('pageerror', (err) => problems.push(String(err)));
  return { context, page, console: consoleLines, problems };
}

export function artifactsDir(): string {
  const dir = process.env.VELMORA_ARTIFACTS_DIR
    ? resolve(process.env.VELMORA_ARTIFACTS_DIR, 'frontend')
    : resolve(import.meta.dirname, '..', 'test-results');
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Polls a condition on the test's side (console lines arrive asynchronously). */
export async function until(check: () => boolean, timeout = 5000): Promise<void> {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 20));
  }
}
