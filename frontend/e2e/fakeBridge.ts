// A scripted stand-in for the desktop shell's window.velmora, for browser tests.
//
// The page-side part (`fakeVelmora`) is injected with addInitScript before any
// page script runs, so it must be self-contained: no imports, no outside
// variables. It implements exactly the methods of the bound-method list
// (src/lib/bound-methods.json, through BOUND_METHODS), rejects argument lists of
// the wrong length as the shell does, and records every call. Tests script it
// up front (FakeScript) or change `window.__fake.script` while the page runs.
import type { BrowserContext, Page } from 'playwright-core';
import { BOUND_METHODS, type BoundMethod } from '../src/lib/methods';
import type { Instance, ReleaseInfo, UpdateProgress } from '../src/lib/types';

export interface FakeScript {
  /** The stored instances; a sample set when left out. */
  instances?: Instance[];
  /** AvailableVersions per engine key (newest first). */
  versions?: Record<string, string[]>;
  /** Ports some other program holds: CheckPort and CheckPortForInstance answer false. */
  busyPorts?: number[];
  /** Extra time before CheckPort / CheckPortForInstance answers, per port, in ms. */
  checkPortDelays?: Record<string, number>;
  /** Extra time before a method answers, per method name, in ms. */
  delays?: Record<string, number>;
  /**
   * Methods whose answers are taken when they are called but handed over only
   * when the test releases them (FakeControl.release), to cross replies.
   */
  hold?: string[];
  /**
   * Methods that do their work, events included, only when the test releases
   * them (FakeControl.release): a backend that takes its time.
   */
  defer?: string[];
  /** The status CreateInstance gives a new record ("stopped" when left out). */
  createStatus?: string;
  /** Methods that fail, with the error text the backend would give. */
  errors?: Record<string, string>;
  /** GetLogs' answer; left out, every call returns numbered lines that change per call. */
  logs?: string;
  appVersion?: string;
  /** CheckForUpdates' answer; left out, the application is up to date. */
  release?: ReleaseInfo | null;
  /** GetUpdateProgress' answer until a download publishes records. */
  updateProgress?: UpdateProgress;
  /** What DownloadUpdate publishes as "update:progress", one record every stepMs. */
  download?: { steps: UpdateProgress[]; stepMs: number };
}

export interface FakeCall {
  method: string;
  args: unknown[];
}

/** What a test can reach inside the page as window.__fake. */
export interface FakeControl {
  calls: FakeCall[];
  script: FakeScript;
  instances: Instance[];
  /** Sends an event as the shell would. */
  emit: (name: string, ...args: unknown[]) => void;
  listenerCount: (name: string) => number;
  /** Answers of held and deferred methods not handed over yet, oldest first. */
  held: { method: string }[];
  /** Hands over a held answer (the oldest or the newest one of the method); false when none is held. */
  release: (method: string, which: 'oldest' | 'newest') => boolean;
}

type Handler = (...args: never[]) => unknown;

/** Runs inside the page. Keep it free of references to anything outside it. */
export function fakeVelmora(input: { methods: BoundMethod[]; script: FakeScript }): void {
  const script = input.script;
  const w = window as unknown as Record<string, unknown>;
  const now = new Date('2025-01-01T00:00:00Z').toISOString();
  const sampleDir = (id: string, sub: string) => `/data/Velmora/instances/${id}/${sub}`;
  const sample = (id: string, name: string, engine: string, version: string, port: number, status: string, pid: number): Instance => ({
    id,
    name,
    engine,
    version,
    port,
    status,
    data_dir: sampleDir(id, 'data'),
    config_dir: sampleDir(id, 'config'),
    log_dir: sampleDir(id, 'logs'),
    run_dir: sampleDir(id, 'run'),
    pid,
    created_at: now,
    updated_at: now,
  });
  const instances: Instance[] = (script.instances ?? [
    sample('pg-1', 'pg-main', 'postgresql', '17.0', 5432, 'running', 4242),
    sample('redis-1', 'cache', 'redis', '7.2.5', 6379, 'stopped', 0),
  ]).map((i) => ({ ...i }));

  const listeners = new Map<string, ((...args: unknown[]) => void)[]>();
  // As in the shell: every listener runs even when one throws; the first failure is passed on.
  const emit = (name: string, ...args: unknown[]) => {
    let failure: unknown = null;
    for (const listener of [...(listeners.get(name) ?? [])]) {
      try {
        listener(...args);
      } catch (err) {
        failure ??= err;
      }
    }
    if (failure !== null) throw failure;
  };

  const defaultPorts: Record<string, number> = { postgresql: 5432, redis: 6379, mysql: 3306, mariadb: 3306 };
  const labels: Record<string, string> = { postgresql: 'Postgres', redis: 'Redis', mysql: 'MySQL', mariadb: 'MariaDB' };
  const find = (id: string) => instances.find((i) => i.id === id);
  const mustFind = (id: string) => {
    const inst = find(id);
    if (!inst) throw new Error('sql: no rows in result set');
    return inst;
  };
  const portFree = (port: number, exceptId?: string) =>
    port >= 1024 &&
    port <= 65535 &&
    !(script.busyPorts ?? []).includes(port) &&
    !instances.some((i) => i.port === port && i.id !== exceptId);
  const setStatus = (inst: Instance, status: string) => {
    inst.status = status;
    emit('instance:status', inst.id, status);
  };

  let progress: UpdateProgress = script.updateProgress ?? { phase: 'idle', downloaded: 0, total: 0, percent: 0 };
  let launchOnLogin = false;
  let openInMenuBar = true;
  let quitting = false;
  let logCalls = 0;
  let nextId = 1;

  const handlers: Record<string, Handler> = {
    ListInstances: () => (instances.length ? instances.map((i) => ({ ...i })) : null),
    GetInstance: (id: string) => ({ ...mustFind(id) }),
    CreateInstance: (req: { name: string; engine: string; version: string; port: number }) => {
      const id = `fake-${nextId++}`;
      const inst = sample(id, req.name, req.engine, req.version, req.port, script.createStatus ?? 'stopped', 0);
      instances.push(inst);
      return { ...inst };
    },
    StartInstance: (id: string) => {
      const inst = mustFind(id);
      inst.pid = 5000 + instances.indexOf(inst);
      setStatus(inst, 'running');
      return null;
    },
    StopInstance: (id: string) => {
      const inst = mustFind(id);
      inst.pid = 0;
      setStatus(inst, 'stopped');
      return null;
    },
    StartAll: () => {
      for (const inst of instances) setStatus(inst, 'running');
      return null;
    },
    StopAll: () => {
      for (const inst of instances) setStatus(inst, 'stopped');
      return null;
    },
    UpdateInstance: (id: string, name: string, port: number) => {
      const inst = mustFind(id);
      inst.name = name;
      inst.port = port;
      return null;
    },
    DeleteInstance: (id: string) => {
      const at = instances.findIndex((i) => i.id === id);
      if (at >= 0) instances.splice(at, 1);
      return null;
    },
    ConnectionDetails: (id: string) => {
      const inst = mustFind(id);
      const host = '127.0.0.1';
      if (inst.engine === 'postgresql') {
        return { host, port: inst.port, user: 'postgres', password: '', database: 'postgres', uri: `postgresql://postgres@${host}:${inst.port}/postgres` };
      }
      if (inst.engine === 'redis') {
        return { host, port: inst.port, user: '', password: '', database: '0', uri: `redis://${host}:${inst.port}` };
      }
      return { host, port: inst.port, user: 'root', password: '', database: 'mysql', uri: `mysql://root@${host}:${inst.port}/mysql` };
    },
    DownloadEngine: () => null,
    AvailableVersions: (engine: string) => script.versions?.[engine] ?? null,
    SuggestName: (engine: string, version: string) => {
      const label = labels[engine] ?? engine;
      return version && version !== 'latest' ? `${label} ${version}` : label;
    },
    SuggestPort: (engine: string) => {
      let port = defaultPorts[engine] ?? 5000;
      while (!portFree(port)) port++;
      return port;
    },
    CheckPort: (port: number) => portFree(port),
    CheckPortForInstance: (port: number, id: string) => portFree(port, id),
    GetLogs: (id: string, lines: number) => {
      if (script.logs !== undefined) return script.logs;
      const inst = mustFind(id);
      logCalls++;
      const out: string[] = [];
      for (let n = 1; n <= Math.min(lines, 80); n++) out.push(`${inst.name} read ${logCalls} line ${n}`);
      return out.join('\n');
    },
    OpenDataDir: (id: string) => (mustFind(id), null),
    OpenTerminal: (id: string) => (mustFind(id), null),
    GetAppVersion: () => script.appVersion ?? '1.0.0',
    OpenURL: () => null,
    GetLaunchOnLogin: () => launchOnLogin,
    SetLaunchOnLogin: (on: boolean) => ((launchOnLogin = on), null),
    GetOpenInMenuBar: () => openInMenuBar,
    SetOpenInMenuBar: (on: boolean) => ((openInMenuBar = on), null),
    CheckForUpdates: () =>
      script.release === undefined
        ? {
            has_update: false,
            mandatory: false,
            current_version: script.appVersion ?? '1.0.0',
            latest_version: script.appVersion ?? '1.0.0',
            release_url: '',
            release_name: '',
            release_notes: '',
            published_at: now,
          }
        : script.release,
    DownloadUpdate: () => {
      const plan = script.download ?? { steps: [], stepMs: 0 };
      plan.steps.forEach((record, at) => {
        setTimeout(() => {
          progress = { ...record };
          emit('update:progress', { ...record });
        }, plan.stepMs * (at + 1));
      });
      return null;
    },
    GetUpdateProgress: () => ({ ...progress }),
    InstallUpdate: () => {
      quitting = true;
      return null;
    },
    Quit: () => null,
    ConfirmAndQuit: () => null,
    MarkQuitting: () => ((quitting = true), null),
    IsQuitting: () => quitting,
    NotifyMinimizedToTray: () => null,
  };

  // The list decides: a method the fake cannot answer, or one it answers
  // beyond the list, is a test setup fault, reported at once.
  const names = input.methods.map((m) => m.name);
  const missing = names.filter((n) => !(n in handlers));
  const extra = Object.keys(handlers).filter((n) => !names.includes(n));
  if (missing.length || extra.length) {
    throw new Error(`fake bridge out of step with the method list: missing ${missing} extra ${extra}`);
  }

  const calls: FakeCall[] = [];
  const held: { method: string; settle: () => void }[] = [];
  const App: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
  for (const { name, args: arity } of input.methods) {
    App[name] = (...args: unknown[]) => {
      calls.push({ method: name, args });
      if (args.length !== arity) {
        return Promise.reject(new Error(`${name} takes ${arity} arguments, got ${args.length}`));
      }
      const answer = () => {
        const failure = script.errors?.[name];
        if (failure !== undefined) throw new Error(failure);
        // JSON both ways, as over the real wire.
        const result = (handlers[name] as (...a: unknown[]) => unknown)(...JSON.parse(JSON.stringify(args)));
        return result === undefined ? null : JSON.parse(JSON.stringify(result));
      };
      if (script.defer?.includes(name)) {
        let settle = () => {};
        const reply = new Promise((resolve, reject) => {
          settle = () => {
            try {
              resolve(answer());
            } catch (err) {
              reject(err);
            }
          };
        });
        held.push({ method: name, settle });
        return reply;
      }
      if (script.hold?.includes(name)) {
        let settle = () => {};
        const reply = new Promise((resolve, reject) => {
          try {
            const result = answer();
            settle = () => resolve(result);
          } catch (err) {
            settle = () => reject(err);
          }
        });
        held.push({ method: name, settle });
        return reply;
      }
      let delay = script.delays?.[name] ?? 0;
      if (name === 'CheckPort' || name === 'CheckPortForInstance') {
        delay += script.checkPortDelays?.[String(args[0])] ?? 0;
      }
      if (delay <= 0) return new Promise((resolve) => resolve(answer()));
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(answer());
          } catch (err) {
            reject(err);
          }
        }, delay),
      );
    };
  }

  w.velmora = {
    App,
    events: {
      on: (name: string, listener: (...args: unknown[]) => void) => {
        listeners.set(name, [...(listeners.get(name) ?? []), listener]);
      },
      off: (name: string) => {
        listeners.delete(name);
      },
    },
    __emit: (name: string, args: unknown[]) => emit(name, ...args),
  };
  const control: FakeControl = {
    calls,
    script,
    instances,
    emit,
    listenerCount: (name) => listeners.get(name)?.length ?? 0,
    held,
    release: (method, which) => {
      const mine = held.filter((h) => h.method === method);
      const pick = which === 'oldest' ? mine[0] : mine[mine.length - 1];
      if (!pick) return false;
      held.splice(held.indexOf(pick), 1);
      pick.settle();
      return true;
    },
  };
  w.__fake = control;
}

/** Injects the fake into every page of the context, before the app's scripts run. */
export async function installFakeBridge(context: BrowserContext, script: FakeScript = {}): Promise<void> {
  await context.addInitScript(fakeVelmora, { methods: [...BOUND_METHODS], script });
}

/** The calls made so far, optionally of one method only. */
export async function fakeCalls(page: Page, method?: string): Promise<FakeCall[]> {
  const calls = await page.evaluate(() => (window as unknown as { __fake: FakeControl }).__fake.calls);
  return method ? calls.filter((c) => c.method === method) : calls;
}

/** Sends a backend event into the page. */
export async function fakeEmit(page: Page, name: string, ...args: unknown[]): Promise<void> {
  await page.evaluate(
    ([n, a]) => (window as unknown as { __fake: FakeControl }).__fake.emit(n as string, ...(a as unknown[])),
    [name, args] as const,
  );
}

/** Changes the script while the page runs (only the keys given). */
export async function fakeScript(page: Page, patch: FakeScript): Promise<void> {
  await page.evaluate((p) => {
    Object.assign((window as unknown as { __fake: FakeControl }).__fake.script, p);
  }, patch);
}
