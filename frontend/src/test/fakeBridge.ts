// A stand-in for the shell's window.velmora in tests: every bound method is a
// vi.fn (resolving null unless given an answer), events can be emitted, and
// any method can be left out to play an older backend.
import { vi, type Mock } from 'vitest';
import type { BridgeListener, VelmoraBridge } from '../lib/bridge';
import { BOUND_METHOD_NAMES } from '../lib/methods';

export interface FakeBridge {
  methods: Record<string, Mock<(...args: unknown[]) => Promise<unknown>>>;
  listeners: Map<string, BridgeListener[]>;
  on: Mock<(name: string, listener: BridgeListener) => void>;
  off: Mock<(name: string) => void>;
  emit: (name: string, ...args: unknown[]) => void;
}

export function installFakeBridge(
  options: { answers?: Record<string, unknown>; omit?: string[]; events?: boolean } = {},
): FakeBridge {
  const methods: FakeBridge['methods'] = {};
  for (const name of BOUND_METHOD_NAMES) {
    if (options.omit?.includes(name)) continue;
    const answer = options.answers?.[name] ?? null;
    methods[name] = vi.fn(async (..._args: unknown[]) => answer);
  }
  const listeners = new Map<string, BridgeListener[]>();
  const on = vi.fn((name: string, listener: BridgeListener) => {
    listeners.set(name, [...(listeners.get(name) ?? []), listener]);
  });
  const off = vi.fn((name: string) => {
    listeners.delete(name);
  });
  const bridge: VelmoraBridge = { App: methods };
  if (options.events !== false) bridge.events = { on, off };
  window.velmora = bridge;
  return {
    methods,
    listeners,
    on,
    off,
    emit: (name, ...args) => {
      for (const l of listeners.get(name) ?? []) (l as (...a: unknown[]) => void)(...args);
    },
  };
}
