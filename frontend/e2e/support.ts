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
  if (options.storage) {
    await context.addInitScript((values: Record<string, string>) => {
      for (const [key, value] of Object.entries(values)) window.localStorage.setItem(key, value);
    }, options.storage);
  }
  const page = await context.newPage();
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

/** Waits until `check` holds inside the page. */
export async function waitFor(page: Page, check: () => boolean, timeout = 5000): Promise<void> {
  await page.waitForFunction(check, undefined, { timeout });
}
