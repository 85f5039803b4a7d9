import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AddServiceMenu } from './components/AddServiceMenu';
import { EmptyState, quickAddCardId } from './components/EmptyState';
import { useFocusLanding } from './components/focusLanding';
import { Header } from './components/Header';
import { InstanceList } from './components/InstanceList';
import { AboutModal } from './components/modals/AboutModal';
import { ConnectionModal } from './components/modals/ConnectionModal';
import { DeleteConfirmModal } from './components/modals/DeleteConfirmModal';
import { EditServiceModal } from './components/modals/EditServiceModal';
import { LogsModal } from './components/modals/LogsModal';
import { PAGE_ROOT_ID } from './components/modals/Modal';
import { NewServiceModal } from './components/modals/NewServiceModal';
import { ServiceContextMenu } from './components/ServiceContextMenu';
import { StatusFilterGroup, type StatusFilter, matchesFilter } from './components/StatusFilterGroup';
import { TooltipLayer } from './components/Tooltip';
import { ToastStack, type Toast, type ToastType } from './components/Toasts';
import { useEngineAvailability } from './hooks/useEngineAvailability';
import { useTheme } from './hooks/useTheme';
import { useI18n } from './i18n/I18nProvider';
import { api, events } from './lib/api';
import { copyText } from './lib/clipboard';
import { cleanErrorText, errorMessage, isStillLoading } from './lib/errors';
import { ListOrder } from './lib/listOrder';
import { DOCS_URL } from './lib/site';
import { readStored, STORAGE_KEYS } from './lib/storage';
import type { DownloadProgress, Instance, ReleaseInfo } from './lib/types';

/** Timings of the main window, in ms. */
export const APP_TIMINGS = {
  /** A manual refresh spins at least this long, so a click is always seen. */
  minManualRefresh: 650,
  /** The update check waits until the window has settled. */
  startupUpdateCheck: 1500,
  /** A finished download's progress stays briefly so the bar is seen full. */
  dropCompletedProgress: 500,
};

const EVENT_NAMES = [
  'instance:status',
  'instance:error',
  'download:progress',
  'download:complete',
  'download:error',
] as const;

const progressKey = (engine: string, version: string) => `${engine}:${version}`;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface ContextMenuState {
  instance: Instance;
  x: number;
  y: number;
}

export function AppRoot() {
  const { t } = useI18n();
  const theme = useTheme();

  const [instances, setInstances] = useState<Instance[]>([]);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [creatingEngine, setCreatingEngine] = useState<string | null>(null);
  const [downloadProgress, setDownloadProgress] = useState<Record<string, DownloadProgress>>({});
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [addMenuOpen, setAddMenuOpen] = useState(false);
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const [trayIcon, setTrayIcon] = useState(true);

  const [createOpen, setCreateOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [releaseInfo, setReleaseInfo] = useState<ReleaseInfo | null>(null);
  // While on, only the About dialog's own way out (update or quit) remains.
  const [mandatoryLock, setMandatoryLock] = useState(false);

  const [editInstance, setEditInstance] = useState<Instance | null>(null);
  const [logsInstance, setLogsInstance] = useState<Instance | null>(null);
  const [connectInstance, setConnectInstance] = useState<Instance | null>(null);
  const [deleteInstance, setDeleteInstance] = useState<Instance | null>(null);
  const [contextMenu, setContextMenu] = useState<ContextMenuState | null>(null);

  const [toasts, setToasts] = useState<Toast[]>([]);
  // Engines offered but not to be had here; asked again wherever they are offered.
  const engines = useEngineAvailability();
  // The last failure of each row, kept until its next start, stop or edit:
  // a toast leaves after a few seconds, the reason must not.
  const [failures, setFailures] = useState<Record<string, string>>({});

  // Handlers that outlive a render (events, timers, awaited calls) read these.
  const tRef = useRef(t);
  tRef.current = t;
  const instancesRef = useRef(instances);
  instancesRef.current = instances;
  const deleteInstanceRef = useRef(deleteInstance);
  deleteInstanceRef.current = deleteInstance;
  // Instances whose set-up has been reported failed. A set-up can fail before
  // its create's answer is handled (its events overtake the answer, or the
  // reload after it); that answer then announces nothing more.
  const failedSetUps = useRef(new Set<string>());

  const landing = useFocusLanding(instances, filter);

  const pushToast = useCallback((type: ToastType, text: string, onceOnScreen = false) => {
    const id = `toast-${Date.now()}-${Math.random()}`;
    setToasts((list) =>
      onceOnScreen && list.some((toast) => toast.type === type && toast.text === text)
        ? list
        : [...list, { id, text, type }],
    );
  }, []);

  const noteFailure = useCallback((id: string, text: string) => {
    setFailures((map) => ({ ...map, [id]: text }));
  }, []);

  const clearFailure = useCallback((id: string) => {
    setFailures((map) => withoutKey(map, id));
  }, []);

  const dismissToast = useCallback((id: string) => {
    setToasts((list) => list.filter((toast) => toast.id !== id));
  }, []);

  // Replies and events cross on the way; this decides which of them is newer.
  const [listOrder] = useState(() => new ListOrder());

  const reload = useCallback(async (manual = false) => {
    if (manual) setRefreshing(true);
    const minimum = manual ? sleep(APP_TIMINGS.minManualRefresh) : null;
    const ticket = listOrder.request();
    try {
      const list = listOrder.accept(ticket, (await api.listInstances()) ?? []);
      if (list) setInstances(list);
    } catch (err) {
      console.error('Failed to load instances:', err);
    } finally {
      if (minimum) await minimum;
      setLoading(false);
      if (manual) setRefreshing(false);
    }
  }, [listOrder]);

  const setStatus = useCallback((id: string, status: string) => {
    listOrder.noteStatus(id, status);
    setInstances((list) =>
      list.some((i) => i.id === id) ? list.map((i) => (i.id === id ? { ...i, status } : i)) : list,
    );
  }, [listOrder]);

  const dropProgress = useCallback((key: string) => {
    setDownloadProgress((map) => withoutKey(map, key));
  }, []);

  // A set-up that failed ends without "download:complete" or "download:error"
  // (initialisation, for one): once no instance of an engine version is in
  // set-up any more, its progress is over, whatever event did or did not come.
  useEffect(() => {
    setDownloadProgress((map) => withoutFinishedSetups(map, instances));
  }, [instances]);

  // Start-up: the list, the switches, the backend's events and the update check.
  useEffect(() => {
    let alive = true;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const later = (ms: number, fn: () => void) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        fn();
      }, ms);
      timers.add(timer);
    };

    void reload();
    api
      .getLaunchOnLogin()
      .then((on) => alive && setLaunchAtLogin(!!on))
      .catch((err) => console.error('Failed to read launch at login:', err));
    api
      .getOpenInMenuBar()
      .then((on) => alive && setTrayIcon(!!on))
      .catch((err) => console.error('Failed to read menu bar setting:', err));

    events.on('instance:status', (id, status) => {
      if (status === 'error') failedSetUps.current.add(id);
      setStatus(id, status);
    });
    events.on('instance:error', (id, message) => {
      failedSetUps.current.add(id);
      noteFailure(id, message);
      // A failed set-up sends this and "download:error" with the same text: one failure, one message.
      pushToast('error', message, true);
      void reload();
    });
    events.on('download:progress', (progress) => {
      if (!progress?.engine || !progress.version) return;
      const key = progressKey(progress.engine, progress.version);
      setDownloadProgress((map) => ({ ...map, [key]: progress }));
    });
    events.on('download:complete', (engine, version) => {
      void reload();
      later(APP_TIMINGS.dropCompletedProgress, () => dropProgress(progressKey(engine, version)));
    });
    events.on('download:error', (engine, version, error) => {
      dropProgress(progressKey(engine, version));
      pushToast('error', tRef.current('toasts.downloadFailed', { error }), true);
      void reload();
    });

    later(APP_TIMINGS.startupUpdateCheck, () => {
      api
        .checkForUpdates()
        .then((info) => {
          if (!alive || !info?.has_update) return;
          setReleaseInfo(info);
          if (info.mandatory) {
            setMandatoryLock(true);
            setAboutOpen(true);
          } else if (readStored(STORAGE_KEYS.skippedUpdate) !== info.latest_version) {
            pushToast('info', tRef.current('toasts.updateAvailable', { version: info.latest_version }));
          }
        })
        .catch(() => {
          // An unreachable update server is no news for the user.
        });
    });

    return () => {
      alive = false;
      for (const timer of timers) clearTimeout(timer);
      for (const name of EVENT_NAMES) events.off(name);
    };
  }, [reload, setStatus, dropProgress, pushToast, noteFailure]);

  const showEmptyState = !loading && instances.length === 0;
  const refreshEngines = engines.refresh;
  useEffect(() => refreshEngines(), [refreshEngines]);
  useEffect(() => {
    if (showEmptyState || addMenuOpen || createOpen) refreshEngines();
  }, [showEmptyState, addMenuOpen, createOpen, refreshEngines]);

  // Window-wide: no browser context menu, and Ctrl+Q / Cmd+Q asks to quit.
  useEffect(() => {
    const onContextMenu = (e: Event) => e.preventDefault();
    const onKeyDown = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && (e.key === 'q' || e.key === 'Q')) {
        e.preventDefault();
        api.confirmAndQuit().catch((err) => console.error('Quit failed:', err));
      }
    };
    document.addEventListener('contextmenu', onContextMenu);
    window.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('contextmenu', onContextMenu);
      window.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const nameOf = (id: string) =>
    instancesRef.current.find((i) => i.id === id)?.name || tRef.current('toasts.databaseFallback');

  const handleStart = async (id: string) => {
    if (mandatoryLock) {
      setAboutOpen(true);
      return;
    }
    clearFailure(id);
    setStatus(id, 'starting');
    try {
      await api.startInstance(id);
      await reload();
      pushToast('success', t('toasts.started', { name: nameOf(id) }));
    } catch (err) {
      if (isStillLoading(err)) {
        // Not a failure: the server runs, and its row says "running" once it is ready.
        pushToast('info', t('toasts.stillLoading', { name: nameOf(id) }));
        void reload();
        landing.land({ control: [`btn-toggle-${id}`] });
        return;
      }
      const text = t('toasts.startFailed', { error: errorMessage(err) });
      noteFailure(id, text);
      pushToast('error', text);
      void reload();
    }
    landing.land({ control: [`btn-toggle-${id}`] });
  };

  const handleStop = async (id: string) => {
    clearFailure(id);
    setStatus(id, 'stopping');
    try {
      await api.stopInstance(id);
      await reload();
      pushToast('info', t('toasts.stopped', { name: nameOf(id) }));
    } catch (err) {
      const text = t('toasts.stopFailed', { error: errorMessage(err) });
      noteFailure(id, text);
      pushToast('error', text);
      void reload();
    }
    landing.land({ control: [`btn-toggle-${id}`] });
  };

  // Never rejects: the delete dialog closes whatever happened, and failures are toasts.
  const handleDelete = async (id: string) => {
    const name = deleteInstanceRef.current?.name || t('toasts.databaseFallback');
    try {
      await api.deleteInstance(id);
      listOrder.noteRemoved(id);
      clearFailure(id);
      // The row that takes its place, else the one above it, else the add button.
      const shown = instancesRef.current.filter((i) => matchesFilter(filter, i.status));
      const at = shown.findIndex((i) => i.id === id);
      const neighbour = at < 0 ? undefined : (shown[at + 1] ?? shown[at - 1]);
      const addButtons = ['btn-add-service-toolbar', quickAddCardId('postgresql')];
      // Placed as the dialog closes, since the button that opened it goes with its row.
      landing.land(neighbour ? { row: neighbour.id, otherwise: addButtons } : { control: addButtons });
      setInstances((list) => list.filter((i) => i.id !== id));
      pushToast('info', t('toasts.deleted', { name }));
    } catch (err) {
      pushToast('error', t('toasts.deleteFailed', { error: errorMessage(err) }));
    }
  };

  const handleTerminal = async (instance: Instance) => {
    try {
      await api.openTerminal(instance.id);
      pushToast('info', t('toasts.openedTerminal', { name: instance.name }));
    } catch (err) {
      pushToast('error', messageOr(err, t('toasts.openTerminalFailed')));
    }
  };

  const handleDataDir = async (instance: Instance) => {
    try {
      await api.openDataDir(instance.id);
    } catch (err) {
      pushToast('error', messageOr(err, t('toasts.openFolderFailed')));
    }
  };

  // A create's answer: "Setting up" while the new row downloads, the success
  // only for a row that is ready, and nothing after the row's set-up failed.
  const announceCreated = (created: Instance, name: string, success: string) => {
    if (failedSetUps.current.has(created.id)) return;
    if (created.status === 'downloading') {
      pushToast('info', t('toasts.settingUp', { name, port: created.port }));
    } else {
      pushToast('success', success);
    }
  };

  const quickAddRunning = useRef(false);
  // `from` is the control that asked: focus goes back to it when the add fails.
  const handleQuickAdd = async (engine: string, from: string) => {
    if (mandatoryLock) {
      setAboutOpen(true);
      return;
    }
    if (quickAddRunning.current) return;
    quickAddRunning.current = true;
    setAddMenuOpen(false);
    setCreatingEngine(engine);
    try {
      const port = await api.suggestPort(engine);
      const versions = await api.availableVersions(engine);
      const version = versions?.[0] || 'latest';
      const name = await api.suggestName(engine, version);
      const created = await api.createInstance({ name, engine, version, port });
      announceCreated(created, name, t('toasts.created', { name: created.name, port: created.port }));
      // The asking control keeps the focus until the new row is there to take it.
      landing.land({ row: created.id, otherwise: [from, 'btn-add-service-toolbar'] }, [
        from,
        'btn-add-service-toolbar',
      ]);
      await reload();
    } catch (err) {
      pushToast('error', cleanErrorText(err, t('common.unexpectedError')));
      landing.land({ control: [from] });
    } finally {
      quickAddRunning.current = false;
      setCreatingEngine(null);
    }
  };

  const handleLaunchAtLogin = async (on: boolean) => {
    setLaunchAtLogin(on);
    try {
      await api.setLaunchOnLogin(on);
      pushToast('info', on ? t('toasts.launchOnLoginEnabled') : t('toasts.launchOnLoginDisabled'));
    } catch (err) {
      pushToast('error', t('toasts.launchOnLoginError', { error: errorMessage(err) }));
      setLaunchAtLogin(!on);
    }
  };

  const handleTrayIcon = async (on: boolean) => {
    setTrayIcon(on);
    try {
      await api.setOpenInMenuBar(on);
      pushToast('info', on ? t('toasts.trayIconEnabled') : t('toasts.trayIconDisabled'));
    } catch (err) {
      pushToast('error', t('toasts.trayIconError', { error: errorMessage(err) }));
      setTrayIcon(!on);
    }
  };

  const handleCopyUri = async (uri: string) => {
    try {
      await copyText(uri);
      pushToast('success', t('toasts.copiedURI'));
    } catch (err) {
      console.error('Copy failed:', err);
    }
  };

  const handleCopyPort = async (port: number) => {
    try {
      await copyText(String(port));
      pushToast('success', t('toasts.copiedPort', { port }));
    } catch (err) {
      console.error('Copy failed:', err);
    }
  };

  const openAbout = () => setAboutOpen(true);
  const closeAbout = () => {
    if (!mandatoryLock) setAboutOpen(false);
  };
  const closeContextMenu = useCallback(() => setContextMenu(null), []);
  const openContextMenu = (at: { clientX: number; clientY: number }, instance: Instance) =>
    setContextMenu({ instance, x: at.clientX, y: at.clientY });

  const rowHandlers = {
    onStart: handleStart,
    onStop: handleStop,
    onOpenEdit: setEditInstance,
    onOpenConnect: setConnectInstance,
    onOpenTerminal: handleTerminal,
    onOpenLogs: setLogsInstance,
    onOpenDataDir: handleDataDir,
    onDelete: setDeleteInstance,
    failureOf: (id: string): string | undefined => failures[id],
  };

  const counts = useMemo(
    () => ({
      running: instances.filter((i) => i.status === 'running').length,
      stopped: instances.filter((i) => i.status === 'stopped').length,
    }),
    [instances],
  );
  const visible = instances.filter((i) => matchesFilter(filter, i.status));
  const update = releaseInfo?.has_update ? releaseInfo : null;
  const menuInstance = contextMenu
    ? (instances.find((i) => i.id === contextMenu.instance.id) ?? contextMenu.instance)
    : null;

  return (
    <div className="flex h-full flex-col bg-app text-fg">
      {/* The page, apart from the dialogs, toasts and tooltips drawn over it:
          an open dialog makes it inert. */}
      <div id={PAGE_ROOT_ID} data-testid="page-root" className="flex min-h-0 flex-1 flex-col">
        <Header
          refreshing={refreshing}
          onRefresh={() => void reload(true).then(() => landing.land({ control: ['btn-refresh'] }))}
          onOpenDocs={() =>
            void api.openURL(DOCS_URL).catch((err) => pushToast('error', errorMessage(err)))
          }
          isDark={theme.isDark}
          onToggleTheme={theme.toggle}
          update={update}
          onOpenAbout={openAbout}
          onQuit={() => void api.confirmAndQuit().catch((err) => console.error('Quit failed:', err))}
          launchAtLogin={launchAtLogin}
          onLaunchAtLoginChange={(on) => void handleLaunchAtLogin(on)}
          trayIcon={trayIcon}
          onTrayIconChange={(on) => void handleTrayIcon(on)}
        />

        <main className="flex min-h-0 flex-1 flex-col">
          {loading && (
            <div className="flex flex-1 items-center justify-center text-sm text-muted">
              {t('app.loadingInstances')}
            </div>
          )}
          {/* The list comes before the empty state in the page's order: when the
              first row arrives, it is in the page before the empty state leaves,
              and the empty state's focused card can hand the focus to it. */}
          <div className="contents">
            {!loading && instances.length > 0 && (
              <>
                <div className="flex shrink-0 items-center justify-between px-4 pb-3 pt-4">
                  <StatusFilterGroup filter={filter} counts={counts} onChange={setFilter} />
                  <AddServiceMenu
                    open={addMenuOpen}
                    onOpenChange={setAddMenuOpen}
                    creatingEngine={creatingEngine}
                    onQuickCreate={(engine) => void handleQuickAdd(engine, 'btn-add-service-toolbar')}
                    onOpenCreateModal={() => setCreateOpen(true)}
                    unavailable={engines.unavailable}
                  />
                </div>
                <div data-testid="instance-list" className="min-h-0 flex-1 overflow-y-auto px-4 pb-4">
                  {visible.length > 0 ? (
                    <InstanceList
                      label={t('app.instanceList')}
                      instances={visible}
                      progressOf={(instance) => downloadProgress[progressKey(instance.engine, instance.version)]}
                      {...rowHandlers}
                      onContextMenu={openContextMenu}
                      onRowLeaving={landing.rowLeaving}
                    />
                  ) : (
                    <div className="flex flex-col items-center gap-3 py-16 text-sm text-muted">
                      <span data-testid="no-match">
                        {filter === 'all'
                          ? t('statusFilter.noServicesFoundGeneric')
                          : t('statusFilter.noServicesFound', {
                              status: t(filter === 'running' ? 'status.running' : 'status.stopped'),
                            })}
                      </span>
                      <button
                        type="button"
                        onClick={() => setFilter('all')}
                        className="rounded-md border border-line px-3 py-1 text-xs text-fg hover:bg-raised"
                      >
                        {t('statusFilter.showAll')}
                      </button>
                    </div>
                  )}
                </div>
              </>
            )}
          </div>
          <div className="contents">
            {showEmptyState && (
              <EmptyState
                onQuickCreate={(engine) => void handleQuickAdd(engine, quickAddCardId(engine))}
                onOpenCreateModal={() => setCreateOpen(true)}
                creatingEngine={creatingEngine}
                unavailable={engines.unavailable}
                onLeaveWithFocus={landing.handOff}
              />
            )}
          </div>
        </main>

        {menuInstance && contextMenu && (
          <ServiceContextMenu
            instance={menuInstance}
            x={contextMenu.x}
            y={contextMenu.y}
            onClose={closeContextMenu}
            {...rowHandlers}
            onCopyURI={(uri) => void handleCopyUri(uri)}
            onCopyPort={(port) => void handleCopyPort(port)}
          />
        )}
      </div>

      <NewServiceModal
        isOpen={createOpen}
        onClose={() => setCreateOpen(false)}
        onError={(text) => pushToast('error', text)}
        unavailable={engines.unavailable}
        onCreated={async (created) => {
          announceCreated(created, created.name, t('toasts.createdSuccess'));
          // The control that opened the dialog has the focus back until the new row is there.
          landing.land({ row: created.id, otherwise: ['btn-add-service-toolbar', quickAddCardId('postgresql')] }, [
            'btn-add-service-toolbar',
            'btn-empty-configure-custom',
          ]);
          await reload();
        }}
      />
      <EditServiceModal
        instance={editInstance}
        onClose={() => setEditInstance(null)}
        onUpdated={async () => {
          if (editInstance) clearFailure(editInstance.id);
          await reload();
          pushToast('success', t('toasts.settingsSaved'));
        }}
        onOpenLogs={setLogsInstance}
        onDelete={setDeleteInstance}
        onOpenTerminal={(instance) => void handleTerminal(instance)}
        onOpenDataDir={(instance) => void handleDataDir(instance)}
      />
      <ConnectionModal instance={connectInstance} onClose={() => setConnectInstance(null)} />
      <LogsModal instance={logsInstance} onClose={() => setLogsInstance(null)} />
      <DeleteConfirmModal
        instance={deleteInstance}
        isOpen={deleteInstance !== null}
        onClose={() => setDeleteInstance(null)}
        onConfirm={handleDelete}
        returnFocus={landing.handOff}
      />
      <AboutModal isOpen={aboutOpen} onClose={closeAbout} initialReleaseInfo={releaseInfo} />

      <TooltipLayer />
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}

function withoutFinishedSetups(
  map: Record<string, DownloadProgress>,
  instances: Instance[],
): Record<string, DownloadProgress> {
  const inSetup = new Set(
    instances.filter((i) => i.status === 'downloading').map((i) => progressKey(i.engine, i.version)),
  );
  const finished = Object.keys(map).filter((key) => !inSetup.has(key));
  if (finished.length === 0) return map;
  const next = { ...map };
  for (const key of finished) delete next[key];
  return next;
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

function messageOr(err: unknown, fallback: string): string {
  if (err instanceof Error) return err.message || fallback;
  if (err && typeof err === 'object' && 'message' in err) {
    const message = (err as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return fallback;
}
