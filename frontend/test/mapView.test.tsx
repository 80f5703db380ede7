import { act, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetMapSourcesForTests } from '../src/map/mapSources';
import { MapView, type MapViewProps } from '../src/map/MapView';
import type { MapMarker } from '../src/types';
import { flush, installBridge, type FakeBridge } from './fakeBridge';

const assets = {
  ready: true,
  paths: { base: 'http://127.0.0.1:9/base.png', water: 'http://127.0.0.1:9/water.png', extra: 'http://127.0.0.1:9/extra.png' },
  layers: [
    { id: 'base', alt: 'Gateway map', opacity: 1 },
    { id: 'water', alt: 'Water', opacity: 0.8 },
    { id: 'extra', alt: 'Extra', opacity: 0.5 },
    { id: 'waterNames', alt: 'Water names', opacity: 0.9 },
  ],
  failed: [],
};

const selfAt = (x: number, y: number, extra: Partial<MapMarker> = {}): MapMarker => ({ id: 'me', x, y, yaw: 0, self: true, online: true, name: 'Me', ...extra });

function bridge(): FakeBridge {
  return installBridge()
    .answer('ensure_map_assets', assets)
    .answer('map_prime_zones', {
      zones: [
        { id: 'z1', category: 'PATROL', color: '#112233"><b>x</b>', shapes: [{ type: 'circle', cx: 50, cy: 50, radius: 5 }] },
        { id: 'z2', category: 'MIGRATION', shapes: [{ type: 'polygon', points: [{ x: 1, y: 1 }, { x: 5, y: 9 }] }] },
      ],
    })
    .answer('map_annotations', {
      annotations: [{ id: 'a', type: 'LABEL', data: { x: 50, y: 50, text: '<img src=x onerror=alert(1)>', size: 'small', color: 'red' } }],
    });
}

async function frames(n = 4) {
  for (let i = 0; i < n; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
  }
}

beforeEach(() => {
  resetMapSourcesForTests();
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(400);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});
afterEach(() => resetMapSourcesForTests());

async function mount(props: MapViewProps) {
  const view = render(<MapView {...props} />);
  await flush();
  await frames();
  return view;
}

describe('the imagery gate', () => {
  it('shows the download line while asking, then the failed layers and "Try again"', async () => {
    const b = installBridge();
    const held = b.hold('ensure_map_assets');
    const view = render(<MapView markers={[]} />);
    await flush();
    expect(view.container.textContent).toBe('Downloading map…one-time, about 15 MB');
    await act(async () => held.pending[0].resolve({ ...assets, ready: false, failed: ['water'] }));
    await flush();
    expect(view.container.textContent).toBe("Couldn't download the mapwater unavailableTry again");
    fireEvent.click(view.getByText('Try again'));
    await flush();
    expect(b.callsOf('ensure_map_assets')).toHaveLength(2);
    expect(view.container.querySelector('.map-viewport')).toBeNull();
  });
});

describe('a ready map view', () => {
  it('draws the layers with their switches, zones and annotations as style and text only', async () => {
    bridge();
    window.localStorage.setItem('map:layerVisibility', JSON.stringify({ water: false, base: false }));
    const view = await mount({ markers: [] });
    const imgs = [...view.container.querySelectorAll('img.map-layer-img')].map((i) => i.getAttribute('alt'));
    expect(imgs).toEqual(['Gateway map', 'Extra']);
    const circle = view.container.querySelector<HTMLElement>('.map-overlay-shape')!;
    // a colour that is not "#RRGGBB" takes the category's
    expect(circle.style.border).toContain('#e0964a');
    expect(view.container.querySelector('b')).toBeNull();
    const label = view.container.querySelector('.map-annotation-label')!;
    expect(label.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(label.querySelector('img')).toBeNull();
    expect(view.container.querySelectorAll('svg.map-overlay-svg polygon')).toHaveLength(1);
  });

  it('switching a layer in the popup stores it and reaches a second view through the broadcast', async () => {
    const b = bridge();
    const first = await mount({ markers: [] });
    const second = await mount({ markers: [], compact: true });
    fireEvent.click(first.getByTitle('Map settings'));
    const water = first.getByLabelText('Water') as HTMLInputElement;
    expect(water.checked).toBe(true);
    fireEvent.click(water);
    await flush();
    expect(window.localStorage.getItem('map:layerVisibility')).toBe('{"water":false}');
    expect(b.emitted.at(-1)).toEqual({ event: 'map-setting', payload: { setting: 'layerVisibility', value: { water: false } } });
    const alts = (c: HTMLElement) => [...c.querySelectorAll('img.map-layer-img')].map((i) => i.getAttribute('alt'));
    expect(alts(first.container)).toEqual(['Gateway map', 'Extra']);
    expect(alts(second.container)).toEqual(['Gateway map', 'Extra']);
    fireEvent.click(first.getByLabelText('Water'));
    await flush();
    expect(window.localStorage.getItem('map:layerVisibility')).toBe('{"water":true}');
  });

  it('self vanishing turns follow off once; a failed poll does not', async () => {
    const b = bridge();
    const view = await mount({ markers: [selfAt(50, 50)] });
    expect(view.getByTitle('Following — click to unlock')).toBeTruthy();
    view.rerender(<MapView markers={[]} failed />);
    await flush();
    expect(window.localStorage.getItem('map:follow')).toBeNull();
    view.rerender(<MapView markers={[selfAt(50, 50)]} />);
    await flush();
    view.rerender(<MapView markers={[]} />);
    await flush();
    expect(window.localStorage.getItem('map:follow')).toBe('0');
    expect(b.emitted.filter((e) => (e.payload as { setting: string }).setting === 'follow')).toHaveLength(1);
    view.rerender(<MapView markers={[selfAt(50, 50)]} />);
    await flush();
    expect(view.getByTitle('Follow my dino')).toBeTruthy();
  });

  it('groups crowded markers: five in one cell make a badge, four a ring of compact dots', async () => {
    bridge();
    const crowd = (n: number, self = false) =>
      Array.from({ length: n }, (_, i): MapMarker => ({ id: `m${i}`, x: 50 + i * 0.01, y: 50, online: true, self: self && i === 0, yaw: self && i === 0 ? 0 : undefined, name: `P${i}` }));
    const view = await mount({ markers: crowd(5, true) });
    await frames();
    expect(view.container.querySelector('.map-cluster-badge')?.textContent).toBe('5');
    expect(view.container.querySelector('.map-cluster-cone')).not.toBeNull();
    view.rerender(<MapView markers={crowd(4)} />);
    await frames();
    const dots = [...view.container.querySelectorAll<HTMLElement>('.map-dot')];
    expect(dots.map((d) => d.style.width)).toEqual(['9.75px', '9.75px', '9.75px', '9.75px']);
    expect(view.container.querySelector('.map-dot-label')).toBeNull();
  });

  it('a lone marker with an unusual id gets a safe gradient reference and its label', async () => {
    bridge();
    const view = await mount({ markers: [{ id: 'a) url(#x', x: 50, y: 50, yaw: 10, online: true, name: 'Odd' }] });
    await frames();
    const gradient = view.container.querySelector('linearGradient')!;
    expect(gradient.id).toMatch(/^facing-[A-Za-z0-9_-]+$/);
    expect(view.container.querySelector('.map-facing-cone polygon')!.getAttribute('fill')).toBe(`url(#${gradient.id})`);
    expect(view.container.querySelector('.map-dot-label')?.textContent).toBe('Odd');
  });

  it.each([
    ['the live map', {}],
    ['a turning minimap', { compact: true, autoRotate: true }],
  ])('%s asks for no animation frame when an answer moves nothing, and for one when a marker moves', async (_name, mode) => {
    bridge();
    const players = (x: number) => [selfAt(50, 50, { yaw: 30 }), { id: 'p2', x, y: 52, yaw: 90, online: true, name: 'P2' }];
    const view = await mount({ markers: players(51), sampledAtMs: 1000, ...mode });
    await frames(8);
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    // a new answer: new objects and a new sample time, the same places and looks
    view.rerender(<MapView markers={players(51)} sampledAtMs={2000} {...mode} />);
    await frames();
    expect(raf).not.toHaveBeenCalled();
    view.rerender(<MapView markers={players(52)} sampledAtMs={3000} {...mode} />);
    await frames();
    expect(raf).toHaveBeenCalled();
  });

  it('an answer that repeats the targets of a glide still under way draws the markers at those targets', async () => {
    bridge();
    const players = (x: number) => [selfAt(50, 50), { id: 'p2', x, y: 50, yaw: 90, online: true, name: 'P2' }];
    const offsetX = (view: ReturnType<typeof render>) => {
      const xs = [...view.container.querySelectorAll<HTMLElement>('.map-cluster')].map((g) => Number(/translate\(([-\d.e]+)px/.exec(g.style.transform)?.[1]));
      return xs[1] - xs[0];
    };
    const view = await mount({ markers: players(40), sampledAtMs: 1000 });
    const tenPercent = -offsetX(view);
    expect(tenPercent).toBeGreaterThan(0);
    view.rerender(<MapView markers={players(70)} sampledAtMs={2000} />);
    await frames(3);
    expect(offsetX(view)).toBeLessThan(2 * tenPercent - 1);
    // the next poll answers the same places before the glide has ended
    view.rerender(<MapView markers={players(70)} sampledAtMs={3000} />);
    await frames(2);
    expect(offsetX(view)).toBeCloseTo(2 * tenPercent, 6);
  });

  it.each([
    ['auto-rotate turned on', false, true, 'rotate(-90deg)'],
    ['auto-rotate turned off', true, false, ''],
  ])('%s while nothing moves turns the map at once', async (_name, from, to, expected) => {
    bridge();
    const markers = [selfAt(50, 50, { yaw: 0 })];
    const view = await mount({ markers, sampledAtMs: 1000, compact: true, autoRotate: from });
    await frames();
    view.rerender(<MapView markers={markers} sampledAtMs={1000} compact autoRotate={to} />);
    await frames();
    expect(view.container.querySelector<HTMLElement>('.map-rotate')!.style.transform).toBe(expected);
  });

  it('mouse motion every 2 ms turns a still minimap at the frame pace, not a frame per motion', async () => {
    const b = bridge();
    const still = [selfAt(50, 50, { yaw: 0 }), { id: 'p2', x: 52, y: 52, yaw: 90, online: true, name: 'P2' }];
    const view = await mount({ markers: still, sampledAtMs: 1000, compact: true, autoRotate: true });
    await frames(8);
    const rotate = view.container.querySelector<HTMLElement>('.map-rotate')!;
    const raf = vi.spyOn(window, 'requestAnimationFrame');
    const started = performance.now();
    for (let i = 0; i < 100; i++) {
      await b.fire('mouse-delta', { dx: 1, dy: 0, atMs: 1100 + 2 * i });
      await act(async () => {
        await new Promise((r) => setTimeout(r, 2));
      });
    }
    const elapsed = performance.now() - started;
    // the frames asked for while the motion came (not the test's own frames below); a frame per
    // motion would be about 100
    const asked = raf.mock.calls.length;
    await frames(4);
    // 100 counts at the default 0.25 degrees per count, drawn at most once per 33 ms
    expect(rotate.style.transform).toBe('rotate(-115deg)');
    expect(asked).toBeGreaterThan(0);
    expect(asked).toBeLessThanOrEqual(Math.ceil(elapsed / 29) + 2);
  });

  it('a minimap with auto-rotate turns the map so that the facing points up, and follows the mouse', async () => {
    const b = bridge();
    const view = await mount({ markers: [selfAt(50, 50, { yaw: 0 })], sampledAtMs: 1000, compact: true, autoRotate: true });
    await frames();
    const rotate = view.container.querySelector<HTMLElement>('.map-rotate')!;
    expect(rotate.style.transform).toBe('rotate(-90deg)');
    await b.fire('mouse-delta', { dx: 40, dy: 0, atMs: 1100 });
    await frames();
    // 40 counts at the default 0.25 degrees per count
    expect(rotate.style.transform).toBe('rotate(-100deg)');
    view.rerender(<MapView markers={[selfAt(50, 50, { yaw: undefined })]} sampledAtMs={2000} compact autoRotate />);
    await frames();
    expect(rotate.style.transform).toBe('');
  });
});

const rasterScale = (view: ReturnType<typeof render>) =>
  Number(/scale\(([-\d.e]+)\)/.exec(view.container.querySelector<HTMLElement>('.map-raster')!.style.transform)?.[1]);

/** A resize observer the test drives: `resize()` reports a new size to every observer. */
function stubResizeObserver() {
  const callbacks = new Set<() => void>();
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private cb: () => void) {}
      observe() {
        callbacks.add(this.cb);
      }
      disconnect() {
        callbacks.delete(this.cb);
      }
    },
  );
  return { resize: () => act(() => callbacks.forEach((cb) => cb())) };
}

describe('the zoom multiple a view holds', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('a "zoom" event takes only a finite multiple within the limits', async () => {
    const b = bridge();
    const view = await mount({ markers: [selfAt(50, 50)] });
    // 400 × 400: fit scale 0.4, opened at 2.6 × fit about self
    expect(rasterScale(view)).toBeCloseTo(1.04, 10);
    for (const value of [Number.NaN, Number.POSITIVE_INFINITY, 0, -2, 0.5, 16.5, '2', null, undefined]) {
      await b.fire('map-setting', { setting: 'zoom', value });
      expect(rasterScale(view), String(value)).toBeCloseTo(1.04, 10);
    }
    await b.fire('map-setting', { setting: 'zoom', value: 4 });
    expect(rasterScale(view)).toBeCloseTo(1.6, 10);
    await b.fire('map-setting', { setting: 'zoom', value: 16 });
    expect(rasterScale(view)).toBeCloseTo(6.4, 10);
  });

  it('a "zoom" event before the first fit is the multiple the fit opens at, not a change of the start', async () => {
    const b = bridge();
    const observer = stubResizeObserver();
    let side = 0;
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => side);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(() => side);
    window.localStorage.setItem('map:zoom', '2');
    const view = await mount({ markers: [selfAt(50, 50)] });
    await b.fire('map-setting', { setting: 'zoom', value: 4 });
    side = 400;
    observer.resize();
    await frames();
    expect(rasterScale(view)).toBeCloseTo(1.6, 10);
  });
});

describe('a view that had no self at its first fit', () => {
  it.each([
    ['the minimap focuses on self when self first appears, once', { compact: true, autoRotate: true }, 1.04],
    ['the live map stays where it was', {}, 0.4],
  ])('%s', async (_name, mode, focused) => {
    const b = bridge();
    const other = { id: 'p2', x: 70, y: 70, online: true, name: 'P2' };
    const view = await mount({ markers: [other], sampledAtMs: 1000, ...mode });
    expect(rasterScale(view)).toBeCloseTo(0.4, 10);
    view.rerender(<MapView markers={[other, selfAt(50, 50)]} sampledAtMs={2000} {...mode} />);
    await frames();
    expect(rasterScale(view)).toBeCloseTo(focused, 10);
    // the player zooms out; self leaving and coming back does not focus again
    await b.fire('map-setting', { setting: 'zoom', value: 1 });
    view.rerender(<MapView markers={[other]} sampledAtMs={3000} {...mode} />);
    await frames();
    view.rerender(<MapView markers={[other, selfAt(50, 50)]} sampledAtMs={4000} {...mode} />);
    await frames();
    expect(rasterScale(view)).toBeCloseTo(0.4, 10);
  });
});
