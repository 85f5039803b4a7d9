import {
  Check,
  Copy,
  FolderOpen,
  Play,
  Plug,
  ScrollText,
  Settings,
  Square,
  SquareTerminal,
  Trash2,
  X,
} from 'lucide-react';
import {
  memo,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
} from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { api } from '../lib/api';
import { copyText } from '../lib/clipboard';
import { connectionUri } from '../lib/connectionUri';
import type { DownloadProgress, Instance } from '../lib/types';
import { EngineMark, VersionBadge } from './EngineMark';
import { rowView, type BusyView, type IdleView, type StatusChip } from './rowState';
import { Spinner } from './Spinner';

export interface ServiceRowProps {
  instance: Instance;
  downloadProgress?: DownloadProgress;
  onStart?: (id: string) => void;
  onStop?: (id: string) => void;
  onOpenEdit?: (instance: Instance) => void;
  onOpenConnect?: (instance: Instance) => void;
  onOpenTerminal?: (instance: Instance) => void;
  onOpenLogs?: (instance: Instance) => void;
  onOpenDataDir?: (instance: Instance) => void;
  onDelete?: (instance: Instance) => void;
  /** Opens the context menu at a point of the window (the pointer's, or the row's from the keyboard). */
  onContextMenu?: (at: { clientX: number; clientY: number }, instance: Instance) => void;
  /** The text of the row's last failure, kept until its next start, stop or edit. */
  failureOf?: (id: string) => string | undefined;
  /** The row's place in its list (1-based), when it is an item of one. */
  posInSet?: number;
  /** How many rows its list has, drawn or not. */
  setSize?: number;
}

const COPIED_MS = 2000;

// A row is drawn again only when what it shows changes: a scroll or a
// filter change of the list leaves the rows already drawn as they are.
export const ServiceRow = memo(function ServiceRow(props: ServiceRowProps) {
  const { instance, downloadProgress, onContextMenu, posInSet, setSize } = props;
  const view = rowView(instance.status, downloadProgress);
  const failure = props.failureOf?.(instance.id);
  const failureId = `row-failure-${instance.id}`;

  const handleContextMenu = (e: MouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    e.stopPropagation();
    // A menu asked for from the keyboard has no pointer: it opens on the row.
    onContextMenu?.(e.button === 2 ? e : rowPoint(e.currentTarget), instance);
  };

  const handleKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) {
      e.preventDefault();
      e.stopPropagation();
      onContextMenu?.(rowPoint(e.currentTarget), instance);
    }
  };

  return (
    <div
      id={`service-row-${instance.id}`}
      data-status={instance.status}
      role={posInSet ? 'listitem' : undefined}
      aria-posinset={posInSet}
      aria-setsize={setSize}
      aria-label={instance.name}
      aria-describedby={failure ? failureId : undefined}
      // Focusable, so its context menu can be opened from the keyboard.
      tabIndex={0}
      onContextMenu={handleContextMenu}
      onKeyDown={handleKeyDown}
      className="group flex outline-none focus-visible:ring-2 focus-visible:ring-accent items-center gap-3 rounded-lg border border-line bg-panel px-3 py-2.5 transition-colors hover:border-line-strong"
    >
      <EngineMark engine={instance.engine} />
      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          <span title={instance.name} className="truncate text-sm font-semibold">
            {instance.name}
          </span>
          <VersionBadge engine={instance.engine} version={instance.version} />
          {!view.busy && <StatusBadge chip={view.chip} failure={failure} />}
        </div>
        {failure && (
          <span id={failureId} data-testid="row-failure" className="sr-only">
            {failure}
          </span>
        )}
        <SecondLine instance={instance} view={view} />
      </div>
      {view.busy ? <BusyActions {...props} view={view} /> : <IdleActions {...props} view={view} />}
    </div>
  );
});

function rowPoint(row: HTMLElement) {
  const box = row.getBoundingClientRect();
  return { clientX: box.left + 16, clientY: box.top + box.height / 2 };
}

const CHIP_TEXT = {
  running: 'status.running',
  starting: 'status.starting',
  stopping: 'status.stopping',
  error: 'status.error',
  stopped: 'status.stopped',
} as const;

function StatusBadge({ chip, failure }: { chip: StatusChip; failure?: string }) {
  const { t } = useI18n();
  let mark: ReactNode;
  let tone = 'text-muted';
  if (chip === 'running') {
    tone = 'text-ok';
    mark = <PulseDot />;
  } else if (chip === 'starting' || chip === 'stopping') {
    tone = 'text-busy';
    mark = <Spinner size={11} />;
  } else if (chip === 'error') {
    tone = 'text-bad';
    mark = <span className="h-1.5 w-1.5 rounded-full bg-bad" />;
  } else {
    mark = <span className="h-1.5 w-1.5 rounded-full bg-line-strong" />;
  }
  return (
    <span
      data-testid="status-chip"
      title={failure}
      className={`inline-flex shrink-0 items-center gap-1.5 text-[11px] font-medium ${tone}`}
    >
      {mark}
      {t(CHIP_TEXT[chip])}
    </span>
  );
}

/**
 * The running dot. Every dot's pulse is set to the page's clock, so all rows
 * change together: one repaint per step, however many rows run and whenever
 * they started.
 */
function PulseDot() {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    for (const animation of ref.current?.getAnimations?.() ?? []) animation.startTime = 0;
  }, []);
  return <span ref={ref} data-testid="pulse-dot" className="pulse-dot h-1.5 w-1.5 rounded-full bg-ok" />;
}

function SecondLine({ instance, view }: { instance: Instance; view: BusyView | IdleView }) {
  const { t } = useI18n();
  return (
    <div className="mt-0.5 flex min-w-0 items-center gap-1.5 text-xs text-muted">
      <span className="font-mono">{t('serviceRow.port', { port: instance.port })}</span>
      <span aria-hidden="true">•</span>
      {view.busy ? (
        <span data-testid="progress-detail" className="truncate">
          {'raw' in view.detail ? view.detail.raw : t(view.detail.key, view.detail.params)}
        </span>
      ) : (
        <CopyUriButton instance={instance} />
      )}
    </div>
  );
}

function CopyUriButton({ instance }: { instance: Instance }) {
  const { t } = useI18n();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const uri = connectionUri(instance);

  const copy = async (e: MouseEvent) => {
    e.stopPropagation();
    try {
      await copyText(uri);
    } catch (err) {
      console.error('Copy failed:', err);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <button
      type="button"
      onClick={copy}
      title={t('serviceRow.clickToCopy', { uri })}
      aria-label={t('serviceRow.copyConnectionURI', { uri })}
      className={`inline-flex items-center gap-1 rounded px-1 hover:bg-raised hover:text-fg ${
        copied ? 'text-ok' : ''
      }`}
    >
      {copied ? <Check size={12} /> : <Copy size={12} />}
      {copied ? t('serviceRow.copiedURI') : t('serviceRow.copyURI')}
    </button>
  );
}

function BusyActions({ instance, onDelete, view }: ServiceRowProps & { view: BusyView }) {
  const { t } = useI18n();
  return (
    <div className="flex shrink-0 items-center gap-3">
      <div className="w-40">
        <div className="mb-1 flex items-center justify-between text-[11px] text-busy">
          <span className="inline-flex items-center gap-1.5">
            <Spinner size={11} />
            <span data-testid="progress-phase">{t(view.phaseWord)}</span>
          </span>
          {view.percent !== null && <span className="font-mono">{view.percent}%</span>}
        </div>
        <div className="h-1.5 overflow-hidden rounded-full bg-raised">
          <div
            data-testid="progress-bar"
            data-width={view.bar === 'pulse' ? 'pulse' : String(view.bar)}
            className={`h-full rounded-full bg-accent ${view.bar === 'pulse' ? 'w-full animate-pulse' : ''}`}
            style={view.bar === 'pulse' ? undefined : { width: `${view.bar}%` }}
          />
        </div>
      </div>
      {onDelete && (
        <IconButton
          id={`btn-delete-${instance.id}`}
          label={t('serviceRow.cancelAndRemove')}
          onClick={() => onDelete(instance)}
          danger
        >
          <X size={15} />
        </IconButton>
      )}
    </div>
  );
}

function IdleActions(props: ServiceRowProps & { view: IdleView }) {
  const { t } = useI18n();
  const { instance, view, onStart, onStop, onOpenConnect, onOpenTerminal, onOpenLogs } = props;
  const { onOpenDataDir, onOpenEdit, onDelete } = props;
  const transition = view.toggle === 'starting' || view.toggle === 'stopping';
  const running = view.toggle === 'stop';

  const openDataDir = () => {
    if (onOpenDataDir) onOpenDataDir(instance);
    else api.openDataDir(instance.id).catch((err) => console.error('Open data folder failed:', err));
  };

  const toggleClass = running
    ? 'border-line text-fg hover:border-bad hover:text-bad'
    : 'border-ok/40 bg-ok/10 text-ok hover:bg-ok/20';

  return (
    <div className="flex shrink-0 items-center gap-1">
      <button
        type="button"
        id={`btn-toggle-${instance.id}`}
        // Not `disabled`: the web view would drop the focus onto the page for
        // the whole transition. It keeps the focus and ignores presses instead.
        aria-disabled={transition || undefined}
        aria-label={running ? t('serviceRow.stopDatabase') : t('serviceRow.startDatabase')}
        onClick={() => {
          if (transition) return;
          if (running) onStop?.(instance.id);
          else onStart?.(instance.id);
        }}
        className={`mr-1 inline-flex h-7 min-w-[76px] items-center justify-center gap-1.5 rounded-md border px-2.5 text-xs font-medium transition-colors ${
          transition ? 'cursor-default border-busy/40 bg-busy/10 text-busy' : toggleClass
        }`}
      >
        {transition ? (
          <>
            <Spinner size={12} />
            {view.toggle === 'starting' ? t('status.starting') : t('status.stopping')}
          </>
        ) : running ? (
          <>
            <Square size={11} fill="currentColor" />
            {t('serviceRow.stop')}
          </>
        ) : (
          <>
            <Play size={11} fill="currentColor" />
            {t('serviceRow.start')}
          </>
        )}
      </button>
      {onOpenConnect && (
        <IconButton
          id={`btn-connect-${instance.id}`}
          title={t('serviceRow.connectionInfoTooltip')}
          label={t('serviceRow.viewConnectionInfo')}
          onClick={() => onOpenConnect(instance)}
        >
          <Plug size={15} />
        </IconButton>
      )}
      {onOpenTerminal && (
        <IconButton
          id={`btn-terminal-${instance.id}`}
          label={t('serviceRow.exportToTerminal')}
          onClick={() => onOpenTerminal(instance)}
        >
          <SquareTerminal size={15} />
        </IconButton>
      )}
      {onOpenLogs && (
        <IconButton
          id={`btn-logs-${instance.id}`}
          title={t('serviceRow.logs')}
          label={t('serviceRow.viewLogs')}
          onClick={() => onOpenLogs(instance)}
        >
          <ScrollText size={15} />
        </IconButton>
      )}
      <IconButton
        title={t('serviceRow.dataFolder')}
        label={t('serviceRow.openDataFolder')}
        onClick={openDataDir}
      >
        <FolderOpen size={15} />
      </IconButton>
      <IconButton
        id={`btn-edit-${instance.id}`}
        title={t('serviceRow.settings')}
        label={t('serviceRow.editSettings')}
        onClick={() => onOpenEdit?.(instance)}
      >
        <Settings size={15} />
      </IconButton>
      {onDelete && (
        <IconButton
          title={t('serviceRow.delete')}
          label={t('serviceRow.deleteDatabase')}
          onClick={() => onDelete(instance)}
          danger
        >
          <Trash2 size={15} />
        </IconButton>
      )}
    </div>
  );
}

function IconButton(props: {
  id?: string;
  title?: string;
  label: string;
  onClick: () => void;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      id={props.id}
      data-tip={props.title ?? props.label}
      aria-label={props.label}
      onClick={props.onClick}
      className={`inline-flex h-7 w-7 items-center justify-center rounded-md text-muted transition-colors hover:bg-raised ${
        props.danger ? 'hover:text-bad' : 'hover:text-fg'
      }`}
    >
      {props.children}
    </button>
  );
}
