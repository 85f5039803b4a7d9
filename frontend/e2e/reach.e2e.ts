// What the keyboard user sees and reaches: tooltips on top of what holds
// them, no Tab off the page while an action runs, a visible focus in the
// menus, the snippet tabs, names and a page out of reach behind a dialog,
// toasts that wait for the user on them, and the focus landing on a row the
// list has not drawn yet.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { type FakeControl } from './fakeBridge';
import { poll, SLOW_MACHINE_TIMEOUT, useFakeApps } from './fakeApp';
import { redisRow, rowInView } from './harness';
import { decodePng, pixelsChangedBy } from './pixels';

const apps = useFakeApps();

/** The focused element: its id, or its accessible label, or its text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    return el.id ? `#${el.id}` : (el.getAttribute('aria-label') ?? el.textContent ?? '');
  });

const focusedRow = (page: Page) =>
  page.evaluate(
    () => document.activeElement?.closest('[id^="service-row-"]')?.id.replace('service-row-', '') ?? '',
  );

const heldCount = (page: Page, method: string) =>
  page.evaluate(
    (m) => (window as unknown as { __fake: FakeControl }).__fake.held.filter((h) => h.method === m).length,
    method,
  );

const release = (page: Page, method: string) =>
  page.evaluate((m) => (window as unknown as { __fake: FakeControl }).__fake.release(m, 'oldest'), method);

/** Presses Tab until the focused element has this accessible label; false when none does. */
async function tabToLabel(page: Page, label: string): Promise<boolean> {
  for (let n = 0; n < 25; n++) {
    await page.keyboard.press('Tab');
    if ((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === label) return true;
  }
  return false;
}

/**
 * The tooltip as the eye sees it: its text when it is shown and nothing is
 * drawn over its middle (hit testing, with the tooltip counted as a target
 * for that one look), else null.
 */
const seenTooltip = (page: Page) =>
  page.evaluate(() => {
    const tip = document.querySelector<HTMLElement>('[role="tooltip"]');
    if (!tip || getComputedStyle(tip).visibility !== 'visible') return null;
    const box = tip.getBoundingClientRect();
    const before = tip.style.pointerEvents;
    tip.style.pointerEvents = 'auto';
    try {
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit !== null && tip.contains(hit) ? tip.textContent : `covered by ${hit?.outerHTML.slice(0, 80)}`;
    } finally {
      tip.style.pointerEvents = before;
    }
  });

interface Holder {
  where: string;
  /** Opens what holds the buttons, from the keyboard. */
  open: (page: Page) => Promise<void>;
  /** What stays open after the first Escape and goes with the second (a dialog), if anything. */
  dialog?: string;
  /** Where the focus goes back once the dialog has closed. */
  opener?: string;
  buttons: { name: string; tip: string }[];
}

const openFrom = (control: string, testId: string) => async (page: Page) => {
  await page.focus(control);
  await page.keyboard.press('Enter');
  await page.locator(`[data-testid="${testId}"]`).waitFor();
};

const HOLDERS: Holder[] = [
  {
    where: 'the New Database dialog',
    open: async (page) => {
      await page.focus('#btn-add-service-toolbar');
      for (const key of ['Enter', 'End', 'Enter']) await page.keyboard.press(key);
      await page.locator('[data-testid="new-service-modal"]').waitFor();
    },
    dialog: 'new-service-modal',
    opener: '#btn-add-service-toolbar',
    buttons: [{ name: 'Close dialog', tip: 'Close dialog' }],
  },
  {
    where: 'the connection dialog',
    open: openFrom('#btn-connect-pg-1', 'connection-modal'),
    dialog: 'connection-modal',
    opener: '#btn-connect-pg-1',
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
    open: openFrom('#btn-logs-pg-1', 'logs-modal'),
    dialog: 'logs-modal',
    opener: '#btn-logs-pg-1',
    buttons: [
      { name: 'Refresh logs', tip: 'Refresh logs' },
      { name: 'Copy logs', tip: 'Copy logs' },
      { name: 'Close logs dialog', tip: 'Close logs dialog' },
    ],
  },
  {
    where: 'the Settings dialog',
    open: openFrom('#btn-edit-pg-1', 'edit-service-modal'),
    dialog: 'edit-service-modal',
    opener: '#btn-edit-pg-1',
    buttons: [{ name: 'Close settings', tip: 'Close settings' }],
  },
  {
    where: 'the About dialog',
    open: openFrom('#btn-about', 'about-modal'),
    dialog: 'about-modal',
    opener: '#btn-about',
    buttons: [{ name: 'Close', tip: 'Close' }],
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

describe('a tooltip is drawn above what holds its button', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it.each(HOLDERS)(
    'in $where each tooltip is what is seen at its place; Escape takes it away, the next closes',
    async ({ open, dialog, opener, buttons }) => {
      // A frozen clock keeps a toast on screen.
      const { page } = await apps.open({}, { pausedClock: true });
      await open(page);
      for (const { name, tip } of buttons) {
        expect(await tabToLabel(page, name), `Tab to "${name}"`).toBe(true);
        await poll(() => seenTooltip(page), `the tooltip of "${name}" as seen`).toBe(tip);
      }
      // The first Escape takes away the tooltip the user sees, and nothing else.
      await page.keyboard.press('Escape');
      await poll(() => seenTooltip(page)).toBe(null);
      if (dialog) {
        expect(await page.locator(`[data-testid="${dialog}"]`).count()).toBe(1);
        await page.keyboard.press('Escape');
        await page.locator(`[data-testid="${dialog}"]`).waitFor({ state: 'detached' });
        expect(await focused(page)).toBe(opener);
      } else {
        expect(await page.locator('[data-toast-type]').count()).toBe(1);
      }
    },
  );
});

describe('Tab stays on the page while an action runs', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('during a quick add from the empty state, Tab from the last card goes on to "Custom instance…", which does nothing meanwhile', async () => {
    const { page } = await apps.open(
      { instances: [], defer: ['CreateInstance'] },
      { loaded: '#btn-quick-add-redis' },
    );
    await page.focus('#btn-quick-add-redis');
    await page.keyboard.press('Enter');
    await poll(() => heldCount(page, 'CreateInstance')).toBe(1);
    expect(await page.getAttribute('#btn-quick-add-redis', 'aria-disabled')).toBe('true');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('#btn-empty-configure-custom');
    expect(await page.getAttribute('#btn-empty-configure-custom', 'aria-disabled')).toBe('true');
    await page.keyboard.press('Enter');
    expect(await page.locator('[data-testid="new-service-modal"]').count()).toBe(0);
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('#btn-quick-add-redis');
    expect(await release(page, 'CreateInstance')).toBe(true);
    await poll(() => focusedRow(page)).toBe('fake-1');
  });

  it('while a delete runs, Tab goes from Delete to Cancel, which does nothing meanwhile', async () => {
    const { page } = await apps.open({ defer: ['DeleteInstance'] });
    await page.focus('#service-row-redis-1 button[aria-label="Delete instance"]');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="delete-confirm-modal"]').waitFor();
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('#btn-confirm-delete-instance');
    await page.keyboard.press('Enter');
    await poll(() => heldCount(page, 'DeleteInstance')).toBe(1);
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Cancel');
    await page.keyboard.press('Enter');
    expect(await page.locator('[data-testid="delete-confirm-modal"]').count()).toBe(1);
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('#btn-confirm-delete-instance');
    expect(await release(page, 'DeleteInstance')).toBe(true);
    await page.locator('[data-testid="delete-confirm-modal"]').waitFor({ state: 'detached' });
  });

  it("a context menu's start item that turns busy under the focus keeps it, and the arrows go on", async () => {
    const { page } = await apps.open();
    await page.focus('#service-row-redis-1');
    await page.keyboard.press('Shift+F10');
    await page.locator('[data-testid="service-context-menu"]').waitFor();
    expect(await focused(page)).toBe('Start Instance');
    // A start begun elsewhere (the status-bar menu's Start All).
    await page.evaluate(() => (window as unknown as { __fake: FakeControl }).__fake.emit('instance:status', 'redis-1', 'starting'));
    await poll(() => focused(page)).toBe('Starting…');
    await page.keyboard.press('ArrowDown');
    expect(await focused(page)).toBe('Connection Info');
  });
});

/** Shots of a menu item before and after the focus moves onto it with the arrow key. */
async function focusChange(page: Page, item: string) {
  const locator = page.locator(item);
  const shot = async () => decodePng(await locator.screenshot({ animations: 'disabled', caret: 'hide' }));
  const box = (await locator.boundingBox())!;
  const before = await shot();
  await page.keyboard.press('ArrowDown');
  await poll(() => locator.evaluate((el) => el === document.activeElement)).toBe(true);
  const after = await shot();
  return { box, changed: pixelsChangedBy(before, after, 3) };
}

describe('the focused item of a menu is seen', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  const THEMES = ['dark', 'light'] as const;

  it.each(THEMES)(
    'in the %s theme, the focus on an item of the "Add Instance" menu and of a row\'s context menu changes a line all round it by at least 3:1',
    async (theme) => {
      const { page } = await apps.open({}, { colorScheme: theme });
      // Out of the way of every item.
      await page.mouse.move(1, 1);
      await page.focus('#btn-add-service-toolbar');
      await page.keyboard.press('Enter');
      await page.locator('[data-testid="add-service-menu"]').waitFor();
      expect(await focused(page)).toBe('#btn-quick-add-menu-postgresql');
      const add = await focusChange(page, '#btn-quick-add-menu-redis');
      // At least a line one pixel wide all round the item changes by 3:1 or more.
      expect(add.changed).toBeGreaterThanOrEqual(2 * Math.round(add.box.width + add.box.height));
      await page.keyboard.press('Escape');

      await page.focus('#service-row-pg-1');
      await page.keyboard.press('Shift+F10');
      await page.locator('[data-testid="service-context-menu"]').waitFor();
      expect(await focused(page)).toBe('Stop Instance');
      const row = await focusChange(page, '[data-testid="service-context-menu"] [role="menuitem"]:nth-of-type(2)');
      expect(await focused(page)).toBe('Connection Info');
      expect(row.changed).toBeGreaterThanOrEqual(2 * Math.round(row.box.width + row.box.height));
    },
  );
});

/** Presses Tab until a snippet tab has the focus; false when none gets it. */
async function tabToTabs(page: Page): Promise<boolean> {
  for (let n = 0; n < 25; n++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.getAttribute('role') === 'tab')) return true;
  }
  return false;
}

const chosenTab = (page: Page) =>
  page.evaluate(() => {
    const active = document.activeElement;
    const selected = [...document.querySelectorAll('[role="tab"][aria-selected="true"]')];
    return `${active?.getAttribute('role') === 'tab' ? active.textContent : 'not a tab'} / ${selected.map((t) => t.textContent).join(',')}`;
  });

describe('the snippet tabs', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('are one Tab stop in a named list; the arrows and Home/End move between them and choose', async () => {
    const { page } = await apps.open();
    await openFrom('#btn-connect-pg-1', 'connection-modal')(page);
    expect(await tabToTabs(page)).toBe(true);
    expect(await chosenTab(page)).toBe('cli / cli');
    const snippet = page.locator('[data-testid="connection-snippet"]');
    const STEPS: [string, string, RegExp][] = [
      ['ArrowRight', 'env', /DATABASE_URL=/],
      ['End', 'go', /pgx/],
      ['ArrowRight', 'cli', /^psql /],
      ['ArrowLeft', 'go', /pgx/],
      ['Home', 'cli', /^psql /],
      ['ArrowLeft', 'go', /pgx/],
      ['ArrowLeft', 'python', /psycopg2/],
    ];
    for (const [key, tab, text] of STEPS) {
      await page.keyboard.press(key);
      expect(await chosenTab(page), key).toBe(`${tab} / ${tab}`);
      expect(await snippet.textContent()).toMatch(text);
    }
    // One stop: Tab leaves the tabs for the copy button, Shift+Tab comes back to the chosen one.
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Copy snippet');
    await page.keyboard.press('Shift+Tab');
    expect(await chosenTab(page)).toBe('python / python');
    expect(await page.getByRole('tabpanel').textContent()).toMatch(/psycopg2/);
    expect(await page.getByRole('tablist', { name: 'Code & Client Snippets' }).count()).toBe(1);
  });
});

/** Whether chromium's accessibility tree has a control of this role and name that is not ignored. */
async function inAccessibilityTree(page: Page, role: string, name: string): Promise<boolean> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = (await cdp.send('Accessibility.getFullAXTree')) as {
      nodes: { ignored: boolean; role?: { value: string }; name?: { value: string } }[];
    };
    return nodes.some((n) => !n.ignored && n.role?.value === role && n.name?.value === name);
  } finally {
    await cdp.detach();
  }
}

describe('names, and the page behind a dialog', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('the filter group, the list, the snippet tabs and the URI copy button say what they are', async () => {
    const { page } = await apps.open();
    expect(await page.getByRole('group', { name: 'Show instances by status' }).count()).toBe(1);
    expect(await page.getByRole('list', { name: 'Instances' }).count()).toBe(1);
    await openFrom('#btn-connect-pg-1', 'connection-modal')(page);
    expect(await page.getByRole('tablist', { name: 'Code & Client Snippets' }).count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Copy Connection URI', exact: true }).count()).toBe(1);
  });

  it('while a dialog is open the page behind it is inert and out of the accessibility tree; closing gives it back', async () => {
    const { page } = await apps.open();
    expect(await inAccessibilityTree(page, 'button', 'Refresh')).toBe(true);
    await openFrom('#btn-connect-pg-1', 'connection-modal')(page);
    expect(await inAccessibilityTree(page, 'button', 'Refresh')).toBe(false);
    expect(await inAccessibilityTree(page, 'button', 'Close modal')).toBe(true);
    expect(await page.getAttribute('#page-root', 'inert')).toBe('');
    // A control behind cannot take the focus, even for a moment.
    const reached = await page.evaluate(() => {
      let behind = 0;
      const count = (e: FocusEvent) => {
        if (!(e.target as Element).closest('[role="dialog"]')) behind++;
      };
      document.addEventListener('focusin', count, true);
      document.getElementById('btn-refresh')!.focus();
      document.removeEventListener('focusin', count, true);
      return behind;
    });
    expect(reached).toBe(0);
    expect(await focused(page)).toBe('Close modal');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="connection-modal"]').waitFor({ state: 'detached' });
    expect(await page.getAttribute('#page-root', 'inert')).toBe(null);
    expect(await focused(page)).toBe('#btn-connect-pg-1');
    expect(await inAccessibilityTree(page, 'button', 'Refresh')).toBe(true);
  });
});

const toastCount = (page: Page) => page.locator('[data-toast-type]').count();

describe('a toast the user is on', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('stays while its Close has the focus, then leaves 2.8 s after the focus has gone, which it gives back', async () => {
    const { page } = await apps.open({}, { pausedClock: true });
    await page.focus('#btn-terminal-redis-1');
    await page.keyboard.press('Enter');
    await page.locator('[data-toast-type]').waitFor();
    expect(await tabToLabel(page, 'Close')).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.closest('[data-toast-type]') !== null)).toBe(true);
    await page.clock.runFor(10_000);
    expect(await toastCount(page)).toBe(1);
    await page.keyboard.press('Shift+Tab');
    expect(await focused(page)).toBe('Delete instance');
    await page.clock.runFor(2700);
    expect(await toastCount(page)).toBe(1);
    await page.clock.runFor(200);
    await poll(() => toastCount(page)).toBe(0);
    expect(await focusedRow(page)).toBe('redis-1');
  });

  it('stays while the pointer is over it, then leaves 2.8 s after the pointer has gone', async () => {
    const { page } = await apps.open({}, { pausedClock: true });
    await page.focus('#btn-terminal-redis-1');
    await page.keyboard.press('Enter');
    const toast = page.locator('[data-toast-type]');
    await toast.waitFor();
    await toast.hover();
    await page.clock.runFor(10_000);
    expect(await toastCount(page)).toBe(1);
    await page.mouse.move(5, 5);
    await page.clock.runFor(2700);
    expect(await toastCount(page)).toBe(1);
    await page.clock.runFor(200);
    await poll(() => toastCount(page)).toBe(0);
    expect(await focused(page)).toBe('#btn-terminal-redis-1');
  });
});

describe('the focus landing on a row the list has not drawn', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('a quick add from the empty state whose row arrives far down a long list: the focus is on a row all along, then on the new one', async () => {
    const { page } = await apps.open(
      { instances: [], defer: ['CreateInstance'] },
      { loaded: '#btn-quick-add-redis' },
    );
    await page.focus('#btn-quick-add-redis');
    await page.keyboard.press('Enter');
    await poll(() => heldCount(page, 'CreateInstance')).toBe(1);
    // Every moment the focus is taken away with nowhere to go, or arrives from nowhere.
    await page.evaluate(() => {
      const lost: string[] = [];
      (window as unknown as { __lost: string[] }).__lost = lost;
      const name = (el: EventTarget | null) => (el instanceof Element ? el.id || el.tagName : String(el));
      window.addEventListener('focusout', (e) => e.relatedTarget === null && lost.push(`out of ${name(e.target)}`), true);
      window.addEventListener('focusin', (e) => e.relatedTarget === null && lost.push(`into ${name(e.target)}`), true);
    });
    // Others were created meanwhile (another window, the status-bar menu):
    // the list comes back 31 rows long, the new row the 16th, far out of view.
    await page.evaluate(
      (rows) => {
        const fake = (window as unknown as { __fake: FakeControl }).__fake;
        fake.instances.push(...rows);
        fake.release('CreateInstance', 'oldest');
        const at = fake.instances.findIndex((i) => i.id === 'fake-1');
        const [created] = fake.instances.splice(at, 1);
        fake.instances.splice(15, 0, created);
      },
      Array.from({ length: 30 }, (_, n) => redisRow(`r-${String(n + 1).padStart(2, '0')}`, 'stopped', 7001 + n)),
    );
    await poll(() => focusedRow(page)).toBe('fake-1');
    await poll(() => rowInView(page, 'fake-1')).toBe(true);
    expect(await page.locator('[id^="service-row-"]').count()).toBeLessThan(31);
    expect(await page.evaluate(() => (window as unknown as { __lost: string[] }).__lost)).toEqual([]);
  });
});
