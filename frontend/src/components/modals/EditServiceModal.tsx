import { Check, Copy, FolderOpen, ScrollText, SquareTerminal, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { api } from '../../lib/api';
import { NAME_MAX_LENGTH } from '../../lib/limits';
import { copyText } from '../../lib/clipboard';
import { connectionUri } from '../../lib/connectionUri';
import { messageOr } from '../../lib/errors';
import type { Instance } from '../../lib/types';
import { Spinner } from '../Spinner';
import {
  BUTTON_DANGER_OUTLINE,
  BUTTON_PRIMARY,
  BUTTON_SECONDARY,
  DialogHeader,
  ErrorBanner,
  INPUT,
  LABEL,
  Modal,
  useFocusBackOnFailure,
} from './Modal';
import { isValidPort, parsePortField, portFieldText } from './portField';

export interface EditServiceModalProps {
  /** None: the dialog draws nothing. */
  instance: Instance | null;
  onClose: () => void;
  onUpdated: () => void;
  onOpenLogs: (instance: Instance) => void;
  onDelete: (instance: Instance) => void;
  /** The window's own terminal and data-folder actions, which report their failures. */
  onOpenTerminal: (instance: Instance) => void;
  onOpenDataDir: (instance: Instance) => void;
}

const COPIED_MS = 2000;

export function EditServiceModal(props: EditServiceModalProps) {
  const { instance, onClose, onUpdated, onOpenLogs, onDelete, onOpenTerminal, onOpenDataDir } = props;
  const { t } = useI18n();
  const [name, setName] = useState(instance?.name ?? '');
  const [port, setPort] = useState(instance?.port ?? 0);
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const saveButton = useRef<HTMLButtonElement>(null);
  const focusBack = useFocusBackOnFailure(saveButton);

  // Every instance handed in starts a fresh form (set while rendering, so the
  // previous instance's values are never drawn).
  const [formFor, setFormFor] = useState(instance);
  if (instance !== formFor) {
    setFormFor(instance);
    if (instance) {
      setName(instance.name);
      setPort(instance.port);
      setError(null);
    }
  }

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  if (!instance) return null;

  const running = instance.status === 'running';
  const uri = connectionUri({ engine: instance.engine, port: port || instance.port });

  const copyUri = async () => {
    try {
      await copyText(uri);
    } catch (err) {
      console.error('Copy failed:', err);
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    // One save at a time: Enter on the busy button or in a field does nothing more.
    if (saving) return;
    setError(null);
    const trimmed = name.trim();
    if (!trimmed) return setError(t('modals.editService.errors.emptyName'));
    if (!isValidPort(port)) return setError(t('modals.editService.errors.invalidPort'));
    const portChanged = port !== instance.port;
    if (running && portChanged) {
      return setError(t('modals.editService.errors.runningPortChange'));
    }
    setSaving(true);
    try {
      // Only a clear yes lets a new port through; a failed check is no yes.
      const free = !portChanged || (await api.checkPort(port, instance.id).catch(() => false));
      if (!free) {
        setError(t('modals.editService.errors.portUnavailable', { port }));
        focusBack();
        return;
      }
      await api.updateInstance(instance.id, trimmed, port);
      onUpdated();
      onClose();
    } catch (err) {
      setError(messageOr(err, t('modals.editService.errors.updateFailed')));
      focusBack();
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal onDismiss={onClose} testId="edit-service-modal">
      {(titleId) => (
        <form onSubmit={submit} noValidate className="flex min-h-0 flex-col">
          <DialogHeader
            titleId={titleId}
            title={t('modals.editService.title')}
            closeLabel={t('modals.editService.closeSettings')}
            onClose={onClose}
          />
          <div className="flex flex-col gap-4 overflow-y-auto px-5 py-4">
            <ErrorBanner text={error} />
            <div>
              <label htmlFor="edit-service-name" className={LABEL}>
                {t('modals.editService.name')}
              </label>
              <input
                id="edit-service-name"
                type="text"
                maxLength={NAME_MAX_LENGTH}
                autoComplete="off"
                spellCheck={false}
                value={name}
                onChange={(e) => setName(e.target.value)}
                className={INPUT}
              />
            </div>
            <div>
              <div className="mb-1.5 flex items-center justify-between">
                <label htmlFor="edit-service-port" className="text-xs font-medium text-muted">
                  {t('modals.editService.port')}
                </label>
                {running && (
                  <span data-testid="port-locked-note" className="text-[11px] text-busy">
                    {t('modals.editService.stopToEditPort')}
                  </span>
                )}
              </div>
              <input
                id="edit-service-port"
                type="number"
                inputMode="numeric"
                value={portFieldText(port)}
                disabled={running}
                onChange={(e) => setPort(parsePortField(e.target.value))}
                className={`${INPUT} font-mono`}
              />
            </div>
            <div>
              <span className={LABEL}>{t('modals.editService.connectionURI')}</span>
              <button
                type="button"
                data-testid="edit-service-uri"
                title={t('modals.editService.clickToCopy')}
                onClick={() => void copyUri()}
                className="flex w-full items-center justify-between gap-2 rounded-md border border-line bg-app px-3 py-2 text-left font-mono text-xs text-fg transition-colors hover:border-line-strong"
              >
                <span className="truncate">{uri}</span>
                <span
                  className={`inline-flex shrink-0 items-center gap-1 font-sans text-[11px] ${
                    copied ? 'text-ok' : 'text-muted'
                  }`}
                >
                  {copied ? <Check size={12} /> : <Copy size={12} />}
                  {copied && t('modals.editService.copied')}
                </span>
              </button>
            </div>
            <div className="flex items-center gap-2">
              <button
                type="button"
                title={t('modals.editService.terminalTooltip')}
                onClick={() => onOpenTerminal(instance)}
                className={BUTTON_SECONDARY}
              >
                <SquareTerminal size={14} />
                {t('modals.editService.terminal')}
              </button>
              <button
                type="button"
                onClick={() => {
                  onClose();
                  onOpenLogs(instance);
                }}
                className={BUTTON_SECONDARY}
              >
                <ScrollText size={14} />
                {t('modals.editService.logs')}
              </button>
              <button type="button" onClick={() => onOpenDataDir(instance)} className={BUTTON_SECONDARY}>
                <FolderOpen size={14} />
                {t('modals.editService.folder')}
              </button>
              <button
                type="button"
                onClick={() => {
                  onClose();
                  onDelete(instance);
                }}
                className={`${BUTTON_DANGER_OUTLINE} ml-auto`}
              >
                <Trash2 size={14} />
                {t('modals.editService.delete')}
              </button>
            </div>
          </div>
          <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
            <button type="button" onClick={onClose} className={BUTTON_SECONDARY}>
              {t('modals.editService.cancel')}
            </button>
            <button
              ref={saveButton}
              type="submit"
              id="btn-save-service"
              // Busy, it keeps the focus (a disabled button would drop it onto the page).
              aria-disabled={saving || undefined}
              className={`${BUTTON_PRIMARY} ${saving ? 'cursor-default opacity-50' : ''}`}
            >
              {saving && <Spinner size={13} />}
              {t('modals.editService.save')}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
