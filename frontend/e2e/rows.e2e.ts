// Instance rows in Debian's chromium against the scripted bridge: set-up
// progress and how readable the rows' small texts are.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Instance } from '../src/lib/types';
import { fakeEmit, type FakeControl } from './fakeBridge';
import { FakeApps, poll, SLOW_MACHINE_TIMEOUT } from './fakeApp';
import { launchBrowser } from './support';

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

function redis(id: string, status: string, port: number): Instance {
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
      instances: [redis('old-fail', 'error', 6380), redis('new-one', 'downloading', 6381)],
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
