// The state holder every feature keeps its state in. A component subscribes to the part it reads
// and is drawn again only when that part changes, so that a keystroke in the composer or a token
// of a reply does not redraw the sidebar or the tab bar.
import { useSyncExternalStore } from 'react';

/** A change: a patch, or a function of the newest state that answers one. */
export type Change<S> = Partial<S> | ((s: S) => Partial<S>);

export interface Store<S> {
  get(): S;
  /** Applies the change at once; subscribers hear of it only when a value really changed. */
  set(change: Change<S>): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(change) {
      const patch = typeof change === 'function' ? change(state) : change;
      const keys = Object.keys(patch) as (keyof S)[];
      if (keys.every((k) => Object.is(patch[k], state[k]))) return;
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/**
 * Reads a part of a store and subscribes the component to it. The part must be a value held in
 * the state or a plain value worked out from it (a flag, a text), never a new object or list,
 * since the component is drawn again whenever the part is not the same value as before.
 */
export function useStore<S, T>(store: Store<S>, select: (s: S) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
