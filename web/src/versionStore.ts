// The change signal behind the hand-written stores: a version that moves on every change, for
// `useSyncExternalStore`, and the listeners told of it.

export interface VersionStore {
  /** Moves the version on and tells every listener; one that unsubscribes meanwhile is still told. */
  notify(): void;
  /** The snapshot: a number that differs after every change. */
  version(): number;
  subscribe(listener: () => void): () => void;
}

export function versionStore(): VersionStore {
  let version = 0;
  const listeners = new Set<() => void>();
  return {
    notify() {
      version += 1;
      for (const l of [...listeners]) l();
    },
    version: () => version,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
