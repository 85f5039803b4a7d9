// The instance dialogs in Debian's chromium against the scripted bridge.
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeCalls, fakeScript, type FakeControl } from './fakeBridge';
import { recordToasts, waitForToast } from './harness';
import { poll, SLOW_MACHINE_TIMEOUT, toastTexts, useFakeApps } from './fakeApp';
import { artifactsDir } from './support';

const apps = useFakeApps();

const VERSIONS = { postgresql: ['17.0', '16.4'], redis: ['7.2.5'], mysql: ['8.4.2'], mariadb: ['11.4.2'] };

async function openCreateDialog(page: Page) {
  await page.click('#btn-add-service-toolbar');
  await page.click('#btn-add-custom-instance');
  await page.locator('[data-testid="new-service-modal"]').waitFor();
  // The suggestions have arrived once the name is filled in.
  await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 17.0');
}

const portStatus = (page: Page) => page.getAttribute('[data-testid="port-status"]', 'data-free');
const bannerText = (page: Page) => page.textContent('[data-testid="new-service-modal"] [data-testid="dialog-error"]');
const createState = (page: Page) =>
  page.evaluate(() => {
    const port = Number((document.getElementById('new-service-port') as HTMLInputElement).value);
    const calls = (window as unknown as { __fake: FakeControl }).__fake.calls;
    return {
      checked: calls.some((c) => c.method === 'CheckPort' && c.args[0] === port),
      free: document.querySelector('[data-testid="port-status"]')?.getAttribute('data-free'),
      enabled: !(document.getElementById('btn-confirm-create-service') as HTMLButtonElement).disabled,
    };
  });
const checkPortArgs = async (page: Page) => (await fakeCalls(page, 'CheckPort')).map((c) => c.args);

const RANGE = 'Please enter a valid port number between 1024 and 65535';
// checked: whether the backend is asked about the port (never outside the range).
const VALIDATION_TABLE: { name: string; port: string; checked: boolean; free: boolean; message: string }[] = [
  { name: '', port: '5435', checked: true, free: true, message: 'Please provide an instance name' },
  { name: '   ', port: '5436', checked: true, free: true, message: 'Please provide an instance name' },
  { name: 'dev', port: '80', checked: false, free: false, message: RANGE },
  { name: 'dev', port: '65536', checked: false, free: false, message: RANGE },
  { name: 'dev', port: '', checked: false, free: false, message: RANGE },
  { name: 'dev', port: '5433', checked: true, free: false, message: 'Port 5433 is currently in use. Please select a different port.' },
  { name: 'dev', port: '5432', checked: true, free: false, message: 'Port 5432 is currently in use. Please select a different port.' },
];

describe('create dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('validates name and port, and sends nothing it refuses', async () => {
    // 5432 belongs to pg-main, 5433 to some other program.
    // A frozen clock keeps every toast on screen; the debounce is stepped over.
    const { page } = await apps.open({ versions: VERSIONS, busyPorts: [5433] }, { pausedClock: true });
    await openCreateDialog(page);
    await page.clock.runFor(200);
    expect(await page.inputValue('#new-service-port')).toBe('5434');
    expect(await portStatus(page)).toBe('true');

    for (const row of VALIDATION_TABLE) {
      await page.fill('#new-service-name', row.name);
      await page.fill('#new-service-port', row.port);
      await page.clock.runFor(200);
      // Settled: the port's check was made (an empty field needs none) and its answer is shown.
      await poll(() => createState(page), `port ${row.port}`).toEqual({
        checked: row.checked,
        free: String(row.free),
        enabled: row.free,
      });
      if (row.free) {
        await page.click('#btn-confirm-create-service');
      } else {
        // Create is disabled; the form's own check still stands behind it.
        await page.$eval('[data-testid="new-service-modal"] form', (f) => (f as HTMLFormElement).requestSubmit());
      }
      await poll(() => bannerText(page), `${row.name}/${row.port}`).toBe(row.message);
    }
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-create.png') });
    // Every refusal also reached the window as an error toast, and nothing was sent.
    expect(await toastTexts(page)).toEqual(expect.arrayContaining(VALIDATION_TABLE.map((r) => r.message)));
    expect(await fakeCalls(page, 'CreateInstance')).toEqual([]);
  });

  it("shows the backend's refusal, then creates with the chosen version", async () => {
    const { page } = await apps.open({ versions: VERSIONS }, { pausedClock: true });
    await openCreateDialog(page);

    // Choosing a version suggests a new name.
    await page.selectOption('#new-service-version', '16.4');
    await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 16.4');
    await page.fill('#new-service-name', '  shop db ');
    await page.fill('#new-service-port', '5440');
    await page.clock.runFor(200);
    await poll(() => checkPortArgs(page)).toContainEqual([5440]);
    await poll(() => portStatus(page)).toBe('true');

    // The backend's refusal goes to the banner and to a toast; the dialog stays.
    await fakeScript(page, { errors: { CreateInstance: 'port 5440 is already used by instance "x"' } });
    await page.click('#btn-confirm-create-service');
    await poll(() => bannerText(page)).toBe('port 5440 is already used by instance "x"');
    expect(await toastTexts(page)).toContain('port 5440 is already used by instance "x"');

    await fakeScript(page, { errors: {} });
    await page.click('#btn-confirm-create-service');
    await page.locator('[data-testid="new-service-modal"]').waitFor({ state: 'detached' });
    expect((await fakeCalls(page, 'CreateInstance')).map((c) => c.args[0])).toEqual([
      { name: 'shop db', engine: 'postgresql', version: '16.4', port: 5440 },
      { name: 'shop db', engine: 'postgresql', version: '16.4', port: 5440 },
    ]);
    await page.locator('#service-row-fake-1').waitFor();
    await poll(() => toastTexts(page)).toContain('Instance created');
  });

  it('checks the port 200 ms after the last change and drops stale answers', async () => {
    // 5436's answer is slow and says "taken": it must not override the newer port's.
    const { page } = await apps.open(
      { versions: VERSIONS, busyPorts: [5436], checkPortDelays: { 5436: 500 } },
      { pausedClock: true },
    );
    await openCreateDialog(page);
    await page.clock.runFor(300);
    const before = (await checkPortArgs(page)).length;

    await page.locator('#new-service-port').pressSequentially('6'); // 54346
    await page.fill('#new-service-port', '543');
    await page.fill('#new-service-port', '5436');
    await page.clock.runFor(199);
    expect((await checkPortArgs(page)).slice(before)).toEqual([]);
    await page.clock.runFor(1);
    expect((await checkPortArgs(page)).slice(before)).toEqual([[5436]]);

    // Changed again while the slow answer is on its way.
    await page.fill('#new-service-port', '5437');
    await page.clock.runFor(200);
    await poll(() => portStatus(page)).toBe('true');
    await page.clock.runFor(400); // the slow answer for 5436 arrives now
    expect((await checkPortArgs(page)).slice(before)).toEqual([[5436], [5437]]);
    expect(await portStatus(page)).toBe('true');

    // Clearing the field is judged at once, without asking the backend.
    await page.fill('#new-service-port', '');
    await poll(() => portStatus(page)).toBe('false');
    expect(await page.locator('#btn-confirm-create-service').isDisabled()).toBe(true);
    await page.clock.runFor(1000);
    expect((await checkPortArgs(page)).slice(before)).toHaveLength(2);
  });

  it('forgets earlier answers when it opens, and judges the range before asking', async () => {
    const taken = [5433, 5434, 5435, 5436, 5437, 5438, 5439];
    const { page } = await apps.open({ versions: VERSIONS, busyPorts: [...taken, 5440] }, { pausedClock: true });
    await openCreateDialog(page);
    await page.fill('#new-service-port', '5440');
    await page.clock.runFor(200);
    await poll(() => page.textContent('[data-testid="port-status"]')).toBe('in use');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="new-service-modal"]').waitFor({ state: 'detached' });

    // 5440 is freed meanwhile, and the backend now suggests it.
    await fakeScript(page, { busyPorts: taken });
    await openCreateDialog(page);
    expect(await page.inputValue('#new-service-port')).toBe('5440');
    await page.clock.runFor(200);
    await poll(() => createState(page)).toEqual({ checked: true, free: 'true', enabled: true });
    expect(await page.textContent('[data-testid="port-status"]')).toBe('free');

    // Outside 1024-65535 the marker gives the range message at once, and the backend is not asked.
    const asked = (await checkPortArgs(page)).length;
    for (const port of ['80', '70000']) {
      await page.fill('#new-service-port', port);
      await poll(() => page.textContent('[data-testid="port-status"]')).toBe(RANGE);
      expect(await page.locator('#btn-confirm-create-service').isDisabled()).toBe(true);
    }
    await page.clock.runFor(1000);
    expect((await checkPortArgs(page)).slice(asked)).toEqual([]);
  });
});

describe('settings dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const saved = (page: Page) => page.locator('[data-testid="edit-service-modal"]').waitFor({ state: 'detached' });

  it('locks the port while the instance runs, and checks only a changed port', async () => {
    const { page } = await apps.open({ busyPorts: [6380] });
    await page.click('#btn-edit-pg-1');
    const port = page.locator('#edit-service-port');
    expect(await port.isDisabled()).toBe(true);
    expect(await port.inputValue()).toBe('5432');
    expect(await page.textContent('[data-testid="port-locked-note"]')).toBe('Stop instance to edit port');
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-settings-running.png') });

    // A new name for a running instance: saved without a port check.
    await page.fill('#edit-service-name', 'pg-renamed');
    // Recorded as it comes: on a loaded machine the toast can leave before a look at the screen.
    const shown = await recordToasts(page);
    await page.click('#btn-save-service');
    await saved(page);
    expect((await fakeCalls(page, 'UpdateInstance')).map((c) => c.args)).toEqual([['pg-1', 'pg-renamed', 5432]]);
    await poll(async () => (await shown()).shown).toContain('Settings saved');

    // A stopped instance's port is free to change, and a changed port is checked.
    await page.click('#btn-edit-redis-1');
    expect(await port.isEnabled()).toBe(true);
    expect(await page.locator('[data-testid="port-locked-note"]').count()).toBe(0);
    await port.fill('6380');
    expect(await page.textContent('[data-testid="edit-service-uri"]')).toContain('redis://127.0.0.1:6380');
    await page.click('#btn-save-service');
    await poll(() => page.textContent('[data-testid="edit-service-modal"] [data-testid="dialog-error"]')).toBe(
      'Port 6380 is currently unavailable or already assigned.',
    );
    expect((await fakeCalls(page, 'CheckPortForInstance')).map((c) => c.args)).toEqual([[6380, 'redis-1']]);
    expect(await fakeCalls(page, 'UpdateInstance')).toHaveLength(1);

    await port.fill('6390');
    await page.click('#btn-save-service');
    await saved(page);
    expect((await fakeCalls(page, 'UpdateInstance')).map((c) => c.args)[1]).toEqual(['redis-1', 'cache', 6390]);
    expect(await fakeCalls(page, 'CheckPortForInstance')).toHaveLength(2);
  });
});

describe('settings dialog buttons that can fail', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('show the same error toast as the row buttons', async () => {
    const errors = {
      OpenTerminal: 'open terminal: no terminal emulator found',
      OpenDataDir: 'open data folder: xdg-open exited with status 4',
    };
    // A frozen clock keeps every toast on screen.
    const { page } = await apps.open({ errors }, { pausedClock: true });
    await page.click('#btn-terminal-redis-1');
    await page.click('#service-row-redis-1 button[aria-label="Open data folder"]');
    await poll(() => toastTexts(page)).toEqual([errors.OpenTerminal, errors.OpenDataDir]);

    await page.click('#btn-edit-redis-1');
    const dialog = page.locator('[data-testid="edit-service-modal"]');
    await dialog.locator('button:text-is("Terminal")').click();
    await dialog.locator('button:text-is("Folder")').click();
    await poll(() => toastTexts(page)).toEqual([errors.OpenTerminal, errors.OpenDataDir, errors.OpenTerminal, errors.OpenDataDir]);
    expect((await fakeCalls(page)).filter((c) => c.method.startsWith('Open')).map((c) => c.args)).toEqual([
      ['redis-1'],
      ['redis-1'],
      ['redis-1'],
      ['redis-1'],
    ]);
  });
});

describe('logs dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const body = (page: Page) => page.locator('[data-testid="logs-body"]');
  const logCalls = async (page: Page) => (await fakeCalls(page, 'GetLogs')).length;
  const atEnd = (page: Page) =>
    body(page).evaluate((el) => Math.abs(el.scrollHeight - el.clientHeight - el.scrollTop) < 2);

  it('reads 200 lines every 3 s, follows the end or keeps the position, and stops when closed', async () => {
    const { page } = await apps.open({}, { pausedClock: true });
    await page.click('#btn-logs-pg-1');
    await poll(() => body(page).textContent()).toContain('pg-main read 1 line 80');
    expect((await fakeCalls(page, 'GetLogs'))[0].args).toEqual(['pg-1', 200]);
    expect(await page.textContent('[data-testid="logs-pid"]')).toBe('(PID 4242)');
    // Auto-scroll is on: the end of the text comes into view.
    await poll(() => atEnd(page)).toBe(true);

    await page.clock.runFor(2999);
    expect(await logCalls(page)).toBe(1);
    await page.clock.runFor(1);
    await poll(() => body(page).textContent()).toContain('pg-main read 2 line 80');
    await poll(() => atEnd(page)).toBe(true);

    // Auto-scroll off: the reader's position survives the refreshes.
    await page.click('[data-testid="logs-autoscroll"]');
    expect(await page.getAttribute('[data-testid="logs-autoscroll"]', 'aria-pressed')).toBe('false');
    await body(page).evaluate((el) => (el.scrollTop = 120));
    await page.clock.runFor(3000);
    await poll(() => body(page).textContent()).toContain('pg-main read 3 line 80');
    await page.clock.runFor(3000);
    await poll(() => body(page).textContent()).toContain('pg-main read 4 line 80');
    expect(await body(page).evaluate((el) => el.scrollTop)).toBe(120);
    expect(await logCalls(page)).toBe(4);
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-logs.png') });

    // Back on: the next refresh brings the end into view again.
    await page.click('[data-testid="logs-autoscroll"]');
    await page.clock.runFor(3000);
    await poll(() => body(page).textContent()).toContain('pg-main read 5 line 80');
    await poll(() => atEnd(page)).toBe(true);

    await page.keyboard.press('Escape');
    await body(page).waitFor({ state: 'detached' });
    await page.clock.runFor(9000);
    expect(await logCalls(page)).toBe(5);

    // No log files, then an unreadable log.
    await fakeScript(page, { logs: '' });
    await page.click('#btn-logs-redis-1');
    await poll(() => body(page).textContent()).toBe('No logs recorded yet.');
    expect(await page.textContent('[data-testid="logs-pid"]')).toBe('inactive');
    await fakeScript(page, { errors: { GetLogs: 'open log: permission denied' } });
    await page.click('[data-testid="logs-refresh"]');
    await poll(() => body(page).textContent()).toBe('Error reading logs: open log: permission denied');
  });
});

describe('delete dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const warning = (page: Page) => page.locator('[data-testid="delete-running-warning"]');

  it('warns while the instance runs, and deletes on confirmation', async () => {
    const { page } = await apps.open();
    await page.click('#service-row-redis-1 button[aria-label="Delete instance"]');
    expect(await page.textContent('[data-testid="delete-message"]')).toBe('Delete cache on port 6379?');
    expect(await warning(page).count()).toBe(0);
    await page.click('[data-testid="delete-confirm-modal"] button:text("Cancel")');
    await page.locator('[data-testid="delete-confirm-modal"]').waitFor({ state: 'detached' });

    await page.click('#service-row-pg-1 button[aria-label="Delete instance"]');
    expect(await warning(page).textContent()).toBe(
      'This instance is currently running and will be safely stopped before deletion.',
    );
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-delete.png') });
    await page.click('#btn-confirm-delete-instance');
    await page.locator('[data-testid="delete-confirm-modal"]').waitFor({ state: 'detached' });
    expect((await fakeCalls(page, 'DeleteInstance')).map((c) => c.args)).toEqual([['pg-1']]);
    await page.locator('#service-row-pg-1').waitFor({ state: 'detached' });
    // Seen when it came: on a loaded machine it can have left (2.8 s) before this look.
    await waitForToast(page, 'pg-main deleted');
  });
});

describe('connection dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it("shows the backend's parameters and a snippet per tab", async () => {
    const { page } = await apps.open();
    await page.click('#btn-connect-redis-1');
    const modal = page.locator('[data-testid="connection-modal"]');
    await poll(() => modal.locator('[data-testid="connection-uri"]').textContent()).toBe('redis://127.0.0.1:6379');
    const params = await modal.locator('[data-testid="connection-parameters"]').innerText();
    expect(params).toContain('(none)');
    expect(params).toContain('(trust / empty)');
    expect(await modal.locator('[data-copy="user"]').count()).toBe(0);
    expect(await modal.locator('[data-testid="connection-snippet"]').textContent()).toBe('redis-cli -h 127.0.0.1 -p 6379');
    await modal.locator('[data-tab="env"]').click();
    expect(await modal.locator('[data-testid="connection-snippet"]').textContent()).toBe(
      '# .env\nREDIS_URL="redis://127.0.0.1:6379"\nREDIS_HOST="127.0.0.1"\nREDIS_PORT="6379"',
    );
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-connection.png') });
    await page.mouse.click(5, 5); // the backdrop
    await modal.waitFor({ state: 'detached' });
  });
});

describe('backend texts', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('are shown as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__xss=1"><b>bold</b>';
    const { page } = await apps.open({
      instances: [
        {
          id: 'x-1',
          name: evil,
          engine: 'postgresql',
          version: '17.0',
          port: 5432,
          status: 'stopped',
          data_dir: `/tmp/${evil}/data`,
          config_dir: '/tmp/c',
          log_dir: `/tmp/${evil}/logs`,
          run_dir: '/tmp/r',
          pid: 0,
          created_at: '2025-01-01T00:00:00Z',
          updated_at: '2025-01-01T00:00:00Z',
        },
      ],
      logs: `line one\n<script>window.__xss=2</script>${evil}`,
      errors: { StartInstance: evil },
      release: {
        has_update: true,
        mandatory: false,
        current_version: '1.0.0',
        latest_version: '1.1.0',
        release_url: 'https://velmora.dev/r',
        release_name: evil,
        release_notes: evil,
        published_at: '2025-01-01T00:00:00Z',
      },
    });
    const shown = await recordToasts(page);
    await page.click('#btn-toggle-x-1');
    await poll(async () => (await shown()).shown).toContain(`Failed to start: ${evil}`);
    await page.click('#btn-logs-x-1');
    await poll(() => page.textContent('[data-testid="logs-body"]')).toContain(evil);
    await page.keyboard.press('Escape');
    await page.click('#btn-about');
    await poll(() => page.textContent('[data-testid="release-notes"]')).toBe(`“${evil}”`);
    await page.keyboard.press('Escape');
    await page.click('#service-row-x-1 button[aria-label="Delete instance"]');
    expect(await page.textContent('[data-testid="delete-message"]')).toBe(`Delete ${evil} on port 5432?`);

    expect(await page.textContent('#service-row-x-1')).toContain(evil);
    expect(await page.locator('img[src="x"], b, script:not([src])').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __xss?: number }).__xss)).toBeUndefined();
  });
});

describe('keyboard modality', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  // What only the page behind a dialog could call.
  const PAGE_METHODS = ['StartInstance', 'StopInstance', 'OpenTerminal', 'OpenDataDir', 'ConfirmAndQuit', 'SetLaunchOnLogin', 'SetOpenInMenuBar'];
  // opener: what opens the dialog; stays: whether that control is still there to take focus back.
  const DIALOGS: { testId: string; open: string[]; stays: boolean }[] = [
    { testId: 'new-service-modal', open: ['#btn-add-service-toolbar', '#btn-add-custom-instance'], stays: false },
    { testId: 'edit-service-modal', open: ['#btn-edit-pg-1'], stays: true },
    { testId: 'connection-modal', open: ['#btn-connect-pg-1'], stays: true },
    { testId: 'logs-modal', open: ['#btn-logs-pg-1'], stays: true },
    { testId: 'about-modal', open: ['#btn-about'], stays: true },
    { testId: 'delete-confirm-modal', open: ['#service-row-pg-1 button[aria-label="Delete instance"]'], stays: true },
  ];
  const focusInside = (page: Page, testId: string) =>
    page.evaluate((id) => {
      const dialog = document.querySelector(`[data-testid="${id}"]`);
      return dialog !== null && dialog.contains(document.activeElement);
    }, testId);

  // A focused icon button's tooltip takes the first Escape, and only that;
  // the next one closes the dialog.
  const closeWithEscape = async (page: Page, testId: string) => {
    const dialog = page.locator(`[data-testid="${testId}"]`);
    if ((await page.locator('[role="tooltip"]').count()) > 0) {
      await page.keyboard.press('Escape');
      await poll(() => page.locator('[role="tooltip"]').count()).toBe(0);
      expect(await dialog.count(), `${testId} stays for the tooltip's Escape`).toBe(1);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  };

  // Six dialogs and some two hundred key presses: on a loaded machine more than the usual limit.
  it('keeps Tab and Enter inside each dialog and gives focus back on closing', { timeout: 3 * SLOW_MACHINE_TIMEOUT }, async () => {
    const { page } = await apps.open({ versions: VERSIONS });
    for (const { testId, open, stays } of DIALOGS) {
      const dialog = page.locator(`[data-testid="${testId}"]`);
      const openIt = async () => {
        for (const selector of open) await page.click(selector);
        await dialog.waitFor();
      };
      await openIt();
      expect(await focusInside(page, testId), `${testId} takes focus`).toBe(true);
      for (const key of [...Array(12).fill('Tab'), ...Array(12).fill('Shift+Tab')]) {
        await page.keyboard.press(key);
        expect(await focusInside(page, testId), `${testId} after ${key}`).toBe(true);
      }
      await closeWithEscape(page, testId);
      if (stays) {
        expect(await page.locator(open[open.length - 1]).evaluate((el) => el === document.activeElement), testId).toBe(true);
      }

      // What reached the page behind the dialog before: Tab, Tab, Enter.
      await openIt();
      const before = (await fakeCalls(page)).length;
      for (const key of ['Tab', 'Tab', 'Enter']) await page.keyboard.press(key);
      const called = (await fakeCalls(page)).slice(before).map((c) => c.method);
      expect(called.filter((m) => PAGE_METHODS.includes(m)), testId).toEqual([]);
      if (await dialog.count()) {
        expect(await focusInside(page, testId), testId).toBe(true);
        await closeWithEscape(page, testId);
      }
    }
  });
});
