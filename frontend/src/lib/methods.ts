// The one place that names the backend's bound methods. The desktop shell
// checks bound-methods.json against its own registry, and test bridges build
// their fakes from it, so a renamed method fails a test instead of a click.
import boundMethods from './bound-methods.json';

export interface BoundMethod {
  /** The method's name on window.velmora.App. */
  name: string;
  /** How many arguments the backend method takes. */
  args: number;
}

/** Every method the application object exports, in registry order. */
export const BOUND_METHODS: readonly BoundMethod[] = boundMethods.methods;

export const BOUND_METHOD_NAMES: readonly string[] = BOUND_METHODS.map((m) => m.name);

export interface ApiBinding {
  /** The bound method the member calls. */
  method: string;
  /** Answer from the development mock when the bridge exists but lacks this method. */
  mockFallback?: true;
}

/**
 * `api` member -> bound method. Members are the method names with a lower-case
 * first letter; `checkPort` also reaches CheckPortForInstance (see api.ts).
 */
export const API_BINDINGS = {
  listInstances: { method: 'ListInstances' },
  getInstance: { method: 'GetInstance' },
  createInstance: { method: 'CreateInstance' },
  startInstance: { method: 'StartInstance' },
  stopInstance: { method: 'StopInstance' },
  startAll: { method: 'StartAll' },
  stopAll: { method: 'StopAll' },
  deleteInstance: { method: 'DeleteInstance' },
  updateInstance: { method: 'UpdateInstance' },
  connectionDetails: { method: 'ConnectionDetails' },
  downloadEngine: { method: 'DownloadEngine' },
  availableVersions: { method: 'AvailableVersions' },
  suggestName: { method: 'SuggestName', mockFallback: true },
  suggestPort: { method: 'SuggestPort' },
  checkPort: { method: 'CheckPort' },
  getLogs: { method: 'GetLogs' },
  openDataDir: { method: 'OpenDataDir' },
  openTerminal: { method: 'OpenTerminal' },
  getLaunchOnLogin: { method: 'GetLaunchOnLogin' },
  setLaunchOnLogin: { method: 'SetLaunchOnLogin' },
  getOpenInMenuBar: { method: 'GetOpenInMenuBar' },
  setOpenInMenuBar: { method: 'SetOpenInMenuBar' },
  getAppVersion: { method: 'GetAppVersion', mockFallback: true },
  checkForUpdates: { method: 'CheckForUpdates', mockFallback: true },
  openURL: { method: 'OpenURL', mockFallback: true },
  downloadUpdate: { method: 'DownloadUpdate', mockFallback: true },
  getUpdateProgress: { method: 'GetUpdateProgress', mockFallback: true },
  installUpdate: { method: 'InstallUpdate', mockFallback: true },
  quit: { method: 'Quit', mockFallback: true },
  confirmAndQuit: { method: 'ConfirmAndQuit', mockFallback: true },
} as const satisfies Record<string, ApiBinding>;

export type ApiMember = keyof typeof API_BINDINGS;

/** checkPort's second method, used when an instance id is given and the bridge has it. */
export const CHECK_PORT_FOR_INSTANCE = 'CheckPortForInstance';

/** Every bound method the page may call (31 of the exported ones). */
export const PAGE_METHODS: readonly string[] = [
  ...Object.values(API_BINDINGS).map((b) => b.method),
  CHECK_PORT_FOR_INSTANCE,
];
