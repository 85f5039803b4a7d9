// Failures in Debian's chromium against the scripted bridge: where their
// reasons stay, and that one failure is one message.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { recordToasts, rowIds, waitForToast } from './harness';
import { fakeCalls, fakeEmit, fakeScript, type FakeControl } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, toastTexts, useFakeApps } from './fakeApp';

const apps = useFakeApps();

/** The failure a row tells: its chip's tooltip and its accessible description. */
const rowFailure = (page: Page, id: string) =>
  page.evaluate((rowId) => {
    const row = document.getElementById(`service-row-${rowId}`)!;
    const described = row.getAttribute('aria-describedby');
    return {
      tooltip: row.querySelector('[data-testid="status-chip"]')?.getAttribute('title') ?? null,
      description: described ? (document.getElementById(described)?.textContent ?? null) : null,
    };
  }, id);

const none = { tooltip: null, description: null };
const told = (text: string) => ({ tooltip: text, description: text });

describe('the reason of a failure', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('stays on its row after the toast has gone, until the next start, stop or edit', async () => {
    const { page } = await apps.open({ errors: { StartInstance: 'port 6379 is held by another program' } });
    const startFailed = 'Failed to start: port 6379 is held by another program';
    await page.click('#btn-toggle-redis-1');
    await waitForToast(page, startFailed);
    await poll(() => rowFailure(page, 'redis-1')).toEqual(told(startFailed));
    await poll(() => toastTexts(page)).toEqual([]);
    expect(await rowFailure(page, 'redis-1')).toEqual(told(startFailed));
    expect(await rowFailure(page, 'pg-1')).toEqual(none);

    // The next start takes it away, whatever its outcome.
    await fakeScript(page, { errors: {} });
    await page.click('#btn-toggle-redis-1');
    await waitForToast(page, 'cache started');
    expect(await rowFailure(page, 'redis-1')).toEqual(none);

    // A failure the backend reports on its own; a stop takes it away.
    await fakeEmit(page, 'instance:error', 'redis-1', 'Initialize failed: exit status 1');
    await poll(() => rowFailure(page, 'redis-1')).toEqual(told('Initialize failed: exit status 1'));
    await page.click('#btn-toggle-redis-1');
    await waitForToast(page, 'cache stopped');
    expect(await rowFailure(page, 'redis-1')).toEqual(none);

    // An edit takes it away too.
    await fakeEmit(page, 'instance:error', 'pg-1', 'Startup initialization failed: gone');
    await poll(() => rowFailure(page, 'pg-1')).toEqual(told('Startup initialization failed: gone'));
    await page.click('#btn-edit-pg-1');
    await page.click('#btn-save-service');
    await waitForToast(page, 'Settings saved');
    expect(await rowFailure(page, 'pg-1')).toEqual(none);
  });
});

describe('one failure, one message', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('a failed set-up that sends both error events shows one toast', async () => {
    const { page } = await apps.open();
    const shown = await recordToasts(page);
    await fakeEmit(page, 'download:error', 'redis', '7.2.5', 'download: connection refused');
    await fakeEmit(page, 'instance:error', 'redis-1', 'Download failed: download: connection refused');
    await waitForToast(page, 'Download failed: download: connection refused');
    expect((await shown()).shown).toEqual(['Download failed: download: connection refused']);
  });

  const refused = 'no version of MySQL is available';

  it('a refused quick add shows its error once, no success and no row', async () => {
    const { page } = await apps.open({ errors: { CreateInstance: refused } });
    const shown = await recordToasts(page);
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-quick-add-menu-mysql');
    await waitForToast(page, refused);
    await page.waitForFunction(
      () => document.querySelector('#btn-add-service-toolbar')?.getAttribute('aria-disabled') === null,
    );
    expect(await fakeCalls(page, 'CreateInstance')).toHaveLength(1);
    expect((await shown()).shown).toEqual([refused]);
    expect(await rowIds(page)).toEqual(['pg-1', 'redis-1']);
  });

  it('a refused create in the dialog shows its error once, in the banner and one toast, and no success', async () => {
    const { page } = await apps.open({ errors: { CreateInstance: refused } });
    const shown = await recordToasts(page);
    await page.click('#btn-add-service-toolbar');
    await page.click('#btn-add-custom-instance');
    await page.click('[data-testid="new-service-modal"] [data-engine="mysql"]');
    await poll(() => page.inputValue('#new-service-name')).toBe('MySQL');
    await page.click('#btn-confirm-create-service');
    await poll(() => page.textContent('[data-testid="new-service-modal"] [data-testid="dialog-error"]')).toBe(refused);
    await page.waitForFunction(() => document.querySelector<HTMLButtonElement>('#btn-confirm-create-service')?.textContent === 'Create');
    expect((await fakeCalls(page, 'CreateInstance')).map((c) => c.args)).toEqual([
      [{ name: 'MySQL', engine: 'mysql', version: 'latest', port: 3306 }],
    ]);
    expect((await shown()).shown).toEqual([refused]);
    expect(await rowIds(page)).toEqual(['pg-1', 'redis-1']);
  });
});

describe('no success after a failure', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const notServed = 'Download failed: download: unexpected status (HTTP 404)';

  /** The create dialog from the keyboard: the add menu's last item. */
  async function createFromDialog(page: Page, name: string) {
    await page.focus('#btn-add-service-toolbar');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="add-service-menu"]').waitFor();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="new-service-modal"]').waitFor();
    await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 17.0');
    await poll(() => page.inputValue('#new-service-port')).toBe('5433');
    await page.focus('#new-service-name');
    await page.keyboard.press('ControlOrMeta+A');
    await page.keyboard.type(name);
    await page.keyboard.press('Enter');
  }

  /** What the backend does when a new row's set-up fails. */
  async function failSetUp(page: Page, id: string) {
    await page.evaluate((rowId) => {
      const fake = (window as unknown as { __fake: FakeControl }).__fake;
      fake.instances.find((i) => i.id === rowId)!.status = 'error';
      fake.emit('instance:status', rowId, 'error');
      fake.emit('download:error', 'postgresql', '17.0', 'download: unexpected status (HTTP 404)');
      fake.emit('instance:error', rowId, 'Download failed: download: unexpected status (HTTP 404)');
    }, id);
  }

  const releaseAll = (page: Page, method: string) =>
    page.evaluate((m) => {
      const fake = (window as unknown as { __fake: FakeControl }).__fake;
      while (fake.release(m, 'oldest'));
    }, method);

  it.each([
    // The set-up fails while the list is reloaded after the create.
    ['while the list reloads', 'ListInstances', ['Setting up fresh (Port 5433)…', notServed]],
    // The failure's events overtake the create's own answer.
    ['before the create answers', 'CreateInstance', [notServed]],
  ])('a create in the dialog whose set-up fails %s: no success, nothing after the failure', async (_, held, expected) => {
    const { page } = await apps.open({ versions: { postgresql: ['17.0'] }, createStatus: 'downloading' });
    const shown = await recordToasts(page);
    await fakeScript(page, { hold: [held] });
    await createFromDialog(page, 'fresh');
    await poll(async () => (await fakeCalls(page, 'CreateInstance')).length).toBe(1);
    if (held === 'ListInstances') await poll(async () => (await fakeCalls(page, 'ListInstances')).length).toBeGreaterThan(1);
    await failSetUp(page, 'fake-1');
    await waitForToast(page, notServed);
    await fakeScript(page, { hold: [] });
    await releaseAll(page, held);
    // The list has the failed row: every reload the create and the failure asked for is done.
    await page.locator('#service-row-fake-1[data-status="error"]').waitFor();
    await page.locator('[data-testid="new-service-modal"]').waitFor({ state: 'detached' });
    await poll(async () => (await fakeCalls(page, 'ListInstances')).length).toBeGreaterThan(2);
    expect((await shown()).shown).toEqual(expected);
  });
});
