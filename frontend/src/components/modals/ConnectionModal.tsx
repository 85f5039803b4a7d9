import { Check, Copy, Database } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import type { TextKey } from '../../i18n/translate';
import { api } from '../../lib/api';
import { copyText } from '../../lib/clipboard';
import { engineMarks } from '../../lib/engines';
import { shownConnection, snippet, SNIPPET_TABS, type SnippetTab } from '../../lib/snippets';
import type { ConnectionDetails, Instance } from '../../lib/types';
import { EngineMark, VersionBadge } from '../EngineMark';
import { BUTTON_PRIMARY, CloseButton, Modal } from './Modal';

export interface ConnectionModalProps {
  instance: Instance | null;
  onClose: () => void;
}

const COPIED_MS = 2000;

const STATUS_DOT: Record<string, string> = {
  running: 'bg-ok',
  starting: 'bg-busy',
  stopping: 'bg-busy',
  downloading: 'bg-busy',
  error: 'bg-bad',
};

export function ConnectionModal({ instance, onClose }: ConnectionModalProps) {
  const { t } = useI18n();
  const [details, setDetails] = useState<ConnectionDetails | null>(null);
  const [tab, setTab] = useState<SnippetTab>('cli');
  const [copied, setCopied] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const [detailsFor, setDetailsFor] = useState(instance);
  if (instance !== detailsFor) {
    setDetailsFor(instance);
    setDetails(null);
  }

  useEffect(() => {
    if (!instance) return;
    let current = true;
    api
      .connectionDetails(instance.id)
      .then((record) => current && setDetails(record))
      .catch((err) => console.error('Failed to get connection details:', err));
    return () => {
      // An answer for an instance no longer shown is dropped.
      current = false;
    };
  }, [instance]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  if (!instance) return null;

  const shown = shownConnection(instance, details);
  const code = snippet(instance.engine, tab, shown);

  const copy = async (item: string, text: string) => {
    try {
      await copyText(text);
    } catch (err) {
      console.error('Copy failed:', err);
      return;
    }
    setCopied(item);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(null), COPIED_MS);
  };

  // A status the string table does not name is shown as the backend sent it.
  const statusKey = `status.${instance.status}`;
  const statusLookup = t(statusKey as TextKey);
  const statusText = statusLookup === statusKey ? instance.status : statusLookup;

  return (
    <Modal onDismiss={onClose} testId="connection-modal" width="max-w-xl">
      {(titleId) => (
        <>
          <div className="flex items-center gap-3 border-b border-line px-5 py-3.5">
            {engineMarks[instance.engine] ? (
              <EngineMark engine={instance.engine} />
            ) : (
              <span className="inline-flex h-8 w-8 items-center justify-center rounded-lg bg-raised text-muted">
                <Database size={16} />
              </span>
            )}
            <div className="min-w-0 flex-1">
              <div className="flex min-w-0 items-center gap-2">
                <h2 id={titleId} title={instance.name} className="truncate text-sm font-semibold">
                  {instance.name}
                </h2>
                <VersionBadge engine={instance.engine} version={instance.version} />
              </div>
              <p className="text-xs text-muted">{t('modals.connection.subtitle')}</p>
            </div>
            <CloseButton label={t('modals.connection.closeModal')} onClick={onClose} />
          </div>

          <div className="flex min-h-0 flex-col gap-4 overflow-y-auto px-5 py-4">
            <section>
              <SectionTitle>{t('modals.connection.parameters')}</SectionTitle>
              <dl
                data-testid="connection-parameters"
                className="grid grid-cols-[6rem_1fr_auto] items-center gap-x-3 gap-y-1.5 text-xs"
              >
                <Param label={t('modals.connection.host')} value={shown.host}>
                  <CopyButton item="host" label={t('modals.connection.host')} copied={copied} onCopy={() => copy('host', shown.host)} />
                </Param>
                <Param label={t('modals.connection.port')} value={String(shown.port)}>
                  <CopyButton item="port" label={t('modals.connection.port')} copied={copied} onCopy={() => copy('port', String(shown.port))} />
                </Param>
                <Param
                  label={t('modals.connection.user')}
                  value={shown.user || t('modals.connection.none')}
                  muted={!shown.user}
                >
                  {shown.user && (
                    <CopyButton item="user" label={t('modals.connection.user')} copied={copied} onCopy={() => copy('user', shown.user)} />
                  )}
                </Param>
                <Param
                  label={t('modals.connection.password')}
                  value={t('modals.connection.passwordTrust')}
                  muted
                />
                <Param label={t('modals.connection.database')} value={shown.database}>
                  <CopyButton
                    item="database"
                    label={t('modals.connection.database')}
                    copied={copied}
                    onCopy={() => copy('database', shown.database)}
                  />
                </Param>
                <dt className="text-muted">{t('modals.connection.status')}</dt>
                <dd data-testid="param-status" className="col-span-2 flex items-center gap-1.5">
                  <span
                    aria-hidden="true"
                    className={`h-1.5 w-1.5 rounded-full ${STATUS_DOT[instance.status] ?? 'bg-line-strong'}`}
                  />
                  {statusText}
                </dd>
              </dl>
            </section>

            <section>
              <SectionTitle>{t('modals.connection.connectionURI')}</SectionTitle>
              <div className="flex items-center gap-2 rounded-md border border-line bg-app px-3 py-2">
                <code data-testid="connection-uri" className="selectable min-w-0 flex-1 truncate font-mono text-xs">
                  {shown.uri}
                </code>
                <button
                  type="button"
                  // Says what it copies, as the parameters' copy buttons do.
                  aria-label={`${t('common.copy')} ${t('modals.connection.connectionURI')}`}
                  onClick={() => void copy('uri', shown.uri)}
                  className={`inline-flex shrink-0 items-center gap-1 rounded px-1.5 py-0.5 text-[11px] font-medium transition-colors hover:bg-raised ${
                    copied === 'uri' ? 'text-ok' : 'text-muted hover:text-fg'
                  }`}
                >
                  {copied === 'uri' ? <Check size={12} /> : <Copy size={12} />}
                  {copied === 'uri' ? t('modals.connection.copiedURI') : t('modals.connection.copy')}
                </button>
              </div>
            </section>

            <section>
              <SectionTitle id={`${titleId}-snippets`}>{t('modals.connection.codeSnippets')}</SectionTitle>
              <div className="overflow-hidden rounded-md border border-line bg-app">
                <div className="flex items-center border-b border-line px-1.5">
                  {/* The tabs pattern: one Tab stop (the chosen tab), the arrows
                      and Home/End move between the tabs and choose as they go. */}
                  <div
                    role="tablist"
                    aria-labelledby={`${titleId}-snippets`}
                    onKeyDown={(e) => {
                      const next = tabAfterKey(tab, e.key);
                      if (!next) return;
                      e.preventDefault();
                      setTab(next);
                      e.currentTarget.querySelector<HTMLElement>(`[data-tab="${next}"]`)?.focus();
                    }}
                    className="flex flex-1 gap-0.5"
                  >
                    {SNIPPET_TABS.map((name) => (
                      <button
                        key={name}
                        type="button"
                        role="tab"
                        id={`${titleId}-tab-${name}`}
                        aria-selected={tab === name}
                        aria-controls={`${titleId}-snippet`}
                        tabIndex={tab === name ? 0 : -1}
                        data-tab={name}
                        onClick={() => setTab(name)}
                        className={`-mb-px border-b-2 px-2.5 py-1.5 font-mono text-[11px] transition-colors ${
                          tab === name
                            ? 'border-accent text-fg'
                            : 'border-transparent text-muted hover:text-fg'
                        }`}
                      >
                        {name}
                      </button>
                    ))}
                  </div>
                  <button
                    type="button"
                    aria-label={t('modals.connection.copySnippet')}
                    data-tip={t('modals.connection.copySnippet')}
                    onClick={() => void copy('snippet', code)}
                    className={`inline-flex h-6 w-6 items-center justify-center rounded transition-colors hover:bg-raised ${
                      copied === 'snippet' ? 'text-ok' : 'text-muted hover:text-fg'
                    }`}
                  >
                    {copied === 'snippet' ? <Check size={13} /> : <Copy size={13} />}
                  </button>
                </div>
                {/* A fixed height, whatever the snippet's length: the dialog keeps its
                    size, so the tab strip stays under the pointer from tab to tab. */}
                <pre
                  id={`${titleId}-snippet`}
                  role="tabpanel"
                  aria-labelledby={`${titleId}-tab-${tab}`}
                  data-testid="connection-snippet"
                  className="h-48 overflow-auto px-3 py-2.5 font-mono text-[11px] leading-relaxed [tab-size:4]"
                >
                  {code}
                </pre>
              </div>
            </section>
          </div>

          <div className="flex justify-end border-t border-line px-5 py-3">
            <button type="button" onClick={onClose} className={BUTTON_PRIMARY}>
              {t('modals.connection.done')}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

function SectionTitle({ id, children }: { id?: string; children: ReactNode }) {
  return (
    <h3 id={id} className="mb-2 text-[11px] font-semibold uppercase tracking-wide text-muted">
      {children}
    </h3>
  );
}

/** The tab a key moves to from `current`, round at the ends; null for other keys. */
function tabAfterKey(current: SnippetTab, key: string): SnippetTab | null {
  const at = SNIPPET_TABS.indexOf(current);
  const last = SNIPPET_TABS.length - 1;
  switch (key) {
    case 'ArrowRight':
      return SNIPPET_TABS[at === last ? 0 : at + 1];
    case 'ArrowLeft':
      return SNIPPET_TABS[at <= 0 ? last : at - 1];
    case 'Home':
      return SNIPPET_TABS[0];
    case 'End':
      return SNIPPET_TABS[last];
    default:
      return null;
  }
}

function Param(props: { label: string; value: string; muted?: boolean; children?: ReactNode }) {
  return (
    <>
      <dt className="text-muted">{props.label}</dt>
      <dd className={`selectable truncate font-mono ${props.muted ? 'text-muted' : ''}`}>{props.value}</dd>
      <dd className="flex h-5 w-5 items-center justify-center">{props.children}</dd>
    </>
  );
}

function CopyButton(props: { item: string; label: string; copied: string | null; onCopy: () => void }) {
  const { t } = useI18n();
  const done = props.copied === props.item;
  return (
    <button
      type="button"
      data-copy={props.item}
      aria-label={`${t('common.copy')} ${props.label}`}
      data-tip={t('common.copy')}
      onClick={props.onCopy}
      className={`inline-flex h-5 w-5 items-center justify-center rounded transition-colors hover:bg-raised ${
        done ? 'text-ok' : 'text-muted hover:text-fg'
      }`}
    >
      {done ? <Check size={12} /> : <Copy size={12} />}
    </button>
  );
}
