// How the dialogs sit in Debian's chromium at the window's size, against the
// scripted bridge: what stays put, what wraps, what colour, what covers what.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Instance } from '../src/lib/types';
import { fakeCalls } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';

const apps = useFakeApps();

const LONG_NAME = 'analytics-warehouse-primary-replica-for-the-quarterly-reporting-pipeline-eu-west';
const DATA_DIR = '/var/lib/velmora/.local/share/Velmora/instances/8b0d1f6e-5a7c-4c1e-9f3a-2d6b7e9c1a45/data';

function longOne(): Instance {
  return {
    id: 'long-1',
    name: LONG_NAME,
    engine: 'postgresql',
    version: '17.0',
    port: 5433,
    status: 'stopped',
    data_dir: DATA_DIR,
    config_dir: '/tmp/c',
    log_dir: '/tmp/l',
    run_dir: '/tmp/r',
    pid: 0,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
  };
}

/** The characters each drawn line of the element's text ends with, from the boxes of its characters. */
const lineEnds = (page: Page, selector: string) =>
  page.$eval(selector, (el) => {
    const ends: string[] = [];
    let lastTop: number | null = null;
    let lastChar = '';
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      for (let i = 0; i < text.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const top = range.getBoundingClientRect().top;
        if (lastTop !== null && top > lastTop + 2) ends.push(lastChar);
        lastTop = top;
        lastChar = text[i];
      }
    }
    return ends;
  });

/** Whether the element's content fits inside it and inside the dialog around it. */
const fitsIn = (page: Page, selector: string, dialog: string) =>
  page.evaluate(
    ([sel, dlg]) => {
      const el = document.querySelector(sel)!;
      const box = el.getBoundingClientRect();
      const outer = document.querySelector(dlg)!.getBoundingClientRect();
      return el.scrollWidth <= el.clientWidth && box.left >= outer.left && box.right <= outer.right;
    },
    [selector, dialog] as const,
  );

describe('dialog layout', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('the snippet tab strip stays where it is from tab to tab', async () => {
    const { page } = await apps.open();
    await page.click('#btn-connect-pg-1');
    const strip = page.locator('[data-testid="connection-modal"] [role="tablist"]');
    await strip.waitFor();
    const ys: number[] = [];
    for (const tab of ['cli', 'env', 'node', 'python', 'go', 'cli']) {
      await strip.locator(`[data-tab="${tab}"]`).click();
      await poll(() => strip.locator(`[data-tab="${tab}"]`).getAttribute('aria-selected')).toBe('true');
      ys.push((await strip.boundingBox())!.y);
    }
    expect(new Set(ys).size, `strip at ${ys.join(', ')}`).toBe(1);
  });

  it('the delete confirmation wraps a long name and breaks the data path only after separators', async () => {
    const { page } = await apps.open({ instances: [longOne()] });
    await page.click('#service-row-long-1 button[aria-label="Delete instance"]');
    const dialog = '[data-testid="delete-confirm-modal"]';
    await page.locator(dialog).waitFor();
    expect(await page.textContent('[data-testid="delete-message"]')).toBe(`Delete ${LONG_NAME} on port 5433?`);
    expect(await page.textContent('[data-testid="delete-data-dir"]')).toBe(DATA_DIR);
    expect(await fitsIn(page, '[data-testid="delete-message"]', dialog)).toBe(true);
    expect(await fitsIn(page, '[data-testid="delete-data-dir"]', dialog)).toBe(true);
    const ends = await lineEnds(page, '[data-testid="delete-data-dir"]');
    expect(ends.length).toBeGreaterThan(0);
    expect(ends.every((c) => c === '/'), `lines end with ${ends.join(' ')}`).toBe(true);
  });

  it("the settings dialog's Delete button is drawn in the warning red", async () => {
    for (const colorScheme of ['dark', 'light'] as const) {
      const { page } = await apps.open({}, { colorScheme });
      await page.click('#btn-edit-pg-1');
      const button = page.locator('[data-testid="edit-service-modal"] button', { hasText: 'Delete' });
      const colours = await button.evaluate((el) => {
        const probe = document.createElement('span');
        probe.style.color = 'var(--vm-red)';
        document.body.append(probe);
        const red = getComputedStyle(probe).color;
        probe.remove();
        return { text: getComputedStyle(el).color, red };
      });
      expect(colours.text, colorScheme).toBe(colours.red);
    }
  });

  it("a row button's tooltip leaves when the dialog it opened comes", async () => {
    const { page } = await apps.open();
    const tooltip = page.locator('[role="tooltip"]');
    await page.hover('#btn-logs-pg-1');
    await tooltip.waitFor();
    expect(await tooltip.textContent()).toBe('Logs');
    await page.click('#btn-logs-pg-1');
    await page.locator('[data-testid="logs-modal"]').waitFor();
    expect(await tooltip.count()).toBe(0);
  });

  it('the name fields of the create and settings dialogs stop at 200 characters', async () => {
    const { page } = await apps.open();
    const typed = 'n'.repeat(250);
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-custom-instance');
    await poll(() => page.inputValue('#new-service-name')).toBe('Postgres');
    await page.fill('#new-service-name', '');
    await page.keyboard.insertText(typed);
    expect(await page.inputValue('#new-service-name')).toBe(typed.slice(0, 200));
    await page.click('#btn-confirm-create-service');
    await page.locator('#service-row-fake-1').waitFor();
    expect((await fakeCalls(page, 'CreateInstance'))[0].args[0]).toMatchObject({ name: typed.slice(0, 200) });

    await page.click('#btn-edit-pg-1');
    await page.fill('#edit-service-name', '');
    await page.keyboard.insertText(typed);
    expect(await page.inputValue('#edit-service-name')).toBe(typed.slice(0, 200));
    await page.click('#btn-save-service');
    await page.locator('[data-testid="edit-service-modal"]').waitFor({ state: 'detached' });
    expect((await fakeCalls(page, 'UpdateInstance'))[0].args[1]).toBe(typed.slice(0, 200));
  });
});
