// What the page keeps of the service's map and friends records: profile images only from https
// addresses off this machine, positions only within the map, and marker ids that stay apart by type.
import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { safeAvatarUrl } from '../src/friends/FriendsPanel';
import { resetMapSourcesForTests } from '../src/map/mapSources';
import { MapView } from '../src/map/MapView';
import { normalizeMarker } from '../src/map/normalize';
import { projectAnnotations, projectZoneShape } from '../src/map/overlays';
import type { MapMarker } from '../src/types';
import { flush, installBridge } from './fakeBridge';

const marker = (extra: Record<string, unknown>) => normalizeMarker({ id: 'a', x: 50, y: 50, online: true, name: 'A', ...extra });

/** How the page reads one service value, by kind. */
const readAs: Record<string, (value: unknown) => unknown> = {
  'marker image': (url) => marker({ avatarUrl: url })?.avatarUrl ?? null,
  'friend image': (url) => safeAvatarUrl(url),
  'marker at': (at) => {
    const m = marker(at as Record<string, unknown>);
    return m && { x: m.x, y: m.y };
  },
  'zone circle': (shape) => projectZoneShape({ type: 'circle', ...(shape as object) }, 1),
  'zone polygon': (points) => projectZoneShape({ type: 'polygon', points }, 1),
  'path points': (points) => projectAnnotations([{ id: 'p', type: 'PATH', data: { points } } as never], 1, {}).length,
  'label at': (at) => projectAnnotations([{ id: 'l', type: 'LABEL', data: { text: 'L', ...(at as object) } } as never], 1, {}).length,
};

describe('service data is kept in bounds', () => {
  it.each([
    ['marker image', 'https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['friend image', 'https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['marker image', 'http://cdn.example/a.png', null],
    ['marker image', 'data:image/png;base64,AAAA', null],
    ['marker image', 'javascript:alert(1)', null],
    ['marker image', '/a.png', null],
    ['marker image', '//cdn.example/a.png', null],
    ['marker image', 'https://127.0.0.1:8443/api/desktop/friends', null],
    ['friend image', 'https://127.0.0.1:8443/api/desktop/friends', null],
    ['marker image', 'https://127.9.9.9/a.png', null],
    ['marker image', 'https://2130706433/a.png', null],
    ['marker image', 'https://0x7f.1/a.png', null],
    ['marker image', 'https://localhost:8443/a.png', null],
    ['friend image', 'https://LOCALHOST/a.png', null],
    ['marker image', 'https://voice.localhost/a.png', null],
    ['marker image', 'https://[::1]:7880/a.png', null],
    ['marker image', 'https://[::ffff:127.0.0.1]/a.png', null],
    ['marker image', 'https://0.0.0.0/a.png', null],
    ['marker image', 'https://user@127.0.0.1/a.png', null],
    ['marker image', 'https://127.0.0.1.cdn.example/a.png', 'https://127.0.0.1.cdn.example/a.png'],
    ['marker at', { x: 0, y: 100 }, { x: 0, y: 100 }],
    ['marker at', { x: 1e300, y: 50 }, null],
    ['marker at', { x: 50, y: -1e300 }, null],
    ['marker at', { x: 100.5, y: 50 }, null],
    ['marker at', { x: 50, y: -0.5 }, null],
    ['zone circle', { cx: 50, cy: 50, radius: 5 }, { kind: 'circle', left: 450, top: 450, size: 100 }],
    ['zone circle', { cx: 1e300, cy: 50, radius: 5 }, null],
    ['zone circle', { cx: 50, cy: 50, radius: 1e300 }, null],
    ['zone polygon', [{ x: 10, y: 10 }, { x: 20, y: 30 }], { kind: 'polygon', left: 100, top: 100, width: 100, height: 200, points: '0,0 100,200' }],
    ['zone polygon', [{ x: 10, y: 10 }, { x: 1e300, y: 1e300 }, { x: 20, y: 30 }], null],
    ['zone polygon', [{ x: -1e300, y: 10 }], null],
    ['path points', [{ x: 10, y: 10 }, { x: 20, y: 20 }], 1],
    ['path points', [{ x: 10, y: 10 }, { x: 20, y: 1e300 }], 0],
    ['label at', { x: 40, y: 30 }, 1],
    ['label at', { x: 1e300, y: 30 }, 0],
    ['label at', { x: 40, y: 101 }, 0],
  ])('%s %j reads as %j', (kind, value, expected) => {
    expect(readAs[kind](value)).toEqual(expected);
  });
});

describe('marker ids of different types stay apart', () => {
  beforeEach(() => {
    resetMapSourcesForTests();
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(400);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
  });
  afterEach(() => resetMapSourcesForTests());

  it.each([
    ['apart', 80],
    ['in one ring', 50.1],
  ])('the number 1 and the text "1" %s: two dots, two cones, two gradients', async (_name, x) => {
    installBridge()
      .answer('ensure_map_assets', { ready: true, paths: { base: 'http://127.0.0.1:9/base.png' }, layers: [{ id: 'base', alt: 'Map', opacity: 1 }], failed: [] })
      .answer('map_prime_zones', { zones: [] })
      .answer('map_annotations', { annotations: [] });
    const errors = vi.spyOn(console, 'error');
    const markers: MapMarker[] = [
      { id: 1, x: 50, y: 50, yaw: 0, online: true, name: 'Number' },
      { id: '1', x, y: 50, yaw: 90, online: true, name: 'Text' },
    ];
    const view = render(<MapView markers={markers} />);
    await flush();
    for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(view.container.querySelectorAll('.map-dot')).toHaveLength(2);
    const gradients = [...view.container.querySelectorAll('linearGradient')].map((g) => g.id);
    expect(new Set(gradients).size).toBe(2);
    const fills = [...view.container.querySelectorAll('.map-facing-cone polygon')].map((p) => p.getAttribute('fill'));
    expect(fills.sort()).toEqual(gradients.map((id) => `url(#${id})`).sort());
    expect(errors.mock.calls.filter((c) => /same key/.test(String(c[0])))).toEqual([]);
  });
});
