// Instance rows in Debian's chromium against the scripted bridge: set-up
// progress and how readable the rows' small texts are.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Instance } from '../src/lib/types';
import { fakeEmit, type FakeControl } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';
import { redisRow } from './harness';

const apps = useFakeApps();

/** What a row shows: its set-up phase word while busy, else its chip and its toggle button. */
const rowShows = (page: Page, id: string) =>
  page.evaluate((rowId) => {
    const row = document.getElementById(`service-row-${rowId}`);
    if (!row) return 'gone';
    const phase = row.querySelector('[data-testid="progress-phase"]');
    if (phase) return `busy: ${row.querySelector('[data-testid="progress-detail"]')?.textContent}`;
    const chip = row.querySelector('[data-testid="status-chip"]')?.textContent;
    const toggle = row.querySelector(`#btn-toggle-${rowId}`)?.textContent;
    return `${chip} / ${toggle}`;
  }, id);

/** Changes an instance in the backend, as its set-up task would, and says so. */
async function backendSets(page: Page, id: string, status: string) {
  await page.evaluate(
    ([rowId, next]) => {
      const fake = (window as unknown as { __fake: FakeControl }).__fake;
      const inst = fake.instances.find((i) => i.id === rowId)!;
      inst.status = next;
      fake.emit('instance:status', rowId, next);
    },
    [id, status] as const,
  );
}

describe('set-up progress', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('a failed initialisation ends in Error with Start, beside another failed instance of that version', async () => {
    const { page } = await apps.open({
      instances: [redisRow('old-fail', 'error', 6380), redisRow('new-one', 'downloading', 6381)],
    });
    await fakeEmit(page, 'download:progress', {
      engine: 'redis',
      version: '7.2.5',
      bytes_done: 0,
      bytes_total: 0,
      percent: 100,
      phase: 'initializing',
      message: '',
    });
    await poll(() => rowShows(page, 'new-one')).toBe('busy: Initializing database…');
    // Work in progress, not "100%": the record's percent measures nothing here.
    expect(await page.textContent('#service-row-new-one')).not.toContain('%');
    // The set-up of one instance is not another's: the earlier failure keeps its Start button.
    expect(await rowShows(page, 'old-fail')).toBe('Error / Start');

    // Initialisation fails: "error" and "instance:error", and no download event at all.
    await backendSets(page, 'new-one', 'error');
    await fakeEmit(page, 'instance:error', 'new-one', 'initialize: redis-server exited with status 1');
    await poll(() => rowShows(page, 'new-one')).toBe('Error / Start');
    expect(await rowShows(page, 'old-fail')).toBe('Error / Start');

    // The finished set-up's record is gone: the next instance of that version
    // starts its set-up from nothing, not from the old "initializing".
    await page.evaluate(() => {
      const fake = (window as unknown as { __fake: FakeControl }).__fake;
      fake.instances.push({ ...fake.instances[1], id: 'third', name: 'third', port: 6382, status: 'downloading' });
    });
    await page.click('#btn-refresh');
    await poll(() => rowShows(page, 'third')).toBe('busy: Downloading package…');
    expect(await rowShows(page, 'new-one')).toBe('Error / Start');
  });
});

/**
 * Contrast of every element matching the selector, from computed colours: the
 * backgrounds of the element and all its ancestors are painted in order on a
 * one-pixel canvas (which also turns any CSS colour syntax into RGB), then the
 * text colour on top of them.
 */
const contrasts = (page: Page, selector: string) =>
  page.$$eval(selector, (elements) => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
    const paint = (color: string) => {
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const luminance = (rgb: number[]) => {
      const [r, g, b] = rgb.map((c) => {
        const v = c / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    return elements.map((el) => {
      const chain: Element[] = [];
      for (let e: Element | null = el; e; e = e.parentElement) chain.unshift(e);
      ctx.clearRect(0, 0, 1, 1);
      let bg = paint('#ffffff');
      for (const e of chain) bg = paint(getComputedStyle(e).backgroundColor);
      const fg = paint(getComputedStyle(el).color);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
      return { text: (el.textContent ?? '').trim(), ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
    });
  });

describe('readable badges and status texts', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const instances: Instance[] = [
    { ...redisRow('pg', 'running', 5432), engine: 'postgresql', version: '17.0' },
    redisRow('rd', 'stopped', 6379),
    { ...redisRow('my', 'error', 3306), engine: 'mysql', version: '8.4.2' },
    { ...redisRow('ma', 'starting', 3307), engine: 'mariadb', version: '11.4.2' },
    redisRow('rd2', 'stopping', 6380),
  ];

  it.each(['dark', 'light'] as const)('reach 4.5:1 in the %s theme', async (colorScheme) => {
    const { page } = await apps.open({ instances }, { colorScheme });
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(colorScheme === 'dark');
    const rows = [
      ...(await contrasts(page, '[data-testid="version-badge"]')),
      ...(await contrasts(page, '[data-testid="status-chip"]')),
      ...(await contrasts(page, '[id^="btn-toggle-"]')),
    ];
    await page.click('#btn-connect-pg');
    const dialog = '[data-testid="connection-modal"]';
    await page.locator(dialog).waitFor();
    const inDialog = await contrasts(page, `${dialog} [data-testid="version-badge"], ${dialog} [data-testid="param-status"]`);
    const measured = [...rows, ...inDialog];
    // Five badges, five chips, five buttons in the rows; badge and status in the dialog.
    expect(measured.map((m) => m.text)).toEqual([
      'v17.0', 'v7.2.5', 'v8.4.2', 'v11.4.2', 'v7.2.5',
      'Running', 'Stopped', 'Error', 'Starting', 'Stopping',
      'Stop', 'Start', 'Start', 'Starting', 'Stopping',
      'v17.0', 'Running',
    ]);
    expect(measured.filter((m) => m.ratio < 4.5)).toEqual([]);
  });
});
