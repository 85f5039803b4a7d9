import { ChevronDown, Plus, SlidersHorizontal } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { engineCatalog, QUICK_ADD_ENGINES } from '../lib/engines';
import { EngineMark } from './EngineMark';
import { MENU_ITEM, onMenuKeyDown, useMenuFocus } from './menuKeys';
import { Spinner } from './Spinner';

export interface AddServiceMenuProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  creatingEngine: string | null;
  onQuickCreate: (engine: string) => void;
  onOpenCreateModal: () => void;
  /** Engines this system has no version of: listed, but not offered. */
  unavailable?: ReadonlySet<string>;
}

export function AddServiceMenu(props: AddServiceMenuProps) {
  const { t } = useI18n();
  const { open, onOpenChange, creatingEngine } = props;
  const wrapRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: MouseEvent) => {
      if (wrapRef.current && !wrapRef.current.contains(e.target as Node)) onOpenChange(false);
    };
    document.addEventListener('mousedown', onPointer);
    return () => document.removeEventListener('mousedown', onPointer);
  }, [open, onOpenChange]);

  const busy = creatingEngine !== null;
  const busyLabel = busy
    ? (engineCatalog[creatingEngine]?.label ?? t('toasts.databaseFallback'))
    : '';

  return (
    <div ref={wrapRef} className="relative">
      <button
        type="button"
        id="btn-add-service-toolbar"
        // While a quick add runs it keeps the focus (a disabled button would
        // drop it onto the page) and ignores presses.
        aria-disabled={busy || undefined}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => {
          if (!busy) onOpenChange(!open);
        }}
        onKeyDown={(e) => {
          if (busy) return;
          if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
            e.preventDefault();
            onOpenChange(true);
          }
        }}
        className="inline-flex h-8 items-center gap-1.5 rounded-md bg-accent px-3 text-xs font-semibold text-white transition-opacity hover:opacity-90 aria-disabled:cursor-default aria-disabled:opacity-70"
      >
        {busy ? (
          <>
            <Spinner size={13} />
            {t('toolbar.addingService', { engine: busyLabel })}
          </>
        ) : (
          <>
            <Plus size={14} />
            {t('toolbar.addService')}
            <ChevronDown size={13} className={open ? 'rotate-180' : ''} />
          </>
        )}
      </button>
      {open && !busy && (
        <AddMenuList
          onClose={() => onOpenChange(false)}
          onQuickCreate={props.onQuickCreate}
          onOpenCreateModal={props.onOpenCreateModal}
          unavailable={props.unavailable}
        />
      )}
    </div>
  );
}

const ITEM = `${MENU_ITEM} flex w-full items-center gap-2.5 px-3 py-1.5 text-left text-sm hover:bg-raised`;

function AddMenuList(props: {
  onClose: () => void;
  onQuickCreate: (engine: string) => void;
  onOpenCreateModal: () => void;
  unavailable?: ReadonlySet<string>;
}) {
  const { t } = useI18n();
  const menuRef = useRef<HTMLDivElement>(null);
  useMenuFocus(menuRef);
  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label={t('toolbar.addService')}
      data-testid="add-service-menu"
      onKeyDown={(e) => onMenuKeyDown(e, props.onClose)}
      className="absolute right-0 top-full z-40 mt-1.5 w-56 overflow-hidden rounded-lg border border-line bg-panel py-1 shadow-xl shadow-black/30"
    >
      <div className="px-3 pb-1 pt-1.5 text-[10px] font-semibold uppercase tracking-wider text-muted">
        {t('toolbar.quickAdd')}
      </div>
      {QUICK_ADD_ENGINES.map((engine) => {
        // Still reached with the arrows, so that the reason is read out too.
        const notAvailable = props.unavailable?.has(engine) ?? false;
        return (
          <button
            key={engine}
            type="button"
            role="menuitem"
            tabIndex={-1}
            id={`btn-quick-add-menu-${engine}`}
            aria-disabled={notAvailable || undefined}
            onClick={() => {
              if (!notAvailable) props.onQuickCreate(engine);
            }}
            className={`${ITEM} ${notAvailable ? 'cursor-default opacity-60 hover:bg-transparent' : ''}`}
          >
            <EngineMark engine={engine} size="sm" />
            {notAvailable ? (
              <span className="flex flex-col">
                {engineCatalog[engine].label}
                <span className="text-[11px] text-muted">{t('common.notAvailable')}</span>
              </span>
            ) : (
              engineCatalog[engine].label
            )}
          </button>
        );
      })}
      <div role="separator" className="my-1 h-px bg-line" />
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        id="btn-add-custom-instance"
        onClick={() => {
          props.onClose();
          props.onOpenCreateModal();
        }}
        className={ITEM}
      >
        <span className="inline-flex h-6 w-6 items-center justify-center text-muted">
          <SlidersHorizontal size={14} />
        </span>
        {t('toolbar.customInstance')}
      </button>
    </div>
  );
}
