// The only way components reach the backend: `api` for calls, `events` for
// what the backend sends. In the desktop window both go over window.velmora;
// in a plain browser the development mock answers instead.
import { bridgeApp, bridgeEvents, type BridgeListener } from './bridge';
import { API_BINDINGS, CHECK_PORT_FOR_INSTANCE, type ApiBinding } from './methods';
import { mock, mockEventBus } from './mock';
import type {
  BackendEventName,
  BackendEvents,
  ConnectionDetails,
  CreateInstanceRequest,
  Instance,
  ReleaseInfo,
  UpdateProgress,
} from './types';

/** True in the desktop window; looked up on every call, never cached. */
export function isBridgeAvailable(): boolean {
  return bridgeApp() !== undefined;
}

function invoke<R>(binding: ApiBinding, args: unknown[], fromMock: () => Promise<R>): Promise<R> {
  const app = bridgeApp();
  if (app === undefined) return fromMock();
  const method = app[binding.method];
  if (typeof method !== 'function') {
    if (binding.mockFallback) return fromMock();
    return Promise.reject(new Error(`backend method ${binding.method} is not available`));
  }
  try {
    return Promise.resolve(method(...args)) as Promise<R>;
  } catch (err) {
    return Promise.reject(err);
  }
}

const b = API_BINDINGS;

export const api = {
  isBridgeAvailable,

  listInstances: (): Promise<Instance[] | null> =>
    invoke(b.listInstances, [], () => mock.listInstances()),
  getInstance: (id: string): Promise<Instance | null> =>
    invoke(b.getInstance, [id], () => mock.getInstance(id)),
  createInstance: (req: CreateInstanceRequest): Promise<Instance> =>
    invoke(b.createInstance, [req], () => mock.createInstance(req)),
  startInstance: (id: string): Promise<void> =>
    invoke(b.startInstance, [id], () => mock.startInstance(id)),
  stopInstance: (id: string): Promise<void> =>
    invoke(b.stopInstance, [id], () => mock.stopInstance(id)),
  startAll: (): Promise<void> => invoke(b.startAll, [], () => mock.startAll()),
  stopAll: (): Promise<void> => invoke(b.stopAll, [], () => mock.stopAll()),
  deleteInstance: (id: string): Promise<void> =>
    invoke(b.deleteInstance, [id], () => mock.deleteInstance(id)),
  updateInstance: (id: string, name: string, port: number): Promise<void> =>
    invoke(b.updateInstance, [id, name, port], () => mock.updateInstance(id, name, port)),
  connectionDetails: (id: string): Promise<ConnectionDetails> =>
    invoke(b.connectionDetails, [id], () => mock.connectionDetails(id)),
  downloadEngine: (engine: string, version: string): Promise<void> =>
    invoke(b.downloadEngine, [engine, version], () => mock.downloadEngine(engine, version)),
  availableVersions: (engine: string): Promise<string[] | null> =>
    invoke(b.availableVersions, [engine], () => mock.availableVersions(engine)),
  suggestName: (engine: string, version = ''): Promise<string> =>
    invoke(b.suggestName, [engine, version], () => mock.suggestName(engine, version)),
  suggestPort: (engine: string): Promise<number> =>
    invoke(b.suggestPort, [engine], () => mock.suggestPort(engine)),

  /**
   * Whether a port is free. With an instance id and a backend that has
   * CheckPortForInstance, that instance's own port counts as free.
   */
  checkPort: (port: number, id?: string): Promise<boolean> => {
    const app = bridgeApp();
    if (id && app !== undefined && typeof app[CHECK_PORT_FOR_INSTANCE] === 'function') {
      return invoke({ method: CHECK_PORT_FOR_INSTANCE }, [port, id], () => mock.checkPort(port, id));
    }
    return invoke(b.checkPort, [port], () => mock.checkPort(port, id));
  },

  getLogs: (id: string, lines: number): Promise<string> =>
    invoke(b.getLogs, [id, lines], () => mock.getLogs(id, lines)),
  openDataDir: (id: string): Promise<void> =>
    invoke(b.openDataDir, [id], () => mock.openDataDir(id)),
  openTerminal: (id: string): Promise<void> =>
    invoke(b.openTerminal, [id], () => mock.openTerminal(id)),
  getLaunchOnLogin: (): Promise<boolean> =>
    invoke(b.getLaunchOnLogin, [], () => mock.getLaunchOnLogin()),
  setLaunchOnLogin: (on: boolean): Promise<void> =>
    invoke(b.setLaunchOnLogin, [on], () => mock.setLaunchOnLogin(on)),
  getOpenInMenuBar: (): Promise<boolean> =>
    invoke(b.getOpenInMenuBar, [], () => mock.getOpenInMenuBar()),
  setOpenInMenuBar: (on: boolean): Promise<void> =>
    invoke(b.setOpenInMenuBar, [on], () => mock.setOpenInMenuBar(on)),
  getAppVersion: (): Promise<string> => invoke(b.getAppVersion, [], () => mock.getAppVersion()),
  checkForUpdates: (): Promise<ReleaseInfo | null> =>
    invoke(b.checkForUpdates, [], () => mock.checkForUpdates()),
  openURL: (url: string): Promise<void> => invoke(b.openURL, [url], () => mock.openURL(url)),
  downloadUpdate: (): Promise<void> => invoke(b.downloadUpdate, [], () => mock.downloadUpdate()),
  getUpdateProgress: (): Promise<UpdateProgress> =>
    invoke(b.getUpdateProgress, [], () => mock.getUpdateProgress()),
  installUpdate: (): Promise<void> => invoke(b.installUpdate, [], () => mock.installUpdate()),
  quit: (): Promise<void> => invoke(b.quit, [], () => mock.quit()),
  confirmAndQuit: (): Promise<void> => invoke(b.confirmAndQuit, [], () => mock.confirmAndQuit()),
};

export type Api = typeof api;

export type EventListener<K extends BackendEventName> = (...args: BackendEvents[K]) => void;

export const events = {
  /** Subscribes through the shell's event bus, or the mock's without a shell. */
  on<K extends BackendEventName>(name: K, listener: EventListener<K>): void {
    const bus = bridgeEvents();
    if (typeof bus?.on === 'function') {
      bus.on(name, listener as unknown as BridgeListener);
      return;
    }
    let listeners = mockEventBus.get(name);
    if (!listeners) {
      listeners = new Set();
      mockEventBus.set(name, listeners);
    }
    listeners.add(listener as unknown as BridgeListener);
  },

  /** Removes every listener of the name; the bus has no way to remove just one. */
  off(name: BackendEventName): void {
    const bus = bridgeEvents();
    if (typeof bus?.off === 'function') {
      bus.off(name);
      return;
    }
    mockEventBus.delete(name);
  },

  /** Subscribes to "update:progress"; the returned function removes all its listeners. */
  onUpdateProgress(listener: EventListener<'update:progress'>): () => void {
    events.on('update:progress', listener);
    return () => events.off('update:progress');
  },
};
