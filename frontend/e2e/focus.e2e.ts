// Where the keyboard focus is after each action, and what the focused icon
// buttons tell, in Debian's chromium against the scripted bridge. Judged as
// a keyboard user would: by what has the focus and what is on screen.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeCalls, fakeEmit, type FakeScript } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps, type FakeOpenOptions } from './fakeApp';
import { redisRow, rowInView, waitForToast } from './harness';

const apps = useFakeApps();

const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '');

/** The id of the row holding the focus, or "" when the focus is outside every row. */
const focusedRow = (page: Page) =>
  page.evaluate(
    () => document.activeElement?.closest('[id^="service-row-"]')?.id.replace('service-row-', '') ?? '',
  );

/** The tooltip on screen, or null. */
const tooltip = (page: Page) =>
  page.evaluate(() => {
    const tip = document.querySelector<HTMLElement>('[role="tooltip"]');
    return tip && getComputedStyle(tip).visibility === 'visible' ? tip.textContent : null;
  });

/** Enough rows that the end of the list is out of view, and not drawn. */
const LONG_LIST = Array.from({ length: 40 }, (_, n) => redisRow(`r-${n}`, 'stopped', 20000 + n));

/** Answers slow enough that a control is seen disabled while its action runs. */
const SLOW = 400;

describe('tooltips on keyboard focus', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('each icon button of a row shows its tooltip while it has the focus, and not after', async () => {
    const { page } = await apps.open();
    await page.focus('#btn-toggle-pg-1');
    const tips = [
      'Connection info & client snippets',
      'Export variables to Terminal',
      'Logs',
      'Data folder',
      'Settings',
      'Delete',
    ];
    for (const tip of tips) {
      await page.keyboard.press('Tab');
      await poll(() => tooltip(page), `Tab to "${tip}"`).toBe(tip);
    }
    for (const tip of tips.slice(0, -1).reverse()) {
      await page.keyboard.press('Shift+Tab');
      await poll(() => tooltip(page), `Shift+Tab to "${tip}"`).toBe(tip);
    }
    // The toggle has its text: no tooltip.
    await page.keyboard.press('Shift+Tab');
    expect(await focusedId(page)).toBe('btn-toggle-pg-1');
    await poll(() => tooltip(page)).toBe(null);
  });

  it('Escape takes the tooltip away and goes no further; the next Escape does', async () => {
    const { page } = await apps.open();
    // The dialogs and menus hear Escape on the window and the document.
    await page.evaluate(() => {
      const w = window as unknown as { __escapes: number };
      w.__escapes = 0;
      window.addEventListener('keydown', (e) => {
        if (e.key === 'Escape') w.__escapes++;
      });
    });
    const escapes = () => page.evaluate(() => (window as unknown as { __escapes: number }).__escapes);
    await page.focus('#btn-toggle-redis-1');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('Connection info & client snippets');
    await page.keyboard.press('Escape');
    await poll(() => tooltip(page)).toBe(null);
    expect(await focusedId(page)).toBe('btn-connect-redis-1');
    expect(await escapes()).toBe(0);
    await page.keyboard.press('Escape');
    await poll(() => escapes()).toBe(1);
    expect(await tooltip(page)).toBe(null);
    // Still the same button: Enter opens its dialog.
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="connection-modal"]').waitFor();
  });

  it("the header's icon buttons show theirs too, and the pointer still does", async () => {
    const { page } = await apps.open();
    await page.hover('#btn-about');
    await poll(() => tooltip(page)).toBe('About Velmora');
    await page.mouse.move(400, 400);
    await poll(() => tooltip(page)).toBe(null);

    await page.focus('#btn-docs');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('btn-theme-toggle');
    await poll(() => tooltip(page)).toBe('Switch to light mode');
    // Pressed, it tells what it does now.
    await page.keyboard.press('Enter');
    await poll(() => tooltip(page)).toBe('Switch to dark mode');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('About Velmora');
    await page.keyboard.press('Tab');
    await poll(() => tooltip(page)).toBe('Quit Velmora (Ctrl+Q / ⌘Q)');
    await page.keyboard.press('Tab');
    expect(await focusedId(page)).toBe('switch-launch-at-login');
    await poll(() => tooltip(page)).toBe(null);
  });
});

describe('focus after an action', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  interface QuickAdd {
    from: string;
    script: FakeScript;
    options: FakeOpenOptions;
    focus: string;
    keys: string[];
  }
  const QUICK_ADDS: QuickAdd[] = [
    {
      from: 'the "Add Instance" menu, at the end of a long list',
      script: { instances: LONG_LIST },
      options: {},
      focus: '#btn-add-service-toolbar',
      // Opens the menu on its first item (PostgreSQL); Redis is the next.
      keys: ['Enter', 'ArrowDown', 'Enter'],
    },
    {
      from: 'a card of the empty state',
      script: { instances: [] },
      options: { loaded: '#btn-quick-add-redis' },
      focus: '#btn-quick-add-redis',
      keys: ['Enter'],
    },
  ];

  it.each(QUICK_ADDS)(
    'a quick add from $from gives the new row the focus, in view',
    async ({ script, options, focus, keys }) => {
      const { page } = await apps.open(script, options);
      await page.focus(focus);
      for (const key of keys) await page.keyboard.press(key);
      await page.locator('#service-row-fake-1').waitFor();
      await poll(() => focusedRow(page)).toBe('fake-1');
      expect(await rowInView(page, 'fake-1')).toBe(true);
      // The next Tab goes on inside the new row.
      await page.keyboard.press('Tab');
      expect(await focusedRow(page)).toBe('fake-1');
    },
  );

  it('a failed quick add gives the focus back to the "Add Instance" button: Enter opens it again', async () => {
    const refused = 'create: the data folder cannot be made';
    const { page } = await apps.open({
      errors: { CreateInstance: refused },
      delays: { CreateInstance: SLOW },
    });
    await page.focus('#btn-add-service-toolbar');
    await page.keyboard.press('ArrowDown');
    await poll(() => focusedId(page)).toBe('btn-quick-add-menu-postgresql');
    await page.keyboard.press('ArrowDown');
    expect(await focusedId(page)).toBe('btn-quick-add-menu-redis');
    await page.keyboard.press('Enter');
    await waitForToast(page, refused);
    await poll(() => focusedId(page)).toBe('btn-add-service-toolbar');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="add-service-menu"]').waitFor();
  });

  it('Start and Stop leave the focus on the toggle, whatever it reads meanwhile', async () => {
    const { page } = await apps.open({ delays: { StartInstance: SLOW, StopInstance: SLOW } });
    const toggleLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '');
    await page.focus('#btn-toggle-redis-1');
    await page.keyboard.press('Enter');
    await waitForToast(page, 'cache started');
    await poll(() => focusedId(page)).toBe('btn-toggle-redis-1');
    expect(await toggleLabel()).toBe('Stop instance');
    await page.keyboard.press('Enter');
    await waitForToast(page, 'cache stopped');
    await poll(() => focusedId(page)).toBe('btn-toggle-redis-1');
    expect(await toggleLabel()).toBe('Start instance');
  });

  it('Refresh keeps the focus through its spin: Enter refreshes again', async () => {
    const { page } = await apps.open();
    const refreshed = async () => (await fakeCalls(page, 'ListInstances')).length;
    const before = await refreshed();
    await page.focus('#btn-refresh');
    await page.keyboard.press('Enter');
    // It spins, marked busy, for at least 650 ms.
    await poll(() => refreshed()).toBe(before + 1);
    await poll(() => page.getAttribute('#btn-refresh', 'aria-disabled')).toBe(null);
    await poll(() => focusedId(page)).toBe('btn-refresh');
    await page.keyboard.press('Enter');
    await poll(() => refreshed()).toBe(before + 2);
  });

  it('a failed Start leaves the focus on the toggle: Enter tries again', async () => {
    const { page } = await apps.open({
      errors: { StartInstance: 'port 6379 is held by another program' },
      delays: { StartInstance: SLOW },
    });
    await page.focus('#btn-toggle-redis-1');
    await page.keyboard.press('Enter');
    await waitForToast(page, 'Failed to start: port 6379 is held by another program');
    await poll(() => focusedId(page)).toBe('btn-toggle-redis-1');
    await page.keyboard.press('Enter');
    await poll(async () => (await fakeCalls(page, 'StartInstance')).length).toBe(2);
  });

  it('after a delete the next row has the focus, the previous one for the last row, else the add button', async () => {
    const { page } = await apps.open({
      instances: [
        redisRow('r-1', 'stopped', 7001),
        redisRow('r-2', 'stopped', 7002),
        redisRow('r-3', 'stopped', 7003),
      ],
    });
    const steps: [deleted: string, focus: { row: string } | { id: string }][] = [
      ['r-2', { row: 'r-3' }],
      ['r-3', { row: 'r-1' }],
      ['r-1', { id: 'btn-quick-add-postgres' }],
    ];
    for (const [deleted, focus] of steps) {
      await page.focus(`#service-row-${deleted} button[aria-label="Delete instance"]`);
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="delete-confirm-modal"]').waitFor();
      await page.focus('#btn-confirm-delete-instance');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="delete-confirm-modal"]').waitFor({ state: 'detached' });
      await waitForToast(page, `${deleted} deleted`);
      if ('row' in focus) await poll(() => focusedRow(page), `after ${deleted}`).toBe(focus.row);
      else await poll(() => focusedId(page), `after ${deleted}`).toBe(focus.id);
    }
  });

  it('after deleting the only row the filter shows, the "Add Instance" button has the focus', async () => {
    const { page } = await apps.open();
    await page.focus('#filter-status-running');
    await page.keyboard.press('Enter');
    await poll(() => page.getAttribute('#filter-status-running', 'aria-pressed')).toBe('true');
    await page.focus('#service-row-pg-1 button[aria-label="Delete instance"]');
    await page.keyboard.press('Enter');
    await page.locator('#btn-confirm-delete-instance').waitFor();
    await page.focus('#btn-confirm-delete-instance');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="no-match"]').waitFor();
    await poll(() => focusedId(page)).toBe('btn-add-service-toolbar');
  });

  interface Leaving {
    how: string;
    filter: string;
    focus: string;
    act: (page: Page) => Promise<void>;
  }
  const LEAVING: Leaving[] = [
    {
      how: 'a Stop from its toggle',
      filter: 'running',
      focus: '#btn-toggle-pg-1',
      act: (page) => page.keyboard.press('Enter'),
    },
    {
      how: 'a status change from the backend',
      filter: 'stopped',
      focus: '#btn-logs-redis-1',
      act: (page) => fakeEmit(page, 'instance:status', 'redis-1', 'running'),
    },
  ];

  it.each(LEAVING)(
    'a row that leaves the filter by $how gives the focus to the active filter button',
    async ({ filter, focus, act }) => {
      const { page } = await apps.open();
      await page.focus(`#filter-status-${filter}`);
      await page.keyboard.press('Enter');
      await poll(() => page.getAttribute(`#filter-status-${filter}`, 'aria-pressed')).toBe('true');
      await page.focus(focus);
      await act(page);
      await page.locator(focus).waitFor({ state: 'detached' });
      await poll(() => focusedId(page)).toBe(`filter-status-${filter}`);
    },
  );
});

describe('focus after a failed dialog action', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  interface DialogFailure {
    what: string;
    script: FakeScript;
    /** Opens the dialog and fills it in; the dialog's submit button then takes the Enter. */
    prepare: (page: Page) => Promise<void>;
    dialog: string;
    submit: string;
    banner: string;
    /** The call the failed action made, made again by the next Enter. */
    call: string;
  }
  const VERSIONS = { postgresql: ['17.0'], redis: ['7.2.5'], mysql: ['8.4.2'], mariadb: ['11.4.2'] };
  const refused = 'create: the data folder cannot be made';
  const DIALOG_FAILURES: DialogFailure[] = [
    {
      what: 'a create the backend refuses',
      script: { versions: VERSIONS, errors: { CreateInstance: refused }, delays: { CreateInstance: SLOW } },
      prepare: async (page) => {
        await page.focus('#btn-add-service-toolbar');
        for (const key of ['Enter', 'End', 'Enter']) await page.keyboard.press(key);
        await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 17.0');
        await poll(() => page.isEnabled('#btn-confirm-create-service')).toBe(true);
      },
      dialog: 'new-service-modal',
      submit: 'btn-confirm-create-service',
      banner: refused,
      call: 'CreateInstance',
    },
    {
      what: 'a save the backend refuses',
      script: { errors: { UpdateInstance: 'update: database is locked' }, delays: { UpdateInstance: SLOW } },
      prepare: async (page) => {
        await page.focus('#btn-edit-redis-1');
        await page.keyboard.press('Enter');
        await page.locator('#edit-service-name').waitFor();
      },
      dialog: 'edit-service-modal',
      submit: 'btn-save-service',
      banner: 'update: database is locked',
      call: 'UpdateInstance',
    },
    {
      what: 'a save whose new port is taken',
      script: { busyPorts: [6380], checkPortDelays: { 6380: SLOW } },
      prepare: async (page) => {
        await page.focus('#btn-edit-redis-1');
        await page.keyboard.press('Enter');
        await page.fill('#edit-service-port', '6380');
      },
      dialog: 'edit-service-modal',
      submit: 'btn-save-service',
      banner: 'Port 6380 is currently unavailable or already assigned.',
      call: 'CheckPortForInstance',
    },
  ];

  it.each(DIALOG_FAILURES)(
    'after $what the focus is back on the button used: Enter tries again',
    async ({ script, prepare, dialog, submit, banner, call }) => {
      const { page } = await apps.open(script);
      await prepare(page);
      await page.focus(`#${submit}`);
      await page.keyboard.press('Enter');
      await poll(() => page.textContent(`[data-testid="${dialog}"] [data-testid="dialog-error"]`)).toBe(banner);
      await poll(() => focusedId(page)).toBe(submit);
      await page.keyboard.press('Enter');
      await poll(async () => (await fakeCalls(page, call)).length).toBe(2);
      expect(await page.locator(`[data-testid="${dialog}"]`).count()).toBe(1);
    },
  );
});
