// Where the keyboard focus goes once something on the main window is over.
// The control that starts an action is often disabled, redrawn or removed
// while it runs (the toggle shows "Starting", the add button "Adding…", a
// deleted row goes), and the web view then drops focus onto the page: the
// next Tab would start again from the top of the window.
import { useEffect, useRef, useState } from 'react';
import type { Instance } from '../lib/types';
import { focusLost } from './focusLost';
import { scrollRowIntoView } from './InstanceList';
import { matchesFilter, type StatusFilter } from './StatusFilterGroup';

export type FocusLanding =
  /** A row of the list; when the filter hides it, the first control of `otherwise` there is. */
  | { row: string; otherwise: string[] }
  /** The first of these controls (element ids) that is there and enabled. */
  | { control: string[] };

/** How long a landing waits for its row to arrive or its control to be enabled again. */
const WAIT_MS = 10_000;

/**
 * Gives focus a place after each action: `land` names it once the action is
 * over, and it is focused as soon as it can be, unless the user has put
 * focus somewhere themselves meanwhile. Also, when the filter hides the row
 * that had focus, focus goes to the active filter button.
 */
export function useFocusLanding(
  instances: Instance[],
  filter: StatusFilter,
): (to: FocusLanding) => void {
  const landing = useRef<{ to: FocusLanding; until: number } | null>(null);
  // The row that had focus last. Focus dropped onto the page sends no
  // event, so this still names the row it was taken from.
  const lastRow = useRef<string | null>(null);
  const [, wake] = useState(0);

  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const row = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-list-id]') : null;
      lastRow.current = row?.dataset.listId ?? null;
    };
    document.addEventListener('focusin', onFocusIn);
    return () => document.removeEventListener('focusin', onFocusIn);
  }, []);

  useEffect(() => {
    if (!landing.current && !lastRow.current) return;
    // A dialog or a menu holds the keyboard; what it gives back on closing is looked at then.
    if (document.querySelector('[role="dialog"], [role="menu"]')) return;
    if (!focusLost()) {
      landing.current = null;
      return;
    }
    const exists = (id: string) => instances.some((i) => i.id === id);
    const shown = (id: string) => instances.some((i) => i.id === id && matchesFilter(filter, i.status));

    const row = lastRow.current;
    if (row && exists(row) && !shown(row)) {
      lastRow.current = null;
      landing.current = null;
      focusControl([`filter-status-${filter}`]);
      return;
    }

    const pending = landing.current;
    if (!pending) return;
    if (performance.now() > pending.until) {
      landing.current = null;
      return;
    }
    if ('row' in pending.to) {
      // A new row arrives with a reload that may still be on its way.
      if (!exists(pending.to.row)) return;
      if (shown(pending.to.row)) {
        landing.current = null;
        scrollRowIntoView(pending.to.row);
      } else if (focusControl(pending.to.otherwise)) {
        landing.current = null;
      }
      return;
    }
    if (focusControl(pending.to.control)) landing.current = null;
  });

  return (to) => {
    landing.current = { to, until: performance.now() + WAIT_MS };
    wake((n) => n + 1);
  };
}

function focusControl(ids: string[]): boolean {
  for (const id of ids) {
    const el = document.getElementById(id);
    if (!el || (el instanceof HTMLButtonElement && el.disabled)) continue;
    // Where the control was; a view the user has scrolled since stays put.
    el.focus({ preventScroll: true });
    return true;
  }
  return false;
}
