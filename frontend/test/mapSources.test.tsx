import { act, render } from '@testing-library/react';
import { Activity } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createCachedLoader,
  createPrimeZonesStore,
  normalizeLiveMap,
  primeZonesWait,
  resetMapSourcesForTests,
  useMapAnnotations,
  useMapAssets,
  type MapAssetsLoad,
} from '../src/map/mapSources';
import {
  loadFollow,
  loadLayerVisibility,
  loadProfileImageMode,
  loadZoom,
  writeMapSetting,
} from '../src/map/mapSettings';
import type { PrimeZonesAnswer } from '../src/types';
import { flush, installBridge } from './fakeBridge';

beforeEach(() => resetMapSourcesForTests());
afterEach(() => resetMapSourcesForTests());

describe('live-map answers are normalised where they are read', () => {
  it.each([
    ['an array', [1, 2], { inGame: false, markers: [], error: 'bad response' }],
    ['null', null, { inGame: false, markers: [], error: 'bad response' }],
    ['no markers', { inGame: true, sampledAtMs: 5 }, { inGame: true, markers: [], error: null, sampledAtMs: 5 }],
    ['markers not a list', { markers: 'x', sampledAtMs: '5' }, { inGame: false, markers: [], error: null }],
    ['the placeholder', { error: 'HTTP 500', inGame: false, markers: [] }, { inGame: false, markers: [], error: 'HTTP 500' }],
  ])('%s', (_, answer, expected) => expect(normalizeLiveMap(answer)).toEqual(expected));

  it('keeps usable markers once each and only members of the right type', () => {
    const live = normalizeLiveMap({
      markers: [
        { id: 'a', x: 1, y: 2, yaw: 'north', self: 'yes', online: true, species: 5, name: 'A', avatarUrl: 'https://x.example/a.png' },
        { id: 'a', x: 9, y: 9 },
        { id: 3, x: 4, y: 5, yaw: 90, self: true },
        { x: 1, y: 1 },
        { id: 'b', x: null, y: 1 },
        { id: {}, x: 1, y: 1 },
        'junk',
      ],
    });
    expect(live.markers).toEqual([
      { id: 'a', x: 1, y: 2, self: false, online: true, name: 'A', avatarUrl: 'https://x.example/a.png' },
      { id: 3, x: 4, y: 5, yaw: 90, self: true, online: false, name: '' },
    ]);
  });
});

describe('prime zones store', () => {
  const answerWith = (nextRefreshAt?: unknown): PrimeZonesAnswer => ({ zones: [{ id: 'z', category: 'PATROL', shapes: [] }], nextRefreshAt: nextRefreshAt as number });

  it.each([
    ['no refresh time', undefined, 300_000],
    ['2 s ahead', 2_000, 5_000],
    ['60 s ahead', 60_000, 60_000],
    ['in the past', -60_000, 5_000],
    ['not finite', Number.NaN, 300_000],
    ['a text', '60000', 300_000],
    ['years ahead', 1e15, 3_600_000],
  ])('waits for the next fetch with %s', (_, ahead, wait) => {
    const now = 1_700_000_000_000;
    expect(primeZonesWait(typeof ahead === 'number' ? now + ahead : ahead, now)).toBe(wait);
  });

  it('fetches at the first subscription, refetches on time, keeps zones and retries after 15 s on a rejection', async () => {
    vi.useFakeTimers();
    const now = () => Date.now();
    const fetchZones = vi.fn<() => Promise<PrimeZonesAnswer>>().mockResolvedValueOnce(answerWith(now() + 60_000));
    const store = createPrimeZonesStore(fetchZones, now);
    expect(fetchZones).not.toHaveBeenCalled();
    const seen = vi.fn();
    const off = store.subscribe(seen);
    store.subscribe(() => {});
    expect(fetchZones).toHaveBeenCalledTimes(1);
    await flush();
    expect(seen).toHaveBeenCalledTimes(1);
    expect(store.get()).toHaveLength(1);
    off();
    fetchZones.mockRejectedValueOnce('HTTP 500');
    await vi.advanceTimersByTimeAsync(59_999);
    expect(fetchZones).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchZones).toHaveBeenCalledTimes(2);
    expect(store.get()).toHaveLength(1);
    fetchZones.mockResolvedValueOnce({ zones: [] });
    await vi.advanceTimersByTimeAsync(15_000);
    expect(fetchZones).toHaveBeenCalledTimes(3);
    expect(store.get()).toEqual([]);
    await vi.advanceTimersByTimeAsync(299_999);
    expect(fetchZones).toHaveBeenCalledTimes(3);
  });
});

describe('annotations are fetched once per page', () => {
  it('views mounting together share one request; later views get the result at once', async () => {
    const b = installBridge();
    const held = b.hold('map_annotations');
    const shown: number[][] = [[], [], []];
    const Probe = ({ i }: { i: number }) => {
      shown[i].push(useMapAnnotations().length);
      return null;
    };
    const first = render(
      <>
        <Probe i={0} />
        <Probe i={1} />
      </>,
    );
    await flush();
    expect(b.callsOf('map_annotations')).toHaveLength(1);
    await act(async () => held.pending[0].resolve({ annotations: [{ id: 1, type: 'LABEL', data: {} }, 'junk'] }));
    await flush();
    expect([shown[0].at(-1), shown[1].at(-1)]).toEqual([1, 1]);
    first.unmount();
    render(<Probe i={2} />);
    expect(shown[2]).toEqual([1]);
    expect(b.callsOf('map_annotations')).toHaveLength(1);
  });

  it('a failed fetch shows no annotations and is tried again every 15 s while a map is shown; a success is kept', async () => {
    vi.useFakeTimers();
    const load = vi.fn<() => Promise<number[]>>().mockRejectedValueOnce('bridge gone').mockRejectedValueOnce('bridge gone').mockResolvedValue([7]);
    const loader = createCachedLoader(load);
    const seen = vi.fn();
    const off = loader.subscribe(seen);
    await flush();
    expect(loader.get()).toBeUndefined();
    // a view mounting before the retry is due joins the schedule and sends nothing
    loader.subscribe(() => {})();
    await vi.advanceTimersByTimeAsync(14_999);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(2);
    // with no map shown the due retry waits for the next view, which fetches at once
    off();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(load).toHaveBeenCalledTimes(2);
    loader.subscribe(seen);
    expect(load).toHaveBeenCalledTimes(3);
    await flush();
    expect(loader.get()).toEqual([7]);
    expect(seen).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(600_000);
    loader.subscribe(() => {});
    expect(load).toHaveBeenCalledTimes(3);
  });
});

describe('map imagery of a view', () => {
  function mount() {
    const seen: { current: MapAssetsLoad | null } = { current: null };
    const Probe = () => {
      seen.current = useMapAssets();
      return null;
    };
    return { seen, view: render(<Probe />) };
  }

  it('reports loading, then the answer; "Try again" twice quickly sends one request', async () => {
    const b = installBridge();
    const held = b.hold('ensure_map_assets');
    const { seen } = mount();
    await flush();
    expect(seen.current).toMatchObject({ loading: true, ready: false });
    await act(async () =>
      held.pending[0].resolve({ ready: false, paths: { base: 'http://127.0.0.1:1/b.png' }, layers: [{ id: 'base', alt: 'Base', opacity: 1 }], failed: ['water'] }),
    );
    await flush();
    expect(seen.current).toMatchObject({ loading: false, ready: false, failed: ['water'], srcs: { base: 'http://127.0.0.1:1/b.png' } });
    act(() => {
      seen.current!.retry();
      seen.current!.retry();
    });
    await flush();
    expect(b.callsOf('ensure_map_assets')).toHaveLength(2);
    await act(async () => held.pending[1].reject('map asset server not running'));
    await flush();
    expect(seen.current).toMatchObject({ loading: false, ready: false, failed: ['base'], layers: [], srcs: { base: 'http://127.0.0.1:1/b.png' } });
  });

  // A synchronisation on a slow link takes minutes: what the cache holds is drawn meanwhile, and the
  // synchronisation's answer replaces it (its images loaded afresh, since files may have changed).
  it('shows the cached imagery at once and takes the synchronised one when it comes', async () => {
    const b = installBridge();
    const layers = [
      { id: 'base', path: '/assets/map/b.png', alt: 'Base', opacity: 1, label: 'Base map' },
      { id: 'water', path: '/assets/map/w.png', alt: 'Water', opacity: 0.8, label: 'Water' },
    ];
    const paths = { base: 'http://127.0.0.1:1/b.png', water: 'http://127.0.0.1:1/w.png' };
    b.answer('cached_map_assets', { ready: true, paths, layers, failed: [] });
    const held = b.hold('ensure_map_assets');
    const { seen } = mount();
    await flush();
    expect(b.callsOf('ensure_map_assets')).toHaveLength(1);
    expect(seen.current).toMatchObject({ loading: true, ready: true, srcs: paths, failed: [] });
    expect(seen.current!.layers.map((l) => l.id)).toEqual(['base', 'water']);

    await act(async () => held.pending[0].resolve({ ready: false, paths: { base: paths.base }, layers, failed: ['water'] }));
    await flush();
    expect(seen.current).toMatchObject({ loading: false, ready: false, failed: ['water'] });
    const base = seen.current!.srcs.base;
    expect(Object.keys(seen.current!.srcs)).toEqual(['base']);
    expect(base.startsWith(`${paths.base}?`)).toBe(true);

    // A cached answer that comes after the synchronised one changes nothing.
    const late = b.hold('cached_map_assets');
    act(() => seen.current!.retry());
    await flush();
    await act(async () => held.pending[1].resolve({ ready: true, paths, layers, failed: [] }));
    await act(async () => late.pending[0].resolve({ ready: false, paths: {}, layers: [], failed: ['base', 'water'] }));
    await flush();
    expect(seen.current).toMatchObject({ loading: false, ready: true, srcs: paths });
  });

  it.each([
    ['without a cache', (b: ReturnType<typeof installBridge>) => b.reject('cached_map_assets', 'map asset server not running')],
    ['with an empty cache', (b: ReturnType<typeof installBridge>) => b.answer('cached_map_assets', { ready: false, paths: {}, layers: [], failed: ['base'] })],
  ])('%s the view shows "Downloading" until the synchronisation answers', async (_what, cache) => {
    const b = installBridge();
    cache(b);
    const held = b.hold('ensure_map_assets');
    const { seen } = mount();
    await flush();
    expect(seen.current).toMatchObject({ loading: true, ready: false });
    await act(async () => held.pending[0].resolve({ ready: true, paths: { base: 'http://127.0.0.1:1/b.png' }, layers: [{ id: 'base', alt: 'Base', opacity: 1 }], failed: [] }));
    await flush();
    expect(seen.current).toMatchObject({ loading: false, ready: true, srcs: { base: 'http://127.0.0.1:1/b.png' } });
  });

  it.each([
    ['an answer', (p: { resolve: (v: unknown) => void }) => p.resolve({ ready: true, paths: {}, layers: [], failed: [] })],
    ['a rejection', (p: { reject: (e: unknown) => void }) => p.reject('map asset server not running')],
  ])('%s after the view has left the screen changes nothing', async (_what, settle) => {
    const b = installBridge();
    const held = b.hold('ensure_map_assets');
    const seen: { current: MapAssetsLoad | null } = { current: null };
    const Probe = () => {
      seen.current = useMapAssets();
      return null;
    };
    // A hidden view's effects end as an unmounted one's do, but its state stays and it still
    // renders: an answer the view let through would show here.
    const view = render(
      <Activity mode="visible">
        <Probe />
      </Activity>,
    );
    await flush();
    view.rerender(
      <Activity mode="hidden">
        <Probe />
      </Activity>,
    );
    await flush();
    const last = seen.current;
    expect(last).toMatchObject({ loading: true, ready: false });
    await act(async () => settle(held.pending[0] as never));
    await flush();
    expect(seen.current).toMatchObject({ loading: true, ready: false, failed: [] });
  });
});

describe('map settings a map view keeps', () => {
  it('a fresh profile reads the defaults', () => {
    expect([loadLayerVisibility(), loadProfileImageMode(), loadFollow(), loadZoom()]).toEqual([{}, false, true, 1]);
  });

  it.each([
    ['map:layerVisibility', '{"water":false}', loadLayerVisibility, { water: false }],
    ['map:layerVisibility', '[false]', loadLayerVisibility, {}],
    ['map:layerVisibility', '7', loadLayerVisibility, {}],
    ['map:layerVisibility', 'null', loadLayerVisibility, {}],
    ['map:layerVisibility', '{oops', loadLayerVisibility, {}],
    ['map:profileImageMode', '1', loadProfileImageMode, true],
    ['map:profileImageMode', 'true', loadProfileImageMode, false],
    ['map:follow', '0', loadFollow, false],
    ['map:follow', 'no', loadFollow, true],
    ['map:zoom', '2.5', loadZoom, 2.5],
    ['map:zoom', '0', loadZoom, 1],
    ['map:zoom', '-3', loadZoom, 1],
    ['map:zoom', 'Infinity', loadZoom, 1],
  ] as const)('%s stored as %s', (key, stored, load, expected) => {
    window.localStorage.setItem(key, stored);
    expect((load as () => unknown)()).toEqual(expected);
  });

  it('writes the stored forms and broadcasts every value', async () => {
    const b = installBridge();
    writeMapSetting({ setting: 'layerVisibility', value: { water: false } });
    writeMapSetting({ setting: 'follow', value: false });
    writeMapSetting({ setting: 'zoom', value: 2.6 });
    writeMapSetting({ setting: 'nonsense', value: 1 });
    await flush();
    expect(window.localStorage.getItem('map:layerVisibility')).toBe('{"water":false}');
    expect(window.localStorage.getItem('map:follow')).toBe('0');
    expect(window.localStorage.getItem('map:zoom')).toBe('2.6');
    expect(b.emitted.map((e) => (e.payload as { setting: string }).setting)).toEqual(['layerVisibility', 'follow', 'zoom', 'nonsense']);
  });
});
