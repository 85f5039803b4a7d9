/**
 * Focus is on the page itself, or on something that can no longer hold it:
 * the web view leaves it there when the focused control is removed or
 * disabled, and the next key then does nothing or starts again from the top.
 */
export function focusLost(): boolean {
  const active = document.activeElement;
  return (
    active === null ||
    active === document.body ||
    !active.isConnected ||
    (active instanceof HTMLButtonElement && active.disabled)
  );
}
