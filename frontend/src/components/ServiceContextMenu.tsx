import {
  Copy,
  FolderOpen,
  Hash,
  Play,
  Plug,
  ScrollText,
  Settings,
  Square,
  SquareTerminal,
  Trash2,
  X,
} from 'lucide-react';
import { useEffect, useRef, type ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { connectionUri } from '../lib/connectionUri';
import type { Instance } from '../lib/types';
import { MENU_ITEM, onMenuKeyDown, useMenuFocus } from './menuKeys';
import { placeMenu } from './menuPlacement';
import { Spinner } from './Spinner';

export interface ServiceContextMenuProps {
  instance: Instance;
  x: number;
  y: number;
  onClose: () => void;
  onStart?: (id: string) => void;
  onStop?: (id: string) => void;
  onOpenConnect?: (instance: Instance) => void;
  onOpenTerminal?: (instance: Instance) => void;
  onOpenLogs?: (instance: Instance) => void;
  onOpenDataDir?: (instance: Instance) => void;
  onOpenEdit?: (instance: Instance) => void;
  onDelete?: (instance: Instance) => void;
  onCopyURI?: (uri: string) => void;
  onCopyPort?: (port: number) => void;
}

export function ServiceContextMenu(props: ServiceContextMenuProps) {
  const { instance, x, y, onClose } = props;
  const { t } = useI18n();
  const menuRef = useRef<HTMLDivElement>(null);
  const pos = placeMenu(x, y, window.innerWidth, window.innerHeight);
  useMenuFocus(menuRef);

  useEffect(() => {
    const onPointer = (e: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    // Capture: a scroll of any inner element counts, and scroll events do not bubble.
    const onScroll = () => onClose();
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('scroll', onScroll, true);
    };
  }, [onClose]);

  const run = (action: () => void) => () => {
    action();
    onClose();
  };

  const { status } = instance;
  const downloading = status === 'downloading';
  const transition = status === 'starting' || status === 'stopping';
  const running = status === 'running';

  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label={instance.name}
      data-testid="service-context-menu"
      onKeyDown={(e) => onMenuKeyDown(e, onClose)}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
      className="fixed z-50 w-[220px] overflow-hidden rounded-lg border border-line bg-panel py-1 text-sm shadow-xl shadow-black/30"
      style={{ left: pos.x, top: pos.y }}
    >
      <div className="flex items-baseline gap-0.5 border-b border-line px-3 pb-1.5 pt-1 text-xs">
        <span className="truncate font-semibold">{instance.name}</span>
        <span className="font-mono text-muted">:{instance.port}</span>
      </div>
      {!downloading &&
        (transition ? (
          <Item disabled icon={<Spinner size={14} />}>
            {status === 'starting' ? t('contextMenu.starting') : t('contextMenu.stopping')}
          </Item>
        ) : running ? (
          <Item icon={<Square size={13} />} onClick={run(() => props.onStop?.(instance.id))}>
            {t('contextMenu.stopService')}
          </Item>
        ) : (
          <Item icon={<Play size={13} />} onClick={run(() => props.onStart?.(instance.id))}>
            {t('contextMenu.startService')}
          </Item>
        ))}
      <Item icon={<Plug size={14} />} onClick={run(() => props.onOpenConnect?.(instance))}>
        {t('contextMenu.connectionInfo')}
      </Item>
      <Item icon={<SquareTerminal size={14} />} onClick={run(() => props.onOpenTerminal?.(instance))}>
        {t('contextMenu.openInTerminal')}
      </Item>
      <Item icon={<ScrollText size={14} />} onClick={run(() => props.onOpenLogs?.(instance))}>
        {t('contextMenu.viewLogs')}
      </Item>
      <Item icon={<FolderOpen size={14} />} onClick={run(() => props.onOpenDataDir?.(instance))}>
        {t('contextMenu.openDataFolder')}
      </Item>
      <Item icon={<Settings size={14} />} onClick={run(() => props.onOpenEdit?.(instance))}>
        {t('contextMenu.settings')}
      </Item>
      <Divider />
      <Item
        icon={<Copy size={14} />}
        onClick={run(() => props.onCopyURI?.(connectionUri(instance)))}
      >
        {t('contextMenu.copyConnectionURI')}
      </Item>
      <Item icon={<Hash size={14} />} onClick={run(() => props.onCopyPort?.(instance.port))}>
        {t('contextMenu.copyPort')}
      </Item>
      <Divider />
      <Item
        danger
        icon={downloading ? <X size={14} /> : <Trash2 size={14} />}
        onClick={run(() => props.onDelete?.(instance))}
      >
        {downloading ? t('contextMenu.cancelAndRemove') : t('contextMenu.deleteDatabase')}
      </Item>
    </div>
  );
}

function Divider() {
  return <div role="separator" className="my-1 h-px bg-line" />;
}

function Item(props: {
  icon: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  danger?: boolean;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      // Marked rather than disabled: the start item turns busy while it may
      // have the focus (a start begun elsewhere), and a disabled item would
      // drop the focus out of the menu.
      aria-disabled={props.disabled || undefined}
      onClick={props.disabled ? undefined : props.onClick}
      className={`${MENU_ITEM} flex w-full items-center gap-2.5 px-3 py-1 text-left transition-colors hover:bg-raised aria-disabled:cursor-default aria-disabled:text-busy aria-disabled:hover:bg-transparent ${
        props.danger ? 'text-bad' : ''
      }`}
    >
      <span className="inline-flex w-4 justify-center text-muted">{props.icon}</span>
      {props.children}
    </button>
  );
}
