import { useSyncExternalStore } from "react";

// A value kept outside React. The components that read it with `useValue` render again when it
// changes, and nothing else on the page does. React renders such a change in a microtask, before
// the task that set it ends: an event's value needs no task of its own and is on the next frame.
export interface ValueSource<T> {
  get(): T;
  subscribe(listener: () => void): () => void;
}

export interface ValueStore<T> extends ValueSource<T> {
  set(value: T): void;
}

export function createValueStore<T>(initial: T): ValueStore<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set: (next) => {
      if (Object.is(next, value)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

export function useValue<T>(source: ValueSource<T>): T {
  return useSyncExternalStore(source.subscribe, source.get);
}
