// A tiny external store: one value, replaced whole, with listeners. Views read a slice of it
// through `useStore`, so they render again only when their slice changes.
import { useCallback, useRef, useSyncExternalStore } from 'react';

export type Equality<T> = (a: T, b: T) => boolean;

export interface Store<T> {
  /** the current value */
  get(): T;
  /** replaces the value (or derives it from the current one); a value equal to the current one changes nothing */
  set(next: T | ((current: T) => T)): void;
  /** calls the listener after every change; returns the unsubscribe operation */
  subscribe(listener: () => void): () => void;
}

/** Deep equality of JSON-like values: plain objects and arrays by members, everything else by identity. */
export function structuralEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!structuralEqual(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const pa = Object.getPrototypeOf(a) as unknown;
  const pb = Object.getPrototypeOf(b) as unknown;
  if (pa !== pb || (pa !== Object.prototype && pa !== null)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(rb, k) || !structuralEqual(ra[k], rb[k])) return false;
  }
  return true;
}

/** The reading half of a store. */
export type ReadableStore<T> = Pick<Store<T>, 'get' | 'subscribe'>;

export function createStore<T>(initial: T, isEqual: Equality<T> = structuralEqual): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next) {
      const v = typeof next === 'function' ? (next as (current: T) => T)(value) : next;
      if (isEqual(value, v)) return;
      value = v;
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
 * The slice `selector` picks from the store. The calling view renders again only when a change
 * of the store gives a slice that `isEqual` (structural by default) tells apart from the last one.
 */
export function useStore<T, S>(store: ReadableStore<T>, selector: (value: T) => S, isEqual: Equality<S> = structuralEqual): S {
  // the last value read and the slice picked from it, shared by every snapshot function of this view
  const last = useRef<{ value: T; selector: (value: T) => S; slice: S } | null>(null);
  const getSnapshot = useCallback(() => {
    const value = store.get();
    const prev = last.current;
    if (prev && prev.value === value && prev.selector === selector) return prev.slice;
    const picked = selector(value);
    const slice = prev && isEqual(prev.slice, picked) ? prev.slice : picked;
    last.current = { value, selector, slice };
    return slice;
  }, [store, selector, isEqual]);
  const subscribe = useCallback((onChange: () => void) => store.subscribe(onChange), [store]);
  return useSyncExternalStore(subscribe, getSnapshot, getSnapshot);
}
