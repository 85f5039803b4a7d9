// Where the keyboard focus goes once something on the main window is over.
// While an action runs, the control that started it keeps the focus (it is
// marked busy rather than disabled, so the web view does not drop it onto the
// page); once the action's outcome is on screen, focus moves on from there.
// Controls that are removed while they hold the focus (a deleted row, a row
// the filter hides, the empty state giving way to the list, a dialog closing)
// hand it over before they leave, so it never rests on the page itself.
import { useCallback, useLayoutEffect, useRef, useState } from 'react';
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

/** Controls that take the focus when nothing better is there, in order. */
const LAST_RESORT = ['btn-add-service-toolbar', 'btn-quick-add-postgres', 'btn-refresh'];

interface Pending {
  to: FocusLanding;
  until: number;
  /** Ids of the controls that keep the focus while the action runs; the landing takes it from them. */
  holding: string[];
}

export interface FocusLandings {
  /**
   * Names where focus goes once an action is over. It goes there as soon as
   * it can, if the focus is then lost or still on one of the `holding`
   * controls; focus the user has put somewhere else stays there.
   */
  land: (to: FocusLanding, holding?: string[]) => void;
  /**
   * Places the focus now, for a control that is about to leave while it has
   * it: the pending landing when its place is there, else a row or control
   * nearby. True when the focus was placed.
   */
  handOff: () => boolean;
  /** A row is about to leave the list while it has the focus. */
  rowLeaving: (id: string) => void;
}

export function useFocusLanding(instances: Instance[], filter: StatusFilter): FocusLandings {
  const pending = useRef<Pending | null>(null);
  // The latest list and filter, and the rows the last committed render showed:
  // a row leaving is handed over during the commit that removes it.
  const latest = useRef({ instances, filter });
  latest.current = { instances, filter };
  const shownBefore = useRef<string[]>([]);
  const [, wake] = useState(0);

  const tryPending = useCallback((force: boolean): boolean => {
    const p = pending.current;
    if (!p) return false;
    if (performance.now() > p.until) {
      pending.current = null;
      return false;
    }
    if (!force && !focusLost() && !holds(p.holding)) {
      // The user has put the focus somewhere: it stays there.
      pending.current = null;
      return false;
    }
    const { instances: list, filter: f } = latest.current;
    const to = p.to;
    if ('row' in to) {
      const row = list.find((i) => i.id === to.row);
      // A new row arrives with a reload that may still be on its way.
      if (!row) return false;
      if (matchesFilter(f, row.status)) {
        pending.current = null;
        if (focusRow(to.row)) return true;
        // Not drawn (the list draws only what is in view): the list scrolls
        // it in and focuses it. Meanwhile the holding control keeps the
        // focus; a control that is leaving hands it on to a place nearby.
        scrollRowIntoView(to.row);
        return !force;
      }
      if (focusControl(to.otherwise)) {
        pending.current = null;
        return true;
      }
      return false;
    }
    if (focusControl(to.control)) {
      pending.current = null;
      return true;
    }
    return false;
  }, []);

  useLayoutEffect(() => {
    shownBefore.current = instances.filter((i) => matchesFilter(filter, i.status)).map((i) => i.id);
    // A dialog or a menu holds the keyboard; what it gives back on closing is looked at then.
    if (document.querySelector('[role="dialog"]:not([data-closing]), [role="menu"]')) return;
    tryPending(false);
  });

  const land = useCallback((to: FocusLanding, holding: string[] = []) => {
    pending.current = { to, until: performance.now() + WAIT_MS, holding };
    wake((n) => n + 1);
  }, []);

  const handOff = useCallback((): boolean => {
    if (tryPending(true)) return true;
    const { instances: list, filter: f } = latest.current;
    const first = list.find((i) => matchesFilter(f, i.status));
    return (first !== undefined && focusRow(first.id)) || focusControl(LAST_RESORT);
  }, [tryPending]);

  const rowLeaving = useCallback(
    (id: string) => {
      if (tryPending(true)) return;
      const { instances: list, filter: f } = latest.current;
      const row = list.find((i) => i.id === id);
      // Still there, but the filter hides it now.
      if (row && !matchesFilter(f, row.status) && focusControl([`filter-status-${f}`])) return;
      // Gone: the row that takes its place, else the one above it.
      const before = shownBefore.current;
      const at = before.indexOf(id);
      const stays = (other: string | undefined) =>
        other !== undefined && list.some((i) => i.id === other && matchesFilter(f, i.status));
      const after = before.slice(at + 1).find(stays);
      const above = before.slice(0, Math.max(at, 0)).reverse().find(stays);
      for (const other of [after, above]) if (other !== undefined && focusRow(other)) return;
      handOff();
    },
    [tryPending, handOff],
  );

  return { land, handOff, rowLeaving };
}

/** Whether the focus is on (or inside) one of these controls. */
function holds(ids: string[]): boolean {
  const active = document.activeElement;
  return ids.some((id) => {
    const el = document.getElementById(id);
    return el !== null && active !== null && el.contains(active);
  });
}

/** Focuses the row when the list has drawn it, and brings it into view. */
function focusRow(id: string): boolean {
  const row = document.getElementById(`service-row-${id}`);
  if (!row) return false;
  row.focus({ preventScroll: true });
  row.scrollIntoView({ block: 'nearest' });
  return document.activeElement === row;
}

function focusControl(ids: string[]): boolean {
  for (const id of ids) {
    const el = document.getElementById(id);
    if (!el || (el instanceof HTMLButtonElement && el.disabled)) continue;
    // Where the control was; a view the user has scrolled since stays put.
    el.focus({ preventScroll: true });
    if (document.activeElement === el) return true;
  }
  return false;
}
