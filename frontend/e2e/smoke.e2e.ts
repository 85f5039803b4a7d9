import { resolve } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { artifactsDir, launchBrowser, openApp } from './support';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

test('screens', async () => {
  for (const scheme of ['light', 'dark'] as const) {
    const { page, context, problems } = await openApp(browser, { colorScheme: scheme });
    await page.goto('/');
    await page.locator('#service-row-inst-pg-01').waitFor();
    await page.screenshot({ path: resolve(artifactsDir(), `main-${scheme}.png`) });
    expect(problems).toEqual([]);
    await context.close();
  }
});
