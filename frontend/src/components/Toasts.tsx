import { CircleAlert, CircleCheck, Info, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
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

export function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: (id: string) => void }) {
  const { t } = useI18n();
  // Each toast keeps its own clock from the moment it appears, whatever re-renders around it.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  useEffect(() => {
    const timer = setTimeout(() => dismiss.current(toast.id), TOAST_LIFETIME_MS);
    return () => clearTimeout(timer);
  }, [toast.id]);

  const { icon: Icon, tone } = STYLES[toast.type];
  return (
    <div
      role={toast.type === 'error' ? 'alert' : 'status'}
      data-toast-type={toast.type}
      className={`pointer-events-auto flex w-80 items-start gap-2.5 rounded-lg border bg-panel px-3 py-2.5 shadow-lg shadow-black/20 ${tone}`}
    >
      <Icon size={16} className="mt-px shrink-0" aria-hidden="true" />
      <span className="min-w-0 flex-1 break-words text-sm text-fg">{toast.text}</span>
      <button
        type="button"
        aria-label={t('common.close')}
        onClick={() => onDismiss(toast.id)}
        className="shrink-0 rounded text-muted hover:text-fg"
      >
        <X size={14} />
      </button>
    </div>
  );
}

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: string) => void }) {
  return (
    <div
      data-testid="toast-stack"
      className="pointer-events-none fixed bottom-4 right-4 z-[60] flex flex-col items-end gap-2"
    >
      {toasts.map((toast) => (
        <ToastItem key={toast.id} toast={toast} onDismiss={onDismiss} />
      ))}
    </div>
  );
}
