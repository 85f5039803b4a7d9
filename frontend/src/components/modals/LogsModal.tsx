import { ArrowDownToLine, Check, Copy, RefreshCw, SquareTerminal } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { api } from '../../lib/api';
import { copyText } from '../../lib/clipboard';
import { errorMessage } from '../../lib/errors';
import type { Instance } from '../../lib/types';
import { BUTTON_SECONDARY, CloseButton, Modal } from './Modal';

export interface LogsModalProps {
  instance: Instance | null;
  onClose: () => void;
}

/** How often the shown tail is read again, and how much of it. */
export const LOGS_REFRESH_MS = 3000;
export const LOG_LINES = 200;
const COPIED_MS = 2000;

export function LogsModal({ instance, onClose }: LogsModalProps) {
  const { t } = useI18n();
  const [text, setText] = useState<string>(() => t('modals.logs.loading'));
  const [copied, setCopied] = useState(false);
  const [loading, setLoading] = useState(false);
  const [autoScroll, setAutoScroll] = useState(true);
  const bodyRef = useRef<HTMLPreElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const tRef = useRef(t);
  tRef.current = t;
  // Bumped whenever the dialog closes or shows another instance: older loads are dropped.
  const generation = useRef(0);

  const load = useCallback(async (id: string) => {
    const gen = generation.current;
    setLoading(true);
    try {
      const logs = await api.getLogs(id, LOG_LINES);
      if (gen === generation.current) setText(logs || tRef.current('modals.logs.noLogs'));
    } catch (err) {
      if (gen === generation.current) {
        setText(tRef.current('modals.logs.errorReading', { error: errorMessage(err) }));
      }
    } finally {
      if (gen === generation.current) setLoading(false);
    }
  }, []);

  const id = instance?.id;
  // Another instance (or a reopened dialog) never shows the previous text.
  const [textFor, setTextFor] = useState(id);
  if (id !== textFor) {
    setTextFor(id);
    setText(t('modals.logs.loading'));
  }

  useEffect(() => {
    if (!id) return;
    void load(id);
    const timer = setInterval(() => void load(id), LOGS_REFRESH_MS);
    return () => {
      clearInterval(timer);
      generation.current++;
      setLoading(false);
    };
  }, [id, load]);

  // Each new text brings its end into view; with auto-scroll off the reader's
  // position stays put.
  const autoScrollRef = useRef(autoScroll);
  autoScrollRef.current = autoScroll;
  useEffect(() => {
    const body = bodyRef.current;
    if (!autoScrollRef.current || !body || typeof body.scrollTo !== 'function') return;
    body.scrollTo({ top: body.scrollHeight, behavior: 'smooth' });
  }, [text]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  if (!instance) return null;

  const copy = async () => {
    try {
      await copyText(text);
    } catch (err) {
      console.error('Copy failed:', err);
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const iconButton =
    'inline-flex h-7 w-7 items-center justify-center rounded-md text-muted transition-colors hover:bg-raised hover:text-fg';

  return (
    <Modal onDismiss={onClose} testId="logs-modal" width="max-w-3xl">
      {(titleId) => (
        <>
          <div className="flex items-center gap-3 border-b border-line px-4 py-2.5">
            <div aria-hidden="true" className="flex gap-1.5">
              <span className="h-2.5 w-2.5 rounded-full bg-bad/70" />
              <span className="h-2.5 w-2.5 rounded-full bg-busy/70" />
              <span className="h-2.5 w-2.5 rounded-full bg-ok/70" />
            </div>
            <SquareTerminal size={15} className="text-muted" aria-hidden="true" />
            <h2 id={titleId} className="flex min-w-0 flex-1 items-baseline gap-1.5 text-sm">
              <span title={instance.name} className="truncate font-semibold">
                {instance.name}
              </span>
              <span data-testid="logs-pid" className="shrink-0 font-mono text-xs text-muted">
                {instance.pid
                  ? `(${t('modals.logs.pidLabel', { pid: instance.pid })})`
                  : t('modals.logs.inactive')}
              </span>
            </h2>
            <button
              type="button"
              data-testid="logs-autoscroll"
              aria-pressed={autoScroll}
              onClick={() => setAutoScroll((on) => !on)}
              className={`inline-flex h-7 items-center gap-1.5 rounded-md border px-2 text-[11px] font-medium transition-colors ${
                autoScroll
                  ? 'border-accent/50 bg-accent/15 text-accent'
                  : 'border-line text-muted hover:text-fg'
              }`}
            >
              <ArrowDownToLine size={12} />
              {t('modals.logs.autoScroll')}
            </button>
            <button
              type="button"
              data-testid="logs-refresh"
              data-tip={t('modals.logs.refreshLogs')}
              aria-label={t('modals.logs.refreshLogs')}
              onClick={() => void load(instance.id)}
              className={iconButton}
            >
              <RefreshCw size={14} className={loading ? 'animate-spin' : ''} />
            </button>
            <button
              type="button"
              data-testid="logs-copy"
              data-tip={t('modals.logs.copyLogs')}
              aria-label={t('modals.logs.copyLogs')}
              onClick={() => void copy()}
              className={`${iconButton} ${copied ? 'text-ok' : ''}`}
            >
              {copied ? <Check size={14} /> : <Copy size={14} />}
            </button>
            <CloseButton label={t('modals.logs.closeDialog')} onClick={onClose} />
          </div>
          <pre
            ref={bodyRef}
            data-testid="logs-body"
            className="h-[26rem] overflow-auto whitespace-pre-wrap break-all bg-app px-4 py-3 font-mono text-[11px] leading-relaxed text-fg"
          >
            {text}
          </pre>
          <div className="flex items-center gap-3 border-t border-line px-4 py-2.5">
            <span title={instance.log_dir} className="selectable min-w-0 flex-1 truncate font-mono text-[11px] text-muted">
              {instance.log_dir}
            </span>
            <button type="button" onClick={onClose} className={BUTTON_SECONDARY}>
              {t('modals.logs.close')}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}
