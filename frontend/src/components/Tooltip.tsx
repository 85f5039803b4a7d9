import { useEffect, useLayoutEffect, useRef, useState } from 'react';

// Set while focus is moved for the user rather than by them (see focusQuietly).
let quiet = false;

/**
 * Focuses an element without showing its tooltip: a dialog that opens on its
 * close button must not greet the user with a tip that their first Escape
 * would only take away. The tip shows once the user moves there themselves.
 */
export function focusQuietly(el: HTMLElement): void {
  quiet = true;
  try {
    el.focus();
  } finally {
    quiet = false;
  }
}

/** How long the pointer rests on an element before its tooltip shows. */
export const TOOLTIP_DELAY_MS = 500;
const GAP = 6;
const EDGE = 8;

interface Tip {
  text: string;
  /** The element's box when the tip was shown. */
  box: DOMRect;
}

/**
 * The tooltips of elements marked with data-tip, drawn by the page rather
 * than by the web view: a press, a key, a scroll or a dialog opening takes
 * them away at once, so none stays on top of the dialog its button opened.
 * An icon-only button reached with the keyboard shows its tooltip as long as
 * it has the focus, since that is the only way to tell such buttons apart
 * without a pointer; Escape takes it away, and does nothing else then.
 */
export function TooltipLayer() {
  const [tip, setTip] = useState<Tip | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let target: Element | null = null;
    // The tip shown now belongs to the focused element rather than to the pointer.
    let byFocus = false;
    // A button can change its tip while it has focus (the theme button, once
    // pressed), or be taken out of the page with it (its row redrawn busy).
    const retitled = new MutationObserver(() => follow());
    const removed = new MutationObserver(() => {
      if (!target?.isConnected) hide();
    });
    const hide = () => {
      clearTimeout(timer);
      retitled.disconnect();
      removed.disconnect();
      target = null;
      byFocus = false;
      setTip(null);
    };
    const onOver = (e: PointerEvent) => {
      // The pointer passing by (or the page moving under a pointer at rest)
      // leaves the focused button's tip where it is.
      if (byFocus) return;
      const el = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-tip]') : null;
      if (el === target) return;
      hide();
      if (!el) return;
      target = el;
      timer = setTimeout(() => {
        const text = el.dataset.tip;
        // Behind an open dialog nothing tells; inside it, its own buttons do.
        if (!text || !el.isConnected || behindDialog(el)) return;
        setTip({ text, box: el.getBoundingClientRect() });
      }, TOOLTIP_DELAY_MS);
    };
    const onLeaveWindow = (e: PointerEvent) => {
      if (e.relatedTarget === null) hide();
    };
    // Only focus the user can see (from the keyboard): a click focuses its
    // button too, and the pointer's own tooltip is the one for that.
    const onFocusIn = (e: FocusEvent) => {
      const el = e.target instanceof HTMLElement && e.target.dataset.tip ? e.target : null;
      if (!el || quiet || !focusVisible(el) || behindDialog(el)) {
        if (byFocus) hide();
        return;
      }
      hide();
      target = el;
      byFocus = true;
      retitled.observe(el, { attributes: true, attributeFilter: ['data-tip'] });
      removed.observe(document.body, { childList: true, subtree: true });
      follow();
    };
    // The focused element's tip follows it when the page scrolls (Tab scrolls
    // the list to the next row), and is not shown while it is out of sight.
    const follow = () => {
      const el = target;
      if (!(el instanceof HTMLElement) || !el.isConnected) return hide();
      const box = el.getBoundingClientRect();
      const seen = inSight(el, box);
      setTip(seen ? { text: el.dataset.tip ?? '', box } : null);
    };
    const onScroll = (e: Event) => {
      if (byFocus) return follow();
      // A scroll that does not move the element (the logs' own text running
      // on in its box) leaves the pointer's tip where it is.
      const scrolled = e.target;
      if (target && scrolled instanceof Element && !scrolled.contains(target)) return;
      hide();
    };
    const onFocusOut = (e: FocusEvent) => {
      if (byFocus && e.target === target) hide();
    };
    // Before anything else hears the key: an Escape that takes a tooltip away
    // must not also close the dialog or menu around it.
    const onKeyDown = (e: KeyboardEvent) => {
      if (byFocus) {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        e.stopImmediatePropagation();
      }
      hide();
    };
    const listeners: [EventTarget, string, EventListener, boolean][] = [
      [document, 'pointerover', onOver as EventListener, false],
      [document, 'pointerout', onLeaveWindow as EventListener, false],
      [document, 'pointerdown', hide, true],
      [document, 'focusin', onFocusIn as EventListener, false],
      [document, 'focusout', onFocusOut as EventListener, false],
      [window, 'keydown', onKeyDown as EventListener, true],
      [window, 'scroll', onScroll as EventListener, true],
      [window, 'blur', hide, false],
    ];
    for (const [target, name, fn, capture] of listeners) target.addEventListener(name, fn, capture);
    return () => {
      clearTimeout(timer);
      retitled.disconnect();
      removed.disconnect();
      for (const [target, name, fn, capture] of listeners) target.removeEventListener(name, fn, capture);
    };
  }, []);

  // Placed once its size is known: below the element (above it near the
  // window's bottom), centred on it, and inside the window.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !tip) return;
    const { width, height } = el.getBoundingClientRect();
    const left = tip.box.left + tip.box.width / 2 - width / 2;
    const below = tip.box.bottom + GAP;
    const top = below + height + EDGE > window.innerHeight ? tip.box.top - GAP - height : below;
    el.style.left = `${Math.max(EDGE, Math.min(left, window.innerWidth - width - EDGE))}px`;
    el.style.top = `${Math.max(EDGE, top)}px`;
    el.style.visibility = 'visible';
  }, [tip]);

  if (!tip) return null;
  // Above everything a tooltip can belong to: the dialogs (z-50), the About
  // dialog (z-[55]) and the toasts (z-[60]).
  return (
    <div
      ref={ref}
      role="tooltip"
      data-testid="tooltip"
      className="pointer-events-none invisible fixed left-0 top-0 z-[70] max-w-xs rounded-md border border-line bg-raised px-2 py-1 text-[11px] text-fg shadow-lg shadow-black/30"
    >
      {tip.text}
    </div>
  );
}

function focusVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible');
  } catch {
    // An engine without the selector: focus alone is the best guess.
    return true;
  }
}

function behindDialog(el: Element): boolean {
  // The toasts are drawn above every dialog.
  if (el.closest('[data-toast-type]')) return false;
  // A dialog that is closing counts no more.
  const dialogs = document.querySelectorAll('[role="dialog"]:not([data-closing])');
  return dialogs.length > 0 && !dialogs[dialogs.length - 1].contains(el);
}

/** Whether the middle of the element is on screen and not covered. */
function inSight(el: Element, box: DOMRect): boolean {
  if (typeof document.elementFromPoint !== 'function') return true;
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return hit !== null && el.contains(hit);
}
