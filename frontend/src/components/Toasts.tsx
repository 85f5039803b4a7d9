import { CircleAlert, CircleCheck, Info, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';

export type ToastType = 'success' | 'error' | 'info';

export interface Toast {
  id: string;
  text: string;
  type: ToastType;
}

export const TOAST_LIFETIME_MS = 2800;

const STYLES: Record<ToastType, { icon: typeof Info; tone: string }> = {
  success: { icon: CircleCheck, tone: 'border-ok/40 text-ok' },
  error: { icon: CircleAlert, tone: 'border-bad/40 text-bad' },
  info: { icon: Info, tone: 'border-accent/40 text-accent' },
};

export function ToastItem({
  toast,
  onDismiss,
  onLeaveWithFocus,
}: {
  toast: Toast;
  onDismiss: (id: string) => void;
  /** The toast is about to go (closed, or its time is up) while it has the focus. */
  onLeaveWithFocus?: (toast: HTMLElement) => void;
}) {
  const { t } = useI18n();
  // Each toast keeps its own clock from the moment it appears, whatever
  // re-renders around it. The clock stands while the user is on the toast
  // (its Close has the focus, or the pointer is over it), so it can be read
  // and reached; once they leave it, it has its whole time again.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const [focusOn, setFocusOn] = useState(false);
  const [pointerOn, setPointerOn] = useState(false);
  const held = focusOn || pointerOn;
  useEffect(() => {
    if (held) return;
    const timer = setTimeout(() => dismiss.current(toast.id), TOAST_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [toast.id, held]);
  const ref = useRef<HTMLDivElement>(null);
  const leave = useRef(onLeaveWithFocus);
  leave.current = onLeaveWithFocus;
  // A layout effect's clean-up runs while the toast is still in the page: its
  // focused Close hands the focus over instead of dropping it onto the page.
  useLayoutEffect(() => {
    const el = ref.current;
    return () => {
      if (el?.contains(document.activeElement)) leave.current?.(el);
    };
  }, []);

  const { icon: Icon, tone } = STYLES[toast.type];
  return (
    <div
      ref={ref}
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      onFocus={() => setFocusOn(true)}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocusOn(false);
      }}
      onPointerEnter={() => setPointerOn(true)}
      onPointerLeave={() => setPointerOn(false)}
      className={`pointer-events-auto flex w-80 items-start gap-2.5 rounded-lg border bg-panel px-3 py-2.5 shadow-lg shadow-black/20 ${tone}`}
    >
      <Icon size={16} className="mt-px shrink-0" aria-hidden="true" />
      <span className="min-w-0 flex-1 break-words text-sm text-fg">{toast.text}</span>
      <button
        type="button"
        aria-label={t('common.close')}
        data-tip={t('common.close')}
        onClick={() => onDismiss(toast.id)}
        className="shrink-0 rounded text-muted hover:text-fg"
      >
        <X size={14} />
      </button>
    </div>
  );
}

/** Controls that take the focus from a leaving toast when nothing better is there, in order. */
const FALLBACK = ['btn-add-service-toolbar', 'btn-quick-add-postgres', 'btn-refresh'];

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  const stackRef = useRef<HTMLDivElement>(null);
  // What had the focus before it went into the toasts: it gets it back when
  // the focused toast goes, so the next Tab goes on from where the user was.
  const before = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const target = e.target;
      if (target instanceof HTMLElement && !stackRef.current?.contains(target)) before.current = target;
    };
    document.addEventListener('focusin', onFocusIn);
    return () => document.removeEventListener('focusin', onFocusIn);
  }, []);

  const handOver = useCallback((leaving: HTMLElement) => {
    const back = before.current;
    if (back && takesFocus(back) && focusOn(back)) return;
    // That control has gone meanwhile: the next toast's Close, else a stable control.
    const others = [...(stackRef.current?.querySelectorAll<HTMLElement>('[data-toast-type] button') ?? [])];
    const next = others.find((b) => !leaving.contains(b));
    if (next && focusOn(next)) return;
    for (const id of FALLBACK) {
      const el = document.getElementById(id);
      if (el && takesFocus(el) && focusOn(el)) return;
    }
  }, []);

  return (
    <div
      ref={stackRef}
      data-testid="toast-stack"
      className="pointer-events-none fixed bottom-4 right-4 z-[60] flex flex-col items-end gap-2"
    >
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onDismiss={onDismiss} onLeaveWithFocus={handOver} />
      ))}
    </div>
  );
}

function takesFocus(el: HTMLElement): boolean {
  return el.isConnected && !(el instanceof HTMLButtonElement && el.disabled);
}

function focusOn(el: HTMLElement): boolean {
  el.focus({ preventScroll: true });
  return document.activeElement === el;
}
