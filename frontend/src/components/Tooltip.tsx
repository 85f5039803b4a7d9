import { useEffect, useLayoutEffect, useRef, useState } from 'react';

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
 */
export function TooltipLayer() {
  const [tip, setTip] = useState<Tip | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let target: Element | null = null;
    const hide = () => {
      clearTimeout(timer);
      target = null;
      setTip(null);
    };
    const onOver = (e: PointerEvent) => {
      const el = e.target instanceof Element ? e.target.closest<HTMLElement>('[data-tip]') : null;
      if (el === target) return;
      hide();
      if (!el) return;
      target = el;
      timer = setTimeout(() => {
        const text = el.dataset.tip;
        if (!text || !el.isConnected || document.querySelector('[role="dialog"]')) return;
        setTip({ text, box: el.getBoundingClientRect() });
      }, TOOLTIP_DELAY_MS);
    };
    const onLeaveWindow = (e: PointerEvent) => {
      if (e.relatedTarget === null) hide();
    };
    const listeners: [EventTarget, string, EventListener, boolean][] = [
      [document, 'pointerover', onOver as EventListener, false],
      [document, 'pointerout', onLeaveWindow as EventListener, false],
      [document, 'pointerdown', hide, true],
      [document, 'keydown', hide, true],
      [window, 'scroll', hide, true],
      [window, 'blur', hide, false],
    ];
    for (const [target, name, fn, capture] of listeners) target.addEventListener(name, fn, capture);
    return () => {
      clearTimeout(timer);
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
  return (
    <div
      ref={ref}
      role="tooltip"
      data-testid="tooltip"
      className="pointer-events-none invisible fixed left-0 top-0 z-40 max-w-xs rounded-md border border-line bg-raised px-2 py-1 text-[11px] text-fg shadow-lg shadow-black/30"
    >
      {tip.text}
    </div>
  );
}
