// The map's data besides the live map: prime zones (one page-wide store that refetches when the
// service says they change), annotations (fetched once per page, again after a failure) and the
// imagery of each map view; and the normalising of the service's records where the page reads them.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { cachedMapAssets, ensureMapAssets, mapAnnotations, mapPrimeZones } from '../commands';
import type { MapAnnotation, PrimeZone, PrimeZonesAnswer } from '../types';
import { finite, isObject, text } from './normalize';

export { liveMapPollMs } from '../data/liveMap';
export { normalizeLiveMap } from './normalize';

export const primeZonesRefreshMs = 300_000;
export const primeZonesRetryMs = 15_000;
export const primeZonesMinRefreshMs = 5_000;
/** the longest wait for a zone refetch, whatever time the service names */
export const primeZonesMaxWaitMs = 3_600_000;

export const normalizeZones = (zones: unknown): PrimeZone[] => (Array.isArray(zones) ? zones.filter(isObject) : []) as unknown as PrimeZone[];
export const normalizeAnnotations = (list: unknown): MapAnnotation[] =>
  (Array.isArray(list) ? list.filter(isObject) : []) as unknown as MapAnnotation[];

/**
 * How long to wait before the next zone fetch: until `nextRefreshAt` (epoch milliseconds; a
 * missing or non-finite value counts as five minutes from now), at least 5 s and at most an hour.
 */
export function primeZonesWait(nextRefreshAt: unknown, now: number): number {
  const at = finite(nextRefreshAt) ? nextRefreshAt : now + primeZonesRefreshMs;
  return Math.min(primeZonesMaxWaitMs, Math.max(primeZonesMinRefreshMs, at - now));
}

export interface PrimeZonesStore {
  get(): PrimeZone[];
  subscribe(listener: () => void): () => void;
}

export function createPrimeZonesStore(
  fetchZones: () => Promise<PrimeZonesAnswer> = mapPrimeZones,
  now: () => number = Date.now,
): PrimeZonesStore {
  let zones: PrimeZone[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  let started = false;
  const listeners = new Set<() => void>();
  const schedule = (ms: number) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(fetchOnce, ms);
  };
  function fetchOnce() {
    timer = undefined;
    fetchZones().then(
      (answer) => {
        zones = normalizeZones(answer?.zones);
        for (const l of [...listeners]) l();
        schedule(primeZonesWait(answer?.nextRefreshAt, now()));
      },
      () => schedule(primeZonesRetryMs),
    );
  }
  return {
    get: () => zones,
    subscribe(listener) {
      listeners.add(listener);
      if (!started) {
        started = true;
        fetchOnce();
      }
      return () => listeners.delete(listener);
    },
  };
}

export interface CachedLoader<T> {
  get(): T | undefined;
  subscribe(listener: () => void): () => void;
}

/**
 * One result per page, kept once it has come: views mounting together share one request. A
 * rejection leaves no result (the views show none) and is tried again after `retryMs`, the
 * zones' retry wait, while a view is mounted; with none mounted, the next view to mount asks.
 */
export function createCachedLoader<T>(load: () => Promise<T>, retryMs: number = primeZonesRetryMs): CachedLoader<T> {
  let result: T | undefined;
  let inFlight = false;
  let retry: ReturnType<typeof setTimeout> | undefined;
  const listeners = new Set<() => void>();
  const fetchOnce = () => {
    inFlight = true;
    load().then(
      (value) => {
        result = value;
        inFlight = false;
        for (const l of [...listeners]) l();
      },
      () => {
        inFlight = false;
        retry = setTimeout(() => {
          retry = undefined;
          if (listeners.size > 0) fetchOnce();
        }, retryMs);
      },
    );
  };
  return {
    get: () => result,
    subscribe(listener) {
      listeners.add(listener);
      if (result === undefined && !inFlight && retry === undefined) fetchOnce();
      return () => listeners.delete(listener);
    },
  };
}

let zonesStore: PrimeZonesStore | undefined;
let annotationsLoader: CachedLoader<MapAnnotation[]> | undefined;
const noAnnotations: MapAnnotation[] = [];

export function usePrimeZones(): PrimeZone[] {
  zonesStore ??= createPrimeZonesStore();
  return useSyncExternalStore(zonesStore.subscribe, zonesStore.get);
}

export function useMapAnnotations(): MapAnnotation[] {
  annotationsLoader ??= createCachedLoader(async () => normalizeAnnotations(await mapAnnotations()));
  return useSyncExternalStore(annotationsLoader.subscribe, annotationsLoader.get) ?? noAnnotations;
}

/** Forgets the page-wide zone store and annotation result (tests start each case afresh). */
export function resetMapSourcesForTests(): void {
  zonesStore = undefined;
  annotationsLoader = undefined;
}

export interface MapAssetLayer {
  id: string;
  alt: string;
  opacity: number;
}

export interface MapAssetsLoad {
  layers: MapAssetLayer[];
  srcs: Record<string, string>;
  ready: boolean;
  loading: boolean;
  failed: string[];
  retry: () => void;
}

function layersOf(v: unknown): MapAssetLayer[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObject).map((l) => ({
    id: String(l.id ?? ''),
    alt: text(l.alt) ?? '',
    opacity: finite(l.opacity) ? l.opacity : 1,
  }));
}

function srcsOf(v: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (isObject(v)) for (const [k, s] of Object.entries(v)) if (typeof s === 'string') out[k] = s;
  return out;
}

type AssetsState = Omit<MapAssetsLoad, 'retry'>;

/** A `MapAssetsStatus` answer as the view keeps it. */
function assetsOf(answer: unknown, loading: boolean): AssetsState {
  const a: Record<string, unknown> = isObject(answer) ? answer : {};
  return {
    srcs: srcsOf(a.paths),
    layers: layersOf(a.layers),
    ready: a.ready === true,
    failed: Array.isArray(a.failed) ? a.failed.map(String) : [],
    loading,
  };
}

/**
 * A synchronised answer's addresses, those of the layers already shown from the cache under a new
 * query (the asset server ignores it), so that their images load afresh.
 */
let synchronisedAnswers = 0;
function afresh(srcs: Record<string, string>, shown: Record<string, string>): Record<string, string> {
  const tag = `sync=${++synchronisedAnswers}`;
  return Object.fromEntries(
    Object.entries(srcs).map(([id, src]) => [id, Object.hasOwn(shown, id) ? `${src}${src.includes('?') ? '&' : '?'}${tag}` : src]),
  );
}

/**
 * The imagery of one map view: asked for at every mount, again on `retry`. What the cache holds
 * is shown at once; the synchronisation's answer, which on a slow link can take minutes, replaces
 * it when it comes. Over cached imagery its images load afresh: a run may have replaced a file
 * under the same address, which the page would otherwise keep showing as it first loaded it.
 */
export function useMapAssets(): MapAssetsLoad {
  const [state, setState] = useState<AssetsState>({ layers: [], srcs: {}, ready: false, loading: true, failed: [] });
  const outstanding = useRef(false);
  const alive = useRef(true);

  const request = useCallback(() => {
    if (outstanding.current) return;
    outstanding.current = true;
    let settled = false;
    let shown: Record<string, string> = {};
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    cachedMapAssets().then(
      (answer) => {
        if (settled || !alive.current) return;
        const cached = assetsOf(answer, true);
        shown = cached.srcs;
        setState(cached);
      },
      () => {},
    );
    ensureMapAssets().then(
      (answer) => {
        settled = true;
        outstanding.current = false;
        if (!alive.current) return;
        const next = assetsOf(answer, false);
        setState({ ...next, srcs: afresh(next.srcs, shown) });
      },
      () => {
        settled = true;
        outstanding.current = false;
        if (!alive.current) return;
        setState((s) => ({ ...s, ready: false, layers: [], failed: ['base'], loading: false }));
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    request();
    return () => {
      alive.current = false;
    };
  }, [request]);

  return { ...state, retry: request };
}
