import { Check, CircleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { api } from '../../lib/api';
import { NAME_MAX_LENGTH } from '../../lib/limits';
import { catalogEntry } from '../../lib/engines';
import { errorMessage } from '../../lib/errors';
import { listsNoVersion } from '../../hooks/useEngineAvailability';
import type { Instance } from '../../lib/types';
import { EngineMark } from '../EngineMark';
import { Spinner } from '../Spinner';
import {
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

export interface NewServiceModalProps {
  isOpen: boolean;
  onClose: () => void;
  /** Called with the new instance's record, as the backend answered. */
  onCreated: (created: Instance) => void;
  /** Called with every error text the dialog shows. */
  onError: (text: string) => void;
  /** Engines this system has no version of: shown, but not offered. */
  unavailable?: ReadonlySet<string>;
}

/** The port is checked this long after the last keystroke, so typing costs one call. */
export const PORT_CHECK_DEBOUNCE_MS = 200;

const ENGINE_CHOICES = ['postgresql', 'mysql', 'mariadb', 'redis'] as const;

export function NewServiceModal(props: NewServiceModalProps) {
  const { isOpen, onClose, onCreated, onError, unavailable } = props;
  const { t } = useI18n();
  const [engine, setEngine] = useState('postgresql');
  const [versions, setVersions] = useState<string[]>([]);
  const [version, setVersion] = useState('');
  const [name, setName] = useState('');
  const [port, setPort] = useState(5432);
  const [portFree, setPortFree] = useState(true);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The chosen engine's own answer: whether it lists no version (none yet: not answered).
  const [listsNone, setListsNone] = useState<boolean | null>(null);

  // Answers are only taken while the dialog is open for the engine they were asked for.
  const generation = useRef(0);
  // The port check: the port last seen, the pending timer and the number of the
  // newest check, so that a slow answer for an older port is dropped.
  const portRef = useRef(port);
  const checkTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const checkSeq = useRef(0);
  const settledSeq = useRef(0);
  const createButton = useRef<HTMLButtonElement>(null);
  const focusBack = useFocusBackOnFailure(createButton);

  const settle = useCallback((seq: number, free: boolean) => {
    if (seq !== checkSeq.current) return;
    settledSeq.current = seq;
    setPortFree(free);
  }, []);

  const changePort = useCallback(
    (next: number) => {
      setPort(next);
      if (next === portRef.current) return;
      portRef.current = next;
      clearTimeout(checkTimer.current);
      const seq = ++checkSeq.current;
      // Outside the range no answer of the backend's could make the port usable.
      if (!isValidPort(next)) {
        settle(seq, false);
        return;
      }
      checkTimer.current = setTimeout(() => {
        api
          .checkPort(next)
          .then((free) => settle(seq, !!free))
          // A check that cannot be made does not block the user; the backend checks again.
          .catch(() => settle(seq, true));
      }, PORT_CHECK_DEBOUNCE_MS);
    },
    [settle],
  );

  const dropPendingCheck = useCallback(() => {
    // The shown answer belongs to an older port: the next port set must be checked
    // even when it equals the current one.
    if (settledSeq.current !== checkSeq.current) portRef.current = Number.NaN;
    clearTimeout(checkTimer.current);
    settledSeq.current = ++checkSeq.current;
  }, []);

  useEffect(() => {
    if (!isOpen) return;
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    setError(null);
    // A port's answer from an earlier opening is stale: the port may have been
    // freed or taken since, so the suggested port is checked afresh.
    portRef.current = Number.NaN;
    setPortFree(true);
    setListsNone(null);
    api
      .availableVersions(engine)
      .then(async (list) => {
        if (!current()) return;
        setListsNone(listsNoVersion(list));
        const listed = list ?? [];
        const chosen = listed[0] || 'latest';
        setVersions(listed);
        setVersion(chosen);
        const suggested = await api.suggestName(engine, chosen);
        if (current()) setName(suggested);
      })
      .catch((err) => {
        if (current()) setListsNone(false);
        console.error('Failed to load versions:', err);
      });
    api
      .suggestPort(engine)
      .then((suggested) => current() && changePort(suggested))
      .catch((err) => console.error('Failed to suggest a port:', err));
    return () => {
      // Closing or another engine: whatever is still on its way is stale.
      generation.current++;
      dropPendingCheck();
    };
  }, [isOpen, engine, changePort, dropPendingCheck]);

  if (!isOpen) return null;

  const chooseVersion = (chosen: string) => {
    setVersion(chosen);
    const gen = generation.current;
    api
      .suggestName(engine, chosen)
      .then((suggested) => gen === generation.current && setName(suggested))
      .catch((err) => console.error('Failed to suggest a name:', err));
  };

  const fail = (text: string) => {
    setError(text);
    onError(text);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    // One create at a time: Enter on the busy button or in a field does nothing more.
    if (creating) return;
    setError(null);
    const trimmed = name.trim();
    if (!trimmed) return fail(t('modals.newService.errors.provideName'));
    if (!isValidPort(port)) return fail(t('modals.newService.errors.invalidPort'));
    if (!portFree) return fail(t('modals.newService.errors.portInUse', { port }));
    setCreating(true);
    try {
      const created = await api.createInstance({
        name: trimmed,
        engine,
        version: version || 'latest',
        port,
      });
      onCreated(created);
      onClose();
    } catch (err) {
      fail(errorMessage(err));
      focusBack();
    } finally {
      setCreating(false);
    }
  };

  const inRange = isValidPort(port);
  // For the chosen engine its own, newer answer counts.
  const notAvailable = (key: string) =>
    key === engine && listsNone !== null ? listsNone : (unavailable?.has(key) ?? false);
  const engineUnavailable = notAvailable(engine);
  const label = catalogEntry(engine).label;
  const shownVersions = versions.length > 0 ? versions : [version || 'latest'];

  return (
    <Modal onDismiss={onClose} testId="new-service-modal">
      {(titleId) => (
        <form onSubmit={submit} noValidate className="flex min-h-0 flex-col">
          <DialogHeader
            titleId={titleId}
            title={t('modals.newService.title')}
            closeLabel={t('modals.newService.closeDialog')}
            onClose={onClose}
          />
          <div className="flex flex-col gap-4 overflow-y-auto px-5 py-4">
            <ErrorBanner text={error} />
            <div>
              <span className={LABEL}>{t('modals.newService.database')}</span>
              <div className="grid grid-cols-4 gap-2">
                {ENGINE_CHOICES.map((key) => (
                  <button
                    key={key}
                    type="button"
                    data-engine={key}
                    aria-pressed={engine === key}
                    aria-disabled={notAvailable(key)}
                    onClick={() => {
                      if (!notAvailable(key)) setEngine(key);
                    }}
                    className={`flex flex-col items-center gap-1.5 rounded-lg border px-2 py-2.5 text-xs font-medium transition-colors ${
                      engine === key
                        ? 'border-accent bg-accent/10 text-fg'
                        : notAvailable(key)
                          ? 'cursor-default border-line text-muted opacity-60'
                          : 'border-line text-muted hover:border-line-strong hover:text-fg'
                    }`}
                  >
                    <EngineMark engine={key} size="sm" />
                    {catalogEntry(key).label}
                    {notAvailable(key) && (
                      <span className="text-center text-[10px] font-normal leading-tight text-muted">
                        {t('common.notAvailable')}
                      </span>
                    )}
                  </button>
                ))}
              </div>
            </div>
            <div>
              <label htmlFor="new-service-name" className={LABEL}>
                {t('modals.newService.name')}
              </label>
              <input
                id="new-service-name"
                type="text"
                maxLength={NAME_MAX_LENGTH}
                autoComplete="off"
                spellCheck={false}
                value={name}
                placeholder={t('modals.newService.namePlaceholder')}
                onChange={(e) => setName(e.target.value)}
                className={INPUT}
              />
            </div>
            <div className="grid grid-cols-[1fr_9rem] gap-3">
              <div>
                <label htmlFor="new-service-version" className={LABEL}>
                  {t('modals.newService.version')}
                </label>
                <select
                  id="new-service-version"
                  value={engineUnavailable ? '' : version}
                  disabled={engineUnavailable}
                  onChange={(e) => chooseVersion(e.target.value)}
                  className={`${INPUT} font-mono`}
                >
                  {engineUnavailable ? (
                    <option value="">{t('common.notAvailable')}</option>
                  ) : (
                    shownVersions.map((v) => (
                      <option key={v} value={v}>
                        {label} {v}
                      </option>
                    ))
                  )}
                </select>
              </div>
              <div>
                <div className="mb-1.5 flex items-center justify-between">
                  <label htmlFor="new-service-port" className="text-xs font-medium text-muted">
                    {t('modals.newService.port')}
                  </label>
                  {inRange && !engineUnavailable && (
                    <span
                      data-testid="port-status"
                      data-free={portFree}
                      className={`inline-flex items-center gap-1 text-[11px] font-medium ${
                        portFree ? 'text-ok' : 'text-bad'
                      }`}
                    >
                      {portFree ? <Check size={11} /> : <CircleAlert size={11} />}
                      {portFree ? t('common.free') : t('common.inUse')}
                    </span>
                  )}
                </div>
                <input
                  id="new-service-port"
                  type="number"
                  inputMode="numeric"
                  value={portFieldText(port)}
                  onChange={(e) => changePort(parsePortField(e.target.value))}
                  className={`${INPUT} font-mono`}
                />
              </div>
              {!inRange && (
                <p
                  data-testid="port-status"
                  data-free="false"
                  className="col-span-2 -mt-1 inline-flex items-center gap-1 text-[11px] font-medium text-bad"
                >
                  <CircleAlert size={11} className="shrink-0" />
                  {t('modals.newService.errors.invalidPort')}
                </p>
              )}
            </div>
          </div>
          <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
            <button type="button" onClick={onClose} className={BUTTON_SECONDARY}>
              {t('modals.newService.cancel')}
            </button>
            <button
              ref={createButton}
              type="submit"
              id="btn-confirm-create-service"
              disabled={!portFree || engineUnavailable}
              // Busy, it keeps the focus (a disabled button would drop it onto the page).
              aria-disabled={creating || undefined}
              className={`${BUTTON_PRIMARY} ${creating ? 'cursor-default opacity-50' : ''}`}
            >
              {creating ? (
                <>
                  <Spinner size={13} />
                  {t('modals.newService.creating')}
                </>
              ) : (
                t('modals.newService.create')
              )}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
