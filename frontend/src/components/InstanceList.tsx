import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FocusEvent,
  type ReactNode,
  type RefObject,
} from 'react';
import { flushSync } from 'react-dom';
import type { DownloadProgress, Instance } from '../lib/types';
import { ServiceRow, type ServiceRowProps } from './ServiceRow';

export interface InstanceListProps
  extends Omit<ServiceRowProps, 'instance' | 'downloadProgress'> {
  instances: Instance[];
  progressOf: (instance: Instance) => DownloadProgress | undefined;
  /**
   * A row is about to leave the list (deleted, or hidden by the filter) while
   * it has the focus; called before it is taken out of the page, so the focus
   * can be handed over instead of falling onto the page.
   */
  onRowLeaving?: (id: string) => void;
  /** The list's accessible name. */
  label?: string;
}

/** The space between two rows, in px. */
const GAP = 8;
/** Row height plus gap until a drawn row has been measured (every row has the same layout). */
const ESTIMATED_PITCH = 68;
/**
 * Rows drawn beyond each edge of the view, so a short scroll never shows a
 * hole. A list just shown draws them only after its first frame: until then
 * they would cost the time to that frame and show nothing.
 */
const OVERSCAN = 4;
/** Frames without movement after which a scroll counts as over. */
const STILL_FRAMES = 3;
/** How long a request for a row waits for that row to arrive in the list. */
const REQUEST_TTL_MS = 10_000;

interface RowRequest {
  id: string;
  focus: boolean;
  until: number;
}

// One list is on screen at a time. A request is kept here rather than in the
// list so that it survives the list mounting: the first instance created from
// the empty state arrives in a list that did not exist when it was asked for.
let request: RowRequest | null = null;
let wakeList: (() => void) | null = null;
// What the last list measured: its view's height and the rows' pitch. A list
// shown again (a filter change) draws the right rows in its first pass
// instead of drawing from estimates and again once measured.
const measured = { height: 0, pitch: ESTIMATED_PITCH };

/**
 * Scrolls the row of instance `id` into view and, unless `focus` is false,
 * focuses its first control. When the row is not in the list yet (a reload
 * still under way), this happens as soon as it arrives; a row that has not
 * arrived within 10 s is no longer waited for.
 */
export function scrollRowIntoView(id: string, options: { focus?: boolean } = {}): void {
  request = { id, focus: options.focus ?? true, until: performance.now() + REQUEST_TTL_MS };
  wakeList?.();
}

/**
 * The rows of the main window. Only the rows in view are in the document,
 * with a few beyond each edge; a thousand instances cost what twenty do.
 * Also always present: the first and the last row, so that Tab from before
 * the list and Shift+Tab from after it land where they would in a full list,
 * and the focused row with its neighbours, so that Tab and Shift+Tab go on in
 * list order even after the view has been scrolled away from it.
 */
export function InstanceList(props: InstanceListProps) {
  const { instances, progressOf, onRowLeaving, label, ...handlers } = props;
  const rowLeaving = useRef(onRowLeaving);
  rowLeaving.current = onRowLeaving;
  const listRef = useRef<HTMLDivElement>(null);
  const scrollerRef = useRef<HTMLElement | null>(null);
  const [pitch, setPitch] = useState(measured.pitch);
  // The part of the list in view: its top measured from the list's top.
  const [view, setView] = useState(() => ({ top: 0, height: measured.height || window.innerHeight }));
  const [overscan, setOverscan] = useState(0);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [requestedId, setRequestedId] = useState<string | null>(null);
  const [, setWakes] = useState(0);

  const measureView = useCallback(() => {
    const list = listRef.current;
    const scroller = scrollerRef.current;
    if (!list || !scroller) return;
    const top = scroller.getBoundingClientRect().top - list.getBoundingClientRect().top;
    const height = scroller.clientHeight || window.innerHeight;
    measured.height = height;
    setView((v) => (v.top === top && v.height === height ? v : { top, height }));
  }, []);

  // The view is the nearest scrolling ancestor's.
  useLayoutEffect(() => {
    let scroller = listRef.current?.parentElement ?? null;
    while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) {
      scroller = scroller.parentElement;
    }
    scroller ??= document.documentElement;
    scrollerRef.current = scroller;
    measureView();
    const target: EventTarget = scroller === document.documentElement ? window : scroller;
    // The rows that come into view are drawn before the frame that shows them
    // is painted, never in a later task: a jump (End, a fast wheel) would show
    // an empty list meanwhile. A scroll event comes in that frame; but when the
    // browser animates a scroll (End, Page Down) the position moves on after
    // the frame's events, so from a key or a scroll on, the view is measured
    // again in every frame until it has stood still for a few.
    let frame = 0;
    let still = 0;
    let lastTop = scroller.scrollTop;
    const follow = () => {
      frame = 0;
      flushSync(measureView);
      const top = scroller.scrollTop;
      still = top === lastTop ? still + 1 : 0;
      lastTop = top;
      if (still < STILL_FRAMES) frame = requestAnimationFrame(follow);
    };
    const startFollowing = () => {
      still = 0;
      if (!frame) frame = requestAnimationFrame(follow);
    };
    const onScroll = () => {
      flushSync(measureView);
      startFollowing();
    };
    target.addEventListener('scroll', onScroll, { passive: true });
    target.addEventListener('keydown', startFollowing);
    // The view fills the window's height below the header: it changes with the window.
    window.addEventListener('resize', measureView);
    return () => {
      cancelAnimationFrame(frame);
      target.removeEventListener('scroll', onScroll);
      target.removeEventListener('keydown', startFollowing);
      window.removeEventListener('resize', measureView);
    };
  }, [measureView]);

  // The rows beyond the view follow the first frame (a timer set from the
  // frame's callback runs once that frame has been painted).
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setOverscan(OVERSCAN));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);

  useEffect(() => {
    wakeList = () => setWakes((n) => n + 1);
    return () => {
      wakeList = null;
    };
  }, []);

  const count = instances.length;
  const indexOf = (id: string | null) => (id === null ? -1 : instances.findIndex((i) => i.id === id));
  const first = Math.max(0, Math.floor(view.top / pitch) - overscan);
  const last = Math.min(count - 1, Math.ceil((view.top + view.height) / pitch) + overscan);
  const drawn = new Set<number>([0, count - 1]);
  for (let i = first; i <= last; i++) drawn.add(i);
  const focused = indexOf(focusedId);
  if (focused >= 0) for (let i = focused - 1; i <= focused + 1; i++) drawn.add(i);
  const requested = indexOf(requestedId);
  if (requested >= 0) drawn.add(requested);
  const indices = [...drawn].filter((i) => i >= 0 && i < count).sort((a, b) => a - b);

  // Rows share one layout: the first drawn row gives the height of all.
  useLayoutEffect(() => {
    const height = listRef.current?.querySelector<HTMLElement>('[data-list-index]')?.offsetHeight ?? 0;
    if (height > 0 && height + GAP !== pitch) {
      measured.pitch = height + GAP;
      setPitch(height + GAP);
    }
  });

  // A pending request: draw the row, then bring it into view and focus it.
  useLayoutEffect(() => {
    if (!request) return;
    const { id, focus, until } = request;
    if (indexOf(id) < 0) {
      if (performance.now() > until) request = null;
      return;
    }
    const wrappers = [...(listRef.current?.children ?? [])] as HTMLElement[];
    const wrapper = wrappers.find((w) => w.dataset.listId === id);
    if (!wrapper) {
      setRequestedId(id);
      return;
    }
    request = null;
    wrapper.scrollIntoView({ block: 'nearest' });
    if (focus) wrapper.querySelector<HTMLElement>('button:not([disabled]), [tabindex]')?.focus();
    setRequestedId(null);
    measureView();
  });

  const onFocus = (e: FocusEvent) => {
    const id = (e.target as HTMLElement).closest<HTMLElement>('[data-list-id]')?.dataset.listId;
    if (id) setFocusedId(id);
  };
  const onBlur = (e: FocusEvent) => {
    if (!listRef.current?.contains(e.relatedTarget as Node | null)) setFocusedId(null);
  };

  return (
    <div
      ref={listRef}
      // Only the rows in view are in the document: each tells its place and
      // how many there are, so assistive technology can count them all.
      role="list"
      aria-label={label}
      onFocus={onFocus}
      onBlur={onBlur}
      className="relative"
      style={{ height: count > 0 ? count * pitch - GAP : 0 }}
    >
      {indices.map((index) => {
        const instance = instances[index];
        return (
          <RowSlot key={instance.id} id={instance.id} index={index} top={index * pitch} leaving={rowLeaving}>
            <ServiceRow
              instance={instance}
              downloadProgress={progressOf(instance)}
              posInSet={index + 1}
              setSize={count}
              {...handlers}
            />
          </RowSlot>
        );
      })}
    </div>
  );
}

/** One drawn row's place in the list. */
function RowSlot(props: {
  id: string;
  index: number;
  top: number;
  leaving: RefObject<((id: string) => void) | undefined>;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const { id, leaving } = props;
  // A layout effect's clean-up runs before its element is taken out of the
  // page: a row that has the focus hands it over while it is still there.
  useLayoutEffect(() => {
    const slot = ref.current;
    return () => {
      if (slot?.contains(document.activeElement)) leaving.current?.(id);
    };
  }, [id, leaving]);
  return (
    <div
      ref={ref}
      role="none"
      data-list-index={props.index}
      data-list-id={id}
      className="absolute inset-x-0"
      style={{ top: props.top }}
    >
      {props.children}
    </div>
  );
}
