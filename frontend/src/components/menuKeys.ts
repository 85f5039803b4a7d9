// The keyboard side of the window's menus (the add menu, a row's context
// menu): focus goes to the first item when a menu opens, arrows and Home/End
// move between the items, Escape and Tab close, and focus goes back to what
// had it before the menu opened.
import { useLayoutEffect, type KeyboardEvent, type RefObject } from 'react';

/**
 * The focused item of a menu: its tint, and a ring in the accent colour drawn
 * inside it (over 3:1 against the item's own background in both themes; the
 * tint alone is barely 1.2:1).
 */
export const MENU_ITEM =
  'outline-none focus-visible:bg-raised focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-accent';

function menuItems(menu: HTMLElement | null): HTMLElement[] {
  return menu ? [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]')] : [];
}

/** Focus into the menu while it is open, and back to its opener once it closes. */
export function useMenuFocus(menuRef: RefObject<HTMLElement | null>) {
  // A layout effect: its clean-up runs while the menu is still in the page,
  // so the focus goes straight from the item to the opener and never rests
  // on the page in between.
  useLayoutEffect(() => {
    const menu = menuRef.current;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    menuItems(menu)[0]?.focus();
    return () => {
      // Only while focus is still in the menu (or lost with it): a click
      // elsewhere that closed it keeps the focus it gave.
      const now = document.activeElement;
      const inside = now !== null && menu !== null && menu.contains(now);
      const lost = now === null || now === document.body || !now.isConnected;
      if ((inside || lost) && opener?.isConnected) opener.focus();
    };
  }, [menuRef]);
}

/** Moves between the items; Escape and Tab close the menu. */
export function onMenuKeyDown(e: KeyboardEvent<HTMLElement>, close: () => void) {
  const list = menuItems(e.currentTarget);
  const at = list.indexOf(document.activeElement as HTMLElement);
  let next: number;
  switch (e.key) {
    case 'ArrowDown':
      next = at < 0 || at === list.length - 1 ? 0 : at + 1;
      break;
    case 'ArrowUp':
      next = at <= 0 ? list.length - 1 : at - 1;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = list.length - 1;
      break;
    case 'Escape':
    case 'Tab':
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    default:
      return;
  }
  e.preventDefault();
  list[next]?.focus();
}
