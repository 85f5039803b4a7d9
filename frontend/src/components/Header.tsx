import { BookOpen, Info, Moon, Power, RefreshCw, Sun } from 'lucide-react';
import type { ReactNode } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import type { ReleaseInfo } from '../lib/types';
import { ProductIcon } from './ProductIcon';

export interface HeaderProps {
  refreshing: boolean;
  onRefresh: () => void;
  onOpenDocs: () => void;
  isDark: boolean;
  onToggleTheme: () => void;
  /** Release information with has_update, or null. */
  update: ReleaseInfo | null;
  onOpenAbout: () => void;
  onQuit: () => void;
  launchAtLogin: boolean;
  onLaunchAtLoginChange: (on: boolean) => void;
  trayIcon: boolean;
  onTrayIconChange: (on: boolean) => void;
}

export function Header(props: HeaderProps) {
  const { t } = useI18n();
  const { update } = props;
  return (
    <header className="flex h-14 shrink-0 items-center justify-between border-b border-line bg-panel px-4">
      <div className="flex items-center gap-2.5">
        <ProductIcon size={28} />
        <span className="text-base font-semibold tracking-tight">Velmora</span>
      </div>
      <div className="flex items-center gap-1">
        <button
          type="button"
          id="btn-refresh"
          data-tip={t('header.refreshServices')}
          // While it spins it keeps the focus (a disabled button would drop
          // it onto the page) and ignores presses.
          aria-disabled={props.refreshing || undefined}
          onClick={() => {
            if (!props.refreshing) props.onRefresh();
          }}
          className={`${BUTTON} gap-1.5 px-2.5`}
        >
          <RefreshCw size={14} className={props.refreshing ? 'animate-spin' : ''} />
          {t('common.refresh')}
        </button>
        <button
          type="button"
          id="btn-docs"
          data-tip={t('header.docsTooltip')}
          onClick={props.onOpenDocs}
          className={`${BUTTON} gap-1.5 px-2.5`}
        >
          <BookOpen size={14} />
          {t('header.docs')}
        </button>
        <IconButton
          id="btn-theme-toggle"
          title={props.isDark ? t('header.switchToLightMode') : t('header.switchToDarkMode')}
          label={t('header.toggleTheme')}
          onClick={props.onToggleTheme}
        >
          {props.isDark ? <Sun size={15} /> : <Moon size={15} />}
        </IconButton>
        {update && (
          <button
            type="button"
            id="btn-update-pill"
            title={update.release_name}
            onClick={props.onOpenAbout}
            className="inline-flex h-7 items-center rounded-full border border-accent/50 bg-accent/15 px-2.5 text-xs font-medium text-accent hover:bg-accent/25"
          >
            {t('modals.about.updatePill', { version: update.latest_version })}
          </button>
        )}
        <IconButton
          id="btn-about"
          title={t('header.aboutVElmora')}
          label={t('common.about')}
          onClick={props.onOpenAbout}
        >
          <Info size={15} />
          {update && (
            <span
              data-testid="update-dot"
              className="absolute right-1 top-1 h-1.5 w-1.5 rounded-full bg-accent"
            />
          )}
        </IconButton>
        <IconButton
          id="btn-quit"
          title={t('header.quitTooltip')}
          label={t('header.quit')}
          onClick={props.onQuit}
        >
          <Power size={15} />
        </IconButton>
        <span aria-hidden="true" className="px-1.5 text-line-strong">
          |
        </span>
        <Switch
          id="switch-launch-at-login"
          checked={props.launchAtLogin}
          onChange={props.onLaunchAtLoginChange}
          label={t('header.launchAtLogin')}
        />
        <Switch
          id="switch-tray-icon"
          checked={props.trayIcon}
          onChange={props.onTrayIconChange}
          label={t('header.trayIcon')}
        />
      </div>
    </header>
  );
}

const BUTTON =
  'relative inline-flex h-7 items-center justify-center rounded-md text-xs font-medium text-muted transition-colors hover:bg-raised hover:text-fg aria-disabled:cursor-default aria-disabled:opacity-60';

// Its tooltip is the page's own (data-tip), which keyboard focus shows too.
function IconButton(props: {
  id: string;
  title: string;
  label: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      id={props.id}
      data-tip={props.title}
      aria-label={props.label}
      onClick={props.onClick}
      className={`${BUTTON} w-7`}
    >
      {props.children}
    </button>
  );
}

function Switch(props: {
  id: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
}) {
  return (
    <label
      htmlFor={props.id}
      className="ml-1.5 inline-flex cursor-pointer items-center gap-1.5 text-xs text-muted hover:text-fg"
    >
      <input
        id={props.id}
        type="checkbox"
        checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
        className="h-3.5 w-3.5 cursor-pointer accent-[var(--vm-blue)]"
      />
      {props.label}
    </label>
  );
}
