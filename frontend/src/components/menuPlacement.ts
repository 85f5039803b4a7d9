export const MENU_WIDTH = 220;
export const MENU_HEIGHT = 330;
const MARGIN = 8;

/** Keeps the context menu inside the window, at least 8 px from every edge it would cross. */
export function placeMenu(
  x: number,
  y: number,
  viewportWidth: number,
  viewportHeight: number,
): { x: number; y: number } {
  let left = x;
  let top = y;
  if (left + MENU_WIDTH > viewportWidth) left = Math.max(MARGIN, viewportWidth - MENU_WIDTH - MARGIN);
  if (top + MENU_HEIGHT > viewportHeight) top = Math.max(MARGIN, viewportHeight - MENU_HEIGHT - MARGIN);
  return { x: Math.max(MARGIN, left), y: Math.max(MARGIN, top) };
}
