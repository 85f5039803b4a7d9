// The shell injects window.velmora at document start (desktop window only).

export type BridgeMethod = (...args: unknown[]) => Promise<unknown>;
export type BridgeListener = (...args: never[]) => void;

export interface VelmoraBridge {
  /** The application object's bound methods, by their backend names. */
  App?: Record<string, BridgeMethod | undefined>;
  events?: {
    on?: (name: string, listener: BridgeListener) => void;
    off?: (name: string) => void;
  };
}

declare global {
  interface Window {
    velmora?: VelmoraBridge;
  }
}

/** The bridge object of bound methods, or undefined outside the desktop window. */
export function bridgeApp(): Record<string, BridgeMethod | undefined> | undefined {
  if (typeof window === 'undefined') return undefined;
  const app = window.velmora?.App;
  return app != null && typeof app === 'object' ? app : undefined;
}

export function bridgeEvents(): VelmoraBridge['events'] | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.velmora?.events;
}
