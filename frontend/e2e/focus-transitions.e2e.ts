// Where the keyboard focus is while an action is under way, not only once it
// is over: the scripted bridge keeps the backend's work waiting, the page records
// every moment the focus rests on the page itself, and the test walks the
// window with the keyboard meanwhile. Also the toasts' Close and the
// tooltips of the icon-only buttons.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeCalls, type FakeControl, type FakeScript } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps, type FakeOpenOptions } from './fakeApp';
import { redisRow, waitForToast } from './harness';

const apps = useFakeApps();

interface FocusRecord {
  /** Each moment the focus was found on the page itself (or on a control that can no longer hold it). */
  lost: string[];
  /** Animation frames seen since the recording began. */
  frames: number;
}

/**
 * Records, from now on, every frame, every change of the page and every
 * focusout after which the focus rests nowhere. A frozen clock stops the
 * frames; the other two go on.
 */
async function recordFocus(page: Page) {
  await page.evaluate(() => {
    const record: FocusRecord = { lost: [], frames: 0 };
    (window as unknown as { __focus: FocusRecord }).__focus = record;
    const name = (el: Element | null) =>
      !el ? 'nothing' : el.id ? `#${el.id}` : `${el.tagName.toLowerCase()} "${el.getAttribute('aria-label') ?? el.textContent ?? ''}"`;
    const lost = () => {
      const active = document.activeElement;
      return (
        active === null ||
        active === document.body ||
        !active.isConnected ||
        (active instanceof HTMLButtonElement && active.disabled)
      );
    };
    // Between a focusout and the focusin of a move from one control to the
    // next the page itself has the focus for a moment: that is no rest.
    let moving = false;
    const check = (when: string) => {
      if (!moving && lost()) record.lost.push(`${when}: ${name(document.activeElement)}`);
    };
    const frame = () => {
      record.frames++;
      check('frame');
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver(() => check('change')).observe(document, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    // Focus taken away with nowhere to go: removed, or hidden, while focused.
    // On the window and capturing, to be heard before the page's own listeners.
    window.addEventListener(
      'focusout',
      (e) => {
        moving = e.relatedTarget !== null;
        if (!moving) record.lost.push(`focusout from ${name(e.target as Element)}`);
      },
      true,
    );
    window.addEventListener('focusin', () => (moving = false), true);
  });
  return {
    read: () => page.evaluate(() => (window as unknown as { __focus: FocusRecord }).__focus),
  };
}

/** The focused element: its id, or its accessible label, or its text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id ? `#${el.id}` : (el.getAttribute('aria-label') ?? el.textContent ?? '');
  });

const focusedText = (page: Page) => page.evaluate(() => document.activeElement?.textContent ?? '');

/** The id of the row holding the focus, or "" when the focus is outside every row. */
const focusedRow = (page: Page) =>
  page.evaluate(
    () => document.activeElement?.closest('[id^="service-row-"]')?.id.replace('service-row-', '') ?? '',
  );

const release = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fake: FakeControl }).__fake.release(m, 'oldest'), method);

const heldCount = (page: Page, method: string) =>
  page.evaluate(
    (m) => (window as unknown as { __fake: FakeControl }).__fake.held.filter((h) => h.method === m).length,
    method,
  );

const VERSIONS = { postgresql: ['17.0'], redis: ['7.2.5'], mysql: ['8.4.2'], mariadb: ['11.4.2'] };
const THREE_ROWS = [redisRow('r-1', 'stopped', 7001), redisRow('r-2', 'stopped', 7002), redisRow('r-3', 'stopped', 7003)];

interface Transition {
  what: string;
  script: FakeScript;
  options?: FakeOpenOptions;
  /** Brings the keyboard to the control that starts the action (setting up only). */
  prepare: (page: Page) => Promise<void>;
  /** The keys that start it. */
  keys: string[];
  /** The call whose work waits for the test. */
  method: string;
  /** Where the focus is, and what it reads, while the answer is held. */
  during: { focus: string; text: string };
  /** A Tab meanwhile goes here, and Shift+Tab back. */
  next?: string;
  /** Where the focus ends. */
  end: { row: string } | { focus: string };
}

const openDeleteDialog = (row: string) => async (page: Page) => {
  await page.focus(`#service-row-${row} button[aria-label="Delete instance"]`);
  await page.keyboard.press('Enter');
  await page.locator('[data-testid="delete-confirm-modal"]').waitFor();
  // The dialog opens on Cancel; Tab goes on to Delete.
  await page.keyboard.press('Tab');
  expect(await focused(page)).toBe('#btn-confirm-delete-instance');
};

const TRANSITIONS: Transition[] = [
  {
    what: 'a Start from the row',
    script: {},
    prepare: (page) => page.focus('#btn-toggle-redis-1'),
    keys: ['Enter'],
    method: 'StartInstance',
    during: { focus: '#btn-toggle-redis-1', text: 'Starting' },
    next: '#btn-connect-redis-1',
    end: { focus: '#btn-toggle-redis-1' },
  },
  {
    what: 'a Stop from the row',
    script: {},
    prepare: (page) => page.focus('#btn-toggle-pg-1'),
    keys: ['Enter'],
    method: 'StopInstance',
    during: { focus: '#btn-toggle-pg-1', text: 'Stopping' },
    next: '#btn-connect-pg-1',
    end: { focus: '#btn-toggle-pg-1' },
  },
  {
    what: 'a delete confirmed in its dialog',
    script: { instances: THREE_ROWS },
    prepare: openDeleteDialog('r-2'),
    keys: ['Enter'],
    method: 'DeleteInstance',
    during: { focus: '#btn-confirm-delete-instance', text: 'Deleting…' },
    end: { row: 'r-3' },
  },
  {
    what: 'the delete of the last row',
    script: { instances: [redisRow('r-1', 'stopped', 7001)] },
    prepare: openDeleteDialog('r-1'),
    keys: ['Enter'],
    method: 'DeleteInstance',
    during: { focus: '#btn-confirm-delete-instance', text: 'Deleting…' },
    end: { focus: '#btn-quick-add-postgres' },
  },
  {
    what: 'a quick add from the "Add Instance" menu',
    script: {},
    prepare: (page) => page.focus('#btn-add-service-toolbar'),
    // Opens the menu on PostgreSQL; Redis is the next.
    keys: ['Enter', 'ArrowDown', 'Enter'],
    method: 'CreateInstance',
    during: { focus: '#btn-add-service-toolbar', text: 'Adding Redis…' },
    end: { row: 'fake-1' },
  },
  {
    what: 'a quick add from the empty state',
    script: { instances: [] },
    options: { loaded: '#btn-quick-add-redis' },
    prepare: (page) => page.focus('#btn-quick-add-redis'),
    keys: ['Enter'],
    method: 'CreateInstance',
    during: { focus: '#btn-quick-add-redis', text: 'Adding…' },
    end: { row: 'fake-1' },
  },
  {
    what: 'a create from the New Database dialog',
    script: { versions: VERSIONS },
    prepare: async (page) => {
      await page.focus('#btn-add-service-toolbar');
      // The menu's last item is "Custom instance…".
      for (const key of ['Enter', 'End', 'Enter']) await page.keyboard.press(key);
      await poll(() => page.inputValue('#new-service-name')).toBe('Postgres 17.0');
      await poll(() => page.isEnabled('#btn-confirm-create-service')).toBe(true);
      await page.focus('#btn-confirm-create-service');
    },
    keys: ['Enter'],
    method: 'CreateInstance',
    during: { focus: '#btn-confirm-create-service', text: 'Creating...' },
    end: { row: 'fake-1' },
  },
];

describe('the focus through a transition', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it.each(TRANSITIONS)(
    'during $what the focus stays on a live control, and the keys act there',
    async ({ script, options, prepare, keys, method, during, next, end }) => {
      const { page } = await apps.open({ ...script, defer: [method] }, options);
      await prepare(page);
      const recording = await recordFocus(page);
      for (const key of keys) await page.keyboard.press(key);
      await poll(() => heldCount(page, method), 'the answer is held').toBe(1);

      // Several frames into the wait, the control still has the focus and shows the work.
      const startFrames = (await recording.read()).frames;
      await poll(async () => (await recording.read()).frames - startFrames >= 5).toBe(true);
      expect(await focused(page)).toBe(during.focus);
      expect(await focusedText(page)).toContain(during.text);
      // Pressed again meanwhile, it does nothing more.
      await page.keyboard.press('Enter');
      expect(await heldCount(page, method)).toBe(1);
      expect((await fakeCalls(page, method)).length).toBe(1);
      if (next) {
        await page.keyboard.press('Tab');
        expect(await focused(page)).toBe(next);
        await page.keyboard.press('Shift+Tab');
        expect(await focused(page)).toBe(during.focus);
      }

      expect(await release(page, method)).toBe(true);
      if ('row' in end) await poll(() => focusedRow(page)).toBe(end.row);
      else await poll(() => focused(page)).toBe(end.focus);
      // Settled: no dialog left, nothing working any more.
      await poll(() => page.locator('[role="dialog"], [aria-busy="true"]').count()).toBe(0);
      await poll(() => page.locator('#btn-toggle-redis-1, #btn-toggle-pg-1').filter({ hasText: /ing$/ }).count()).toBe(0);
      expect((await recording.read()).lost).toEqual([]);
    },
  );

  it('a Stop that takes the row out of the filter hands the focus to the filter button at once', async () => {
    const { page } = await apps.open({ defer: ['StopInstance'] });
    await page.focus('#filter-status-running');
    await page.keyboard.press('Enter');
    await poll(() => page.getAttribute('#filter-status-running', 'aria-pressed')).toBe('true');
    await page.focus('#btn-toggle-pg-1');
    const recording = await recordFocus(page);
    await page.keyboard.press('Enter');
    await page.locator('#btn-toggle-pg-1').waitFor({ state: 'detached' });
    await poll(() => focused(page)).toBe('#filter-status-running');
    expect(await release(page, 'StopInstance')).toBe(true);
    await waitForToast(page, 'pg-main stopped');
    expect(await focused(page)).toBe('#filter-status-running');
    expect((await recording.read()).lost).toEqual([]);
  });
});

/** Presses Tab until the focus is inside a toast; false when it never gets there. */
async function tabIntoToast(page: Page): Promise<boolean> {
  for (let n = 0; n < 12; n++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.closest('[data-toast-type]') !== null)) return true;
  }
  return false;
}

describe("a toast's Close", { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const ENDINGS: { how: string; end: (page: Page) => Promise<void> }[] = [
    { how: 'its Close', end: (page) => page.keyboard.press('Enter') },
    // A toast whose Close has the focus outlives its time; its Close still ends it.
    {
      how: 'its Close, long after its time',
      end: async (page) => {
        await page.clock.runFor(10_000);
        expect(await page.locator('[data-toast-type]').count()).toBe(1);
        await page.keyboard.press('Enter');
      },
    },
  ];

  it.each(ENDINGS)(
    'when the toast goes by $how, the focus is back where it was before the toast, and Tab goes on from there',
    async ({ end }) => {
      // The clock stands still, so the toast stays until the test lets it go.
      const { page } = await apps.open({}, { pausedClock: true });
      await page.focus('#btn-terminal-redis-1');
      await page.keyboard.press('Enter');
      await page.locator('[data-toast-type]').waitFor();
      // The last control of the last row, then the toast.
      expect(await tabIntoToast(page)).toBe(true);
      expect(await focused(page)).toBe('Close');
      await page.keyboard.press('Shift+Tab');
      const before = await focused(page);
      expect(before).toBe('Delete instance');
      expect(await focusedRow(page)).toBe('redis-1');
      await page.keyboard.press('Tab');
      expect(await focused(page)).toBe('Close');

      const recording = await recordFocus(page);
      await end(page);
      await page.locator('[data-toast-type]').waitFor({ state: 'detached' });
      expect(await focused(page)).toBe(before);
      expect(await focusedRow(page)).toBe('redis-1');
      expect((await recording.read()).lost).toEqual([]);
      // Shift+Tab goes on from the row, not from the end of the page.
      await page.keyboard.press('Shift+Tab');
      expect(await focused(page)).toBe('#btn-edit-redis-1');
    },
  );
});

/** The tooltip on screen, or null. */
const tooltip = (page: Page) =>
  page.evaluate(() => {
    const tip = document.querySelector<HTMLElement>('[role="tooltip"]');
    return tip && getComputedStyle(tip).visibility === 'visible' ? tip.textContent : null;
  });

/**
 * Presses Tab until the focused element has this accessible label; false when
 * none does. At least once: the focus a dialog gives on opening shows no tip.
 */
async function tabToLabel(page: Page, label: string): Promise<boolean> {
  for (let n = 0; n < 25; n++) {
    await page.keyboard.press('Tab');
    if ((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === label) return true;
  }
  return false;
}

interface TipCase {
  where: string;
  /** Opens what holds the buttons, by keyboard. */
  open: (page: Page) => Promise<void>;
  /** Each button: its accessible name and its tooltip. */
  buttons: { name: string; tip: string }[];
}

const TIP_CASES: TipCase[] = [
  {
    where: 'the New Database dialog',
    open: async (page) => {
      await page.focus('#btn-add-service-toolbar');
      for (const key of ['Enter', 'End', 'Enter']) await page.keyboard.press(key);
      await page.locator('[data-testid="new-service-modal"]').waitFor();
    },
    buttons: [{ name: 'Close dialog', tip: 'Close dialog' }],
  },
  {
    where: 'the connection dialog',
    open: async (page) => {
      await page.focus('#btn-connect-pg-1');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="connection-modal"]').waitFor();
    },
    buttons: [
      { name: 'Close modal', tip: 'Close modal' },
      { name: 'Copy Host', tip: 'Copy' },
      { name: 'Copy Port', tip: 'Copy' },
      { name: 'Copy User', tip: 'Copy' },
      { name: 'Copy Database', tip: 'Copy' },
      { name: 'Copy snippet', tip: 'Copy snippet' },
    ],
  },
  {
    where: 'the logs dialog',
    open: async (page) => {
      await page.focus('#btn-logs-pg-1');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="logs-modal"]').waitFor();
    },
    buttons: [
      { name: 'Refresh logs', tip: 'Refresh logs' },
      { name: 'Copy logs', tip: 'Copy logs' },
      { name: 'Close logs dialog', tip: 'Close logs dialog' },
    ],
  },
  {
    where: 'a toast',
    open: async (page) => {
      await page.focus('#btn-terminal-redis-1');
      await page.keyboard.press('Enter');
      await page.locator('[data-toast-type]').waitFor();
    },
    buttons: [{ name: 'Close', tip: 'Close' }],
  },
];

describe('icon-only buttons say what they do', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it.each(TIP_CASES)('in $where each shows its tooltip on keyboard focus and on hover, and has its name', async ({ open, buttons }) => {
    // A frozen clock keeps the toast on screen.
    const { page } = await apps.open({}, { pausedClock: true });
    await open(page);
    for (const { name, tip } of buttons) {
      expect(await tabToLabel(page, name), `Tab to "${name}"`).toBe(true);
      expect(await page.getByRole('button', { name, exact: true }).count()).toBe(1);
      await poll(() => tooltip(page), `focus on "${name}"`).toBe(tip);
    }
    // Escape takes the focused button's tip away (and does nothing else);
    // then the pointer: each one after the other, the tip after its delay.
    await page.keyboard.press('Escape');
    await poll(() => tooltip(page)).toBe(null);
    for (const { name, tip } of buttons) {
      await page.getByRole('button', { name, exact: true }).hover();
      await page.clock.runFor(600);
      await poll(() => tooltip(page), `hover on "${name}"`).toBe(tip);
    }
  });

  it('a dialog opened from the keyboard starts on its close button without a tooltip, so Escape closes it at once', async () => {
    const { page } = await apps.open();
    await page.focus('#btn-connect-pg-1');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="connection-modal"]').waitFor();
    expect(await focused(page)).toBe('Close modal');
    expect(await tooltip(page)).toBe(null);
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="connection-modal"]').waitFor({ state: 'detached' });
    expect(await focused(page)).toBe('#btn-connect-pg-1');
  });

  it("the header's Refresh and Docs show theirs on keyboard focus", async () => {
    const { page } = await apps.open();
    await page.focus('#btn-refresh');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('#btn-refresh');
    await poll(() => tooltip(page)).toBe('Refresh Instances');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('#btn-docs');
    await poll(() => tooltip(page)).toBe('Documentation & Guides');
    // No second, native tooltip of the web view's own.
    expect(await page.locator('#btn-refresh[title], #btn-docs[title]').count()).toBe(0);
  });
});
