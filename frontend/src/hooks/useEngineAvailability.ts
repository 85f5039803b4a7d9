import { useCallback, useRef, useState } from 'react';
import { api } from '../lib/api';
import { engineCatalog } from '../lib/engines';

/**
 * Whether the backend's answer about an engine's versions says for certain
 * that no instance of it can be made here: an empty list (none listed for
 * this system, none unpacked). Versions, no list at all, or a failed question
 * leave the engine offered; a create then answers for itself, errors included.
 */
export function listsNoVersion(answer: string[] | null | undefined): boolean {
  return Array.isArray(answer) && answer.length === 0;
}

export interface EngineAvailability {
  /** The engines that cannot be had on this system. */
  unavailable: ReadonlySet<string>;
  /** Asks the backend again (its release manifest can change while the window is open). */
  refresh: () => void;
}

/** Which of the catalogue's engines the backend has no version of. */
export function useEngineAvailability(): EngineAvailability {
  const [unavailable, setUnavailable] = useState<ReadonlySet<string>>(() => new Set());
  // Per engine, the newest question: an older answer arriving late is dropped.
  const asked = useRef(new Map<string, number>());

  const refresh = useCallback(() => {
    for (const engine of Object.keys(engineCatalog)) {
      const ticket = (asked.current.get(engine) ?? 0) + 1;
      asked.current.set(engine, ticket);
      const settle = (none: boolean) => {
        if (asked.current.get(engine) !== ticket) return;
        setUnavailable((set) => {
          if (set.has(engine) === none) return set;
          const next = new Set(set);
          if (none) next.add(engine);
          else next.delete(engine);
          return next;
        });
      };
      api.availableVersions(engine).then(
        (answer) => settle(listsNoVersion(answer)),
        () => settle(false),
      );
    }
  }, []);

  return { unavailable, refresh };
}
