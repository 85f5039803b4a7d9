import { X } from 'lucide-react';
import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from 'react';
import { focusLost } from '../focusLost';
import { focusQuietly } from '../Tooltip';

export interface ModalProps {
  /** Called for Escape and a click on the backdrop; null makes the dialog ignore both. */
  onDismiss: (() => void) | null;
  /** For tests and for the window's own styling hooks. */
  testId: string;
  /** The dialog's title element id is handed to `children` through this render prop. */
  children: (titleId: string) => ReactNode;
  width?: string;
  /** Stacking: the About dialog sits above everything else. */
  layer?: 'normal' | 'top';
  /**
   * Places the focus on closing when the control that opened the dialog is
   * gone (its row deleted); true when it did.
   */
  returnFocus?: () => boolean;
}

/**
 * A dialog over the main window. Escape and a click on the backdrop dismiss it;
 * clicks inside it never reach the backdrop.
 */
export function Modal(props: ModalProps) {
  const { onDismiss, testId, children, width = 'max-w-md', layer = 'normal' } = props;
  const titleId = useId();
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const returnFocus = useRef(props.returnFocus);
  returnFocus.current = props.returnFocus;
  const dialogRef = useRef<HTMLDivElement>(null);
  useKeyboardModality(dialogRef, returnFocus);
  // A click counts only when the press began on the backdrop too: selecting
  // text in a field and releasing outside the dialog must not close it.
  const pressedOnBackdrop = useRef(false);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      dismiss.current?.();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div
      data-testid={`${testId}-backdrop`}
      onMouseDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedOnBackdrop.current) dismiss.current?.();
        pressedOnBackdrop.current = false;
      }}
      className={`fixed inset-0 flex items-center justify-center bg-black/60 p-4 backdrop-blur-[2px] ${
        layer === 'top' ? 'z-[55]' : 'z-50'
      }`}
    >
      <div
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        data-testid={testId}
        onClick={(e) => e.stopPropagation()}
        className={`flex max-h-full w-full ${width} flex-col overflow-hidden rounded-xl border border-line bg-panel text-fg shadow-2xl shadow-black/40 outline-none`}
      >
        {children(titleId)}
      </div>
    </div>
  );
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open dialogs, newest last: only the newest one holds the keyboard.
const openDialogs: HTMLElement[] = [];

/** The element holding the main window's page (header, list, menus), beside the dialogs. */
export const PAGE_ROOT_ID = 'page-root';

/**
 * While a dialog is open the page behind it is inert: out of reach of the
 * keyboard, the pointer and assistive technology alike, not only marked so
 * by aria-modal.
 */
function setPageInert(on: boolean) {
  const page = document.getElementById(PAGE_ROOT_ID);
  if (!page) return;
  if (on) page.setAttribute('inert', '');
  else page.removeAttribute('inert');
}

function tabbable(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

/**
 * The keyboard stays inside an open dialog as the pointer does: focus moves
 * into it on opening, Tab and Shift+Tab go round its own controls only, and on
 * closing focus goes back to what had it before (the button that opened it).
 * A layout effect: its clean-up runs while the dialog is still in the page,
 * so the focus goes straight back and never rests on the page in between.
 */
function useKeyboardModality(
  dialogRef: RefObject<HTMLDivElement | null>,
  returnFocus: RefObject<(() => boolean) | undefined>,
) {
  useLayoutEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(dialog);
    const isTop = () => openDialogs[openDialogs.length - 1] === dialog;
    focusQuietly(tabbable(dialog)[0] ?? dialog);
    // Once the focus has left the page: an inert page would drop it.
    setPageInert(true);

    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Tab' || !isTop()) return;
      const list = tabbable(dialog);
      e.preventDefault();
      if (list.length === 0) {
        dialog.focus();
        return;
      }
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
      list[next].focus();
    };
    // Focus that still gets behind the dialog (a click on the page, a script) is taken back.
    const onFocusIn = (e: FocusEvent) => {
      if (isTop() && e.target instanceof Node && !dialog.contains(e.target)) {
        (tabbable(dialog)[0] ?? dialog).focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      // Before the focus goes back: an inert control cannot take it.
      if (openDialogs.length === 0) setPageInert(false);
      // Only when the focus is still in the dialog (or lost): another dialog
      // opened in its place has taken it already.
      const now = document.activeElement;
      if (now !== null && now !== document.body && now.isConnected && !dialog.contains(now)) return;
      // Leaving: the page's other parts no longer count it as open.
      dialog.setAttribute('data-closing', '');
      if (opener?.isConnected) opener.focus();
      if (document.activeElement !== opener) returnFocus.current?.();
    };
  }, [dialogRef, returnFocus]);
}

/**
 * A form dialog's submit button is disabled while its action runs, and the
 * web view drops the focus it had onto the page: after a failure the next
 * Enter would do nothing. The returned call, made once the action has
 * failed, gives the focus back to the button as soon as it is enabled again,
 * unless the user has put the focus somewhere meanwhile.
 */
export function useFocusBackOnFailure(button: RefObject<HTMLButtonElement | null>): () => void {
  const pending = useRef(false);
  const [, wake] = useState(0);
  useEffect(() => {
    if (!pending.current) return;
    const el = button.current;
    if (!el || !focusLost()) {
      pending.current = false;
      return;
    }
    // Still disabled: the render that enables it comes back here.
    if (el.disabled) return;
    pending.current = false;
    el.focus();
  });
  return useCallback(() => {
    pending.current = true;
    wake((n) => n + 1);
  }, []);
}

/** The small X in a dialog's corner; the page's tooltip tells what it does, on hover and on focus. */
export function CloseButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={label}
      data-tip={label}
      onClick={onClick}
      className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-md text-muted transition-colors hover:bg-raised hover:text-fg"
    >
      <X size={16} />
    </button>
  );
}

/** A form dialog's title bar: the title, and the X that closes it. */
export function DialogHeader({
  titleId,
  title,
  closeLabel,
  onClose,
}: {
  titleId: string;
  title: string;
  closeLabel: string;
  onClose: () => void;
}) {
  return (
    <div className="flex items-center justify-between border-b border-line px-5 py-3.5">
      <h2 id={titleId} className="text-sm font-semibold">
        {title}
      </h2>
      <CloseButton label={closeLabel} onClick={onClose} />
    </div>
  );
}

/** A red banner for the dialog's current error text. */
export function ErrorBanner({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div
      role="alert"
      data-testid="dialog-error"
      className="selectable rounded-md border border-bad/40 bg-bad/10 px-3 py-2 text-xs text-bad"
    >
      {text}
    </div>
  );
}

const BUTTON_OUTLINE =
  'inline-flex h-8 items-center justify-center gap-1.5 rounded-md border px-3 text-xs font-medium transition-colors disabled:cursor-default disabled:opacity-60';
export const BUTTON_SECONDARY = `${BUTTON_OUTLINE} border-line text-fg hover:bg-raised`;
// Its own colours only: two colour classes on one element are decided by the
// order of the built stylesheet, not by the order in the class list.
export const BUTTON_DANGER_OUTLINE = `${BUTTON_OUTLINE} border-bad/40 text-bad hover:bg-bad/10`;
export const BUTTON_PRIMARY =
  'inline-flex h-8 items-center justify-center gap-1.5 rounded-md bg-accent px-3 text-xs font-semibold text-white transition-opacity hover:opacity-90 disabled:cursor-default disabled:opacity-50';
export const BUTTON_DANGER =
  'inline-flex h-8 items-center justify-center gap-1.5 rounded-md bg-bad px-3 text-xs font-semibold text-white transition-opacity hover:opacity-90 disabled:cursor-default disabled:opacity-50';
export const INPUT =
  'h-9 w-full rounded-md border border-line bg-app px-3 text-sm text-fg outline-none transition-colors placeholder:text-muted focus:border-accent disabled:cursor-not-allowed disabled:opacity-60';
export const LABEL = 'mb-1.5 block text-xs font-medium text-muted';
