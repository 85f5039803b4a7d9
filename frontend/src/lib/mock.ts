// The development mock: answers every api call in a plain browser, where the
// shell's bridge does not exist, with sample data, realistic delays and the
// same events the backend would send.
import { PRODUCT_SITE } from './site';
import type {
  ConnectionDetails,
  CreateInstanceRequest,
  DownloadProgress,
  Instance,
  ReleaseInfo,
  UpdateProgress,
} from './types';

type Listener = (...args: never[]) => void;

const MOCK_ROOT = '/data/Velmora/instances/';
const MIB = 1024 * 1024;

/** Mock timings in ms. */
export const MOCK_DELAYS = {
  start: 600,
  stop: 500,
  downloadStep: 200,
  updateCheck: 650,
  updateTick: 250,
};

declare global {
  interface Window {
    /** Browser tests may stretch or shorten the mock's timings before the page loads. */
    __velmoraMockDelays?: Partial<typeof MOCK_DELAYS>;
  }
}

if (typeof window !== 'undefined' && window.__velmoraMockDelays) {
  Object.assign(MOCK_DELAYS, window.__velmoraMockDelays);
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function sample(
  id: string,
  name: string,
  engine: string,
  version: string,
  port: number,
  status: string,
  pid: number,
  hoursAgo: number,
  now: number,
): Instance {
  const dir = MOCK_ROOT + id;
  return {
    id,
    name,
    engine,
    version,
    port,
    status,
    data_dir: `${dir}/data`,
    config_dir: `${dir}/config`,
    log_dir: `${dir}/logs`,
    run_dir: `${dir}/run`,
    pid,
    created_at: new Date(now - hoursAgo * 3600_000).toISOString(),
    updated_at: new Date(now).toISOString(),
  };
}

function initialInstances(now = Date.now()): Instance[] {
  return [
    sample('inst-pg-01', 'pg-primary', 'postgresql', '16.6', 5432, 'running', 18420, 24, now),
    sample('inst-redis-01', 'redis-cache', 'redis', '7.2.5', 6379, 'stopped', 0, 12, now),
    sample('inst-mysql-01', 'mysql-analytics', 'mysql', '8.4.2', 3306, 'stopped', 0, 4, now),
  ];
}

/** The sample instances; create, start, stop, update and delete change it. */
export const mockInstances: Instance[] = initialInstances();

/** The release manifest's engines, versions newest first (only versions are used here). */
export const mockManifest: {
  engines: Record<string, { versions: { version: string }[] }>;
} = {
  engines: {
    postgresql: { versions: [{ version: '17.0' }, { version: '16.4' }, { version: '15.1' }] },
    redis: { versions: [{ version: '7.0.0' }, { version: '6.2.1' }] },
    mysql: { versions: [{ version: '8.4.2' }, { version: '8.0.33' }] },
    mariadb: { versions: [{ version: '11.4.12' }, { version: '10.11.6' }] },
  },
};

/** Event name -> listeners, standing in for the shell's event bus. */
export const mockEventBus = new Map<string, Set<Listener>>();

export function mockEmit(name: string, ...args: unknown[]): void {
  const listeners = mockEventBus.get(name);
  if (!listeners) return;
  for (const listener of [...listeners]) (listener as (...a: unknown[]) => void)(...args);
}

/** Puts the samples back as they were at load (tests only; a page reload does the same). */
export function resetMock(): void {
  mockInstances.splice(0, mockInstances.length, ...initialInstances());
  mockEventBus.clear();
}

const copy = (inst: Instance): Instance => ({ ...inst });

function find(id: string): Instance | undefined {
  return mockInstances.find((i) => i.id === id);
}

export function mockDefaultPort(engine: string): number {
  if (engine === 'postgresql') return 5432;
  if (engine === 'redis') return 6379;
  return 3306;
}

function firstUnusedPort(port: number): number {
  let p = port;
  while (mockInstances.some((i) => i.port === p)) p++;
  return p;
}

const ENGINE_NAME_LABELS: Record<string, string> = {
  postgresql: 'Postgres',
  redis: 'Redis',
  mysql: 'MySQL',
  mariadb: 'MariaDB',
};

function setStatus(inst: Instance, status: string): void {
  inst.status = status;
  inst.updated_at = new Date().toISOString();
  mockEmit('instance:status', inst.id, status);
}

function nextId(): string {
  // Ids come from the clock; two creations within one millisecond must not share one.
  let ms = Date.now();
  while (mockInstances.some((i) => i.id === `inst-${ms}`)) ms++;
  return `inst-${ms}`;
}

export const mock = {
  async listInstances(): Promise<Instance[]> {
    return mockInstances.map(copy);
  },

  async getInstance(id: string): Promise<Instance> {
    const inst = find(id);
    if (!inst) throw new Error(`Instance not found: ${id}`);
    return copy(inst);
  },

  async createInstance(req: CreateInstanceRequest): Promise<Instance> {
    const port = firstUnusedPort(req.port > 0 ? req.port : mockDefaultPort(req.engine));
    const name = req.name || `${req.engine}-dev`;
    const now = new Date().toISOString();
    const dir = MOCK_ROOT + name;
    const inst: Instance = {
      id: nextId(),
      name,
      engine: req.engine,
      version: req.version || 'latest',
      port,
      status: 'stopped',
      data_dir: `${dir}/data`,
      config_dir: `${dir}/config`,
      log_dir: `${dir}/logs`,
      run_dir: `${dir}/run`,
      pid: 0,
      created_at: now,
      updated_at: now,
    };
    mockInstances.push(inst);
    return copy(inst);
  },

  async startInstance(id: string): Promise<void> {
    const inst = find(id);
    if (!inst) throw new Error('Instance not found');
    setStatus(inst, 'starting');
    await sleep(MOCK_DELAYS.start);
    inst.pid = 1000 + Math.floor(Math.random() * 20000);
    setStatus(inst, 'running');
  },

  async stopInstance(id: string): Promise<void> {
    const inst = find(id);
    if (!inst) throw new Error('Instance not found');
    setStatus(inst, 'stopping');
    await sleep(MOCK_DELAYS.stop);
    inst.pid = 0;
    setStatus(inst, 'stopped');
  },

  async startAll(): Promise<void> {
    for (const inst of [...mockInstances]) {
      if (inst.status !== 'running') await mock.startInstance(inst.id);
    }
  },

  async stopAll(): Promise<void> {
    for (const inst of [...mockInstances]) {
      if (inst.status !== 'stopped') await mock.stopInstance(inst.id);
    }
  },

  async deleteInstance(id: string): Promise<void> {
    const at = mockInstances.findIndex((i) => i.id === id);
    if (at >= 0) mockInstances.splice(at, 1);
  },

  async updateInstance(id: string, name: string, port: number): Promise<void> {
    const inst = find(id);
    if (!inst) throw new Error('Instance not found');
    inst.name = name;
    inst.port = port;
    inst.updated_at = new Date().toISOString();
  },

  async connectionDetails(id: string): Promise<ConnectionDetails> {
    const inst = find(id);
    if (!inst) throw new Error('Instance not found');
    const { port } = inst;
    const host = '127.0.0.1';
    switch (inst.engine) {
      case 'postgresql':
        return {
          host,
          port,
          user: 'postgres',
          password: '',
          database: 'postgres',
          uri: `postgresql://postgres@${host}:${port}/postgres`,
        };
      case 'redis':
        return { host, port, user: '', password: '', database: '0', uri: `redis://${host}:${port}` };
      default:
        return {
          host,
          port,
          user: 'root',
          password: '',
          database: 'mysql',
          uri: `mysql://root@${host}:${port}/mysql`,
        };
    }
  },

  async downloadEngine(engine: string, version: string): Promise<void> {
    for (const percent of [0, 25, 50, 75, 100]) {
      const progress: DownloadProgress = {
        engine,
        version,
        bytes_done: percent * MIB,
        bytes_total: 100 * MIB,
        percent,
        phase: 'downloading',
        message: '',
      };
      mockEmit('download:progress', progress);
      await sleep(MOCK_DELAYS.downloadStep);
    }
    mockEmit('download:complete', engine, version);
  },

  async availableVersions(engine: string): Promise<string[]> {
    const entry = mockManifest.engines[engine];
    if (!entry) return ['latest'];
    return entry.versions.map((v) => v.version);
  },

  async suggestName(engine: string, version = ''): Promise<string> {
    const label = ENGINE_NAME_LABELS[engine] ?? engine;
    const base = version === '' || version === 'latest' ? label : `${label} ${version}`;
    const taken = (name: string) =>
      mockInstances.some((i) => i.name.toLowerCase() === name.toLowerCase());
    let name = base;
    for (let n = 2; taken(name); n++) name = `${base} (${n})`;
    return name;
  },

  async suggestPort(engine: string): Promise<number> {
    return firstUnusedPort(mockDefaultPort(engine));
  },

  async checkPort(port: number, id?: string): Promise<boolean> {
    return !mockInstances.some((i) => i.port === port && i.id !== id);
  },

  async getLogs(id: string, _lines: number): Promise<string> {
    const inst = find(id);
    const name = inst?.name ?? id;
    const port = inst?.port ?? 0;
    const stamp = () => `[${new Date().toISOString()}]`;
    return [
      `${stamp()} LOG:  ${name}: server process starting (mock)`,
      `${stamp()} LOG:  ${name}: listening on IPv4 address "127.0.0.1", port ${port}`,
      `${stamp()} LOG:  ${name}: database system is ready to accept connections`,
      `${stamp()} LOG:  ${name}: connection received: host=127.0.0.1 port=${port}`,
      `${stamp()} LOG:  ${name}: checkpoint complete: wrote 12 buffers`,
      `${stamp()} LOG:  ${name}: health probe answered on port ${port}`,
    ].join('\n');
  },

  async openDataDir(id: string): Promise<void> {
    console.log(`[Velmora Mock] Open data folder for instance ${id}`);
  },

  async openTerminal(id: string): Promise<void> {
    console.log(`[Velmora Mock] Open terminal with exported variables for instance ${id}`);
  },

  async getLaunchOnLogin(): Promise<boolean> {
    return false;
  },

  async setLaunchOnLogin(on: boolean): Promise<void> {
    console.log(`[Velmora Mock] Set LaunchOnLogin: ${on}`);
  },

  async getOpenInMenuBar(): Promise<boolean> {
    return true;
  },

  async setOpenInMenuBar(on: boolean): Promise<void> {
    console.log(`[Velmora Mock] Set OpenInMenuBar: ${on}`);
  },

  async getAppVersion(): Promise<string> {
    return 'dev';
  },

  async checkForUpdates(): Promise<ReleaseInfo> {
    await sleep(MOCK_DELAYS.updateCheck);
    return {
      has_update: false,
      mandatory: false,
      current_version: 'dev',
      latest_version: 'dev',
      release_url: `${PRODUCT_SITE}/releases`,
      release_name: 'Velmora Dev',
      release_notes: 'Local development mode.',
      published_at: new Date().toISOString(),
    };
  },

  async openURL(url: string): Promise<void> {
    window.open(url, '_blank', 'noopener,noreferrer');
  },

  async downloadUpdate(): Promise<void> {
    console.log('[Velmora Mock] Downloading update...');
    const total = 70_000_000;
    let count = 0;
    const timer = setInterval(() => {
      count += 15;
      const progress: UpdateProgress = {
        phase: count >= 100 ? 'ready' : 'downloading',
        downloaded: Math.min(count * 700_000, total),
        total,
        percent: Math.min(count, 100),
        version: '0.2.1-beta',
      };
      if (count >= 100) clearInterval(timer);
      mockEmit('update:progress', progress);
    }, MOCK_DELAYS.updateTick);
  },

  async getUpdateProgress(): Promise<UpdateProgress> {
    return { phase: 'idle', downloaded: 0, total: 0, percent: 0 };
  },

  async installUpdate(): Promise<void> {
    console.log('[Velmora Mock] Installing update and restarting app...');
    window.alert('Simulating restart and update install in browser mode.');
  },

  async quit(): Promise<void> {
    console.log('[Velmora Mock] Quit requested');
  },

  async confirmAndQuit(): Promise<void> {
    console.log('[Velmora Mock] ConfirmAndQuit requested');
  },
};
