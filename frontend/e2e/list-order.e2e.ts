// List replies and status events that cross, in Debian's chromium against the
// scripted bridge: every ListInstances reply is held until the test hands it
// over, so a reply can be made to arrive after events newer than it.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { recordStatuses, waitForToast } from './harness';
import { fakeCalls, fakeScript, type FakeControl } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';

const apps = useFakeApps();

const heldLists = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fake: FakeControl }).__fake.held.length);

async function release(page: Page, which: 'oldest' | 'newest') {
  const done = await page.evaluate(
    (w) => (window as unknown as { __fake: FakeControl }).__fake.release('ListInstances', w),
    which,
  );
  expect(done, `a held ListInstances reply to release (${which})`).toBe(true);
}

const statusOf = (page: Page, id: string) => page.getAttribute(`#service-row-${id}`, 'data-status');

/** The manual refresh ends only after its reply has been applied or dropped. */
const refreshDone = (page: Page) =>
  page.waitForFunction(() => document.querySelector('#btn-refresh')?.getAttribute('aria-disabled') !== 'true');

describe('list replies and status events', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('a reply asked for before a start does not undo the start', async () => {
    const { page } = await apps.open();
    await fakeScript(page, { hold: ['ListInstances'] });
    const statuses = await recordStatuses(page, 'redis-1');
    await page.click('#btn-refresh');
    await poll(() => heldLists(page)).toBe(1);
    // The backend starts it and says so while the refresh's reply is still out.
    await page.click('#btn-toggle-redis-1');
    await poll(() => heldLists(page)).toBe(2);
    expect(await statusOf(page, 'redis-1')).toBe('running');

    await release(page, 'oldest');
    await refreshDone(page);
    expect(await statusOf(page, 'redis-1')).toBe('running');
    await release(page, 'oldest');
    await waitForToast(page, 'cache started');
    // Never back to "stopped" once started ("starting" may pass within one frame).
    expect((await statuses()).slice(1)).not.toContain('stopped');
  });

  it('a reply older than the one shown is dropped (stop)', async () => {
    const { page } = await apps.open();
    await fakeScript(page, { hold: ['ListInstances'] });
    const statuses = await recordStatuses(page, 'pg-1');
    await page.click('#btn-refresh');
    await poll(() => heldLists(page)).toBe(1);
    await page.click('#btn-toggle-pg-1');
    await poll(() => heldLists(page)).toBe(2);

    await release(page, 'newest');
    await waitForToast(page, 'pg-main stopped');
    await release(page, 'oldest');
    await refreshDone(page);
    expect(await statusOf(page, 'pg-1')).toBe('stopped');
    expect((await statuses()).slice(1)).not.toContain('running');
  });

  it('a quick add whose set-up ends before its list reply arrives reads "Stopped"', async () => {
    const { page } = await apps.open();
    await fakeScript(page, { hold: ['ListInstances'], createStatus: 'downloading' });
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-quick-add-menu-redis');
    await poll(() => heldLists(page)).toBe(1);
    const [create] = await fakeCalls(page, 'CreateInstance');
    expect(create).toBeDefined();
    // The set-up finishes in the backend while the list asked for after the create is still out.
    await page.evaluate(() => {
      const fake = (window as unknown as { __fake: FakeControl }).__fake;
      const inst = fake.instances[fake.instances.length - 1];
      inst.status = 'stopped';
      fake.emit('instance:status', inst.id, 'stopped');
    });
    await release(page, 'oldest');
    await page.waitForFunction(
      () => document.querySelector('#btn-add-service-toolbar')?.getAttribute('aria-disabled') !== 'true',
    );
    expect(await statusOf(page, 'fake-1')).toBe('stopped');
  });
});
