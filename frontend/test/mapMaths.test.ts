import { describe, expect, it } from 'vitest';
import {
  MarkerTween,
  clusterMarkers,
  hashHue,
  hslToHex,
  lerp,
  lerpYaw,
  referenceSafe,
  ringOffsets,
  speciesColor,
} from '../src/map/markers';
import { projectAnnotations, projectZones, zoneColors, zoneCategories } from '../src/map/overlays';
import {
  clampOffset,
  fitView,
  focusOn,
  panTo,
  projectPoint,
  resized,
  wheelFactor,
  zoomAt,
  type ViewState,
} from '../src/map/viewport';
import type { MapAnnotation, MapMarker, PrimeZone } from '../src/types';

const close = (a: number, b: number, digits = 6) => expect(a).toBeCloseTo(b, digits);

describe('viewport maths', () => {
  it.each([
    // box, fit scale, min, max, focus scale
    [{ w: 220, h: 220 }, 0.22, 3.52, 0.572],
    [{ w: 560, h: 400 }, 0.4, 6.4, 1.04],
  ])('a %j box fits at %f, zooms up to %f and focuses at %f', (box, fit, max, focus) => {
    const v = fitView(box)!;
    close(v.fitScale, fit);
    close(v.scale, fit);
    close(zoomAt(v, 1000, { x: 0, y: 0 }, box).scale, max);
    close(zoomAt(v, 0.0001, { x: 0, y: 0 }, box).scale, fit);
    close(focusOn(v, { x: 50, y: 50 }, box)!.scale, focus);
  });

  it('a 560 × 400 box centres the 400-pixel map horizontally and cannot pan at the fit scale', () => {
    const box = { w: 560, h: 400 };
    const v = fitView(box)!;
    expect(v.offset).toEqual({ x: 80, y: 0 });
    expect(clampOffset({ x: -50, y: 30 }, v.scale, box)).toEqual({ x: 80, y: 0 });
  });

  it('a 100 × 100 box focused before its first fit keeps the larger starting scale', () => {
    const state: ViewState = { scale: 0.3, fitScale: 0.1, offset: { x: 0, y: 0 } };
    close(focusOn(state, { x: 50, y: 50 }, { w: 100, h: 100 })!.scale, 0.3);
  });

  it('focusing never zooms out and centres the point as far as the edges allow', () => {
    const box = { w: 400, h: 400 };
    const fit = fitView(box)!;
    const zoomed = { ...fit, scale: fit.fitScale * 5 };
    const v = focusOn(zoomed, { x: 50, y: 50 }, box)!;
    close(v.scale, 2);
    expect(v.offset).toEqual({ x: 200 - 1000, y: 200 - 1000 });
    // near the corner the map's edge stops the centring
    expect(focusOn(zoomed, { x: 1, y: 1 }, box)!.offset).toEqual({ x: 0, y: 0 });
  });

  it.each([
    [{ x: 200, y: 200 }],
    [{ x: 37, y: 311 }],
    [{ x: 399, y: 1 }],
  ])('the map point under the anchor %j stays put while zooming in and out', (anchor) => {
    const box = { w: 400, h: 400 };
    let v: ViewState = focusOn(fitView(box)!, { x: 40, y: 60 }, box)!;
    for (const factor of [1.3, 1.3, 1 / 1.3, wheelFactor(-1), wheelFactor(3)]) {
      const before = { x: (anchor.x - v.offset.x) / v.scale, y: (anchor.y - v.offset.y) / v.scale };
      const next = zoomAt(v, v.scale * factor, anchor, box);
      const after = { x: (anchor.x - next.offset.x) / next.scale, y: (anchor.y - next.offset.y) / next.scale };
      // unless the clamp at the map's edge intervenes, which it does not this deep inside the map
      close(after.x, before.x, 6);
      close(after.y, before.y, 6);
      v = next;
    }
  });

  it('zooming in at the largest scale changes neither scale nor offset', () => {
    const box = { w: 300, h: 300 };
    const top = zoomAt(fitView(box)!, 100, { x: 150, y: 150 }, box);
    expect(zoomAt(top, top.scale * 1.3, { x: 150, y: 150 }, box)).toEqual(top);
  });

  it('one wheel event is one step whatever its size; zero counts as out', () => {
    close(wheelFactor(-1), Math.exp(0.18));
    close(wheelFactor(-500), Math.exp(0.18));
    close(wheelFactor(0), Math.exp(-0.18));
    close(wheelFactor(2), Math.exp(-0.18));
  });

  it('panning keeps the scale; a resize keeps the scale within the new limits', () => {
    const box = { w: 400, h: 400 };
    const v = zoomAt(fitView(box)!, 2, { x: 0, y: 0 }, box);
    const p = panTo(v, { x: 25, y: 75 }, box)!;
    expect(p.scale).toBe(2);
    expect(p.offset).toEqual({ x: 200 - 500, y: 200 - 1500 });
    expect(panTo(v, { x: 1, y: 1 }, { w: 0, h: 10 })).toBeNull();
    const small = resized(v, { w: 100, h: 100 });
    close(small.fitScale, 0.1);
    close(small.scale, 1.6);
  });

  it('projects map percent into marker-layer pixels', () => {
    expect(projectPoint(50, 25, 0.5)).toEqual({ x: 250, y: 125 });
  });
});

describe('marker colours and identities', () => {
  it.each([
    ['abc', 234, '#505ee2'],
    ['', 0, hslToHex(0, 72, 60)],
  ])('species %j hashes to hue %i and colour %s', (species, hue, colour) => {
    expect(hashHue(species)).toBe(hue);
    expect(speciesColor(species)).toBe(colour);
  });

  it.each([
    [0, 100, 50, '#ff0000'],
    [120, 100, 50, '#00ff00'],
    [240, 100, 50, '#0000ff'],
    [0, 0, 100, '#ffffff'],
    [234, 72, 60, '#505ee2'],
  ])('hsl(%i, %i, %i) is %s', (h, s, l, hex) => expect(hslToHex(h, s, l)).toBe(hex));

  it('a long species name wraps its hash at 32 bits', () => {
    const name = 'Tyrannosaurus rex of the northern plains';
    let h = 0n;
    for (const c of name) h = (h * 31n + BigInt(c.charCodeAt(0))) % 2n ** 32n;
    expect(hashHue(name)).toBe(Number(h % 360n));
  });

  it('ids entering a reference keep only safe characters and stay distinct', () => {
    expect(referenceSafe('a b)')).toBe('a_20b_29');
    expect(referenceSafe('x_20')).not.toBe(referenceSafe('x '));
    expect(referenceSafe(42)).toBe('42');
    expect(referenceSafe('") onload="x')).toMatch(/^[A-Za-z0-9_-]+$/);
  });
});

describe('grouping and rings', () => {
  const project = (x: number, y: number) => ({ x, y });
  const at = (p: { x: number; y: number }) => p;

  it('groups by grid cell, not by distance, in order of first appearance', () => {
    const groups = clusterMarkers(
      [
        { x: 10, y: 10 },
        { x: 20, y: 10 },
        { x: 30, y: 10 },
        { x: 20, y: 20 },
      ],
      at,
      project,
      26,
    );
    expect(groups.map((g) => [g.key, g.members.length, g.cx, g.cy])).toEqual([
      ['0:0', 3, 50 / 3, 40 / 3],
      ['1:0', 1, 30, 10],
    ]);
  });

  it('negative positions fall into negative cells', () => {
    expect(clusterMarkers([{ x: -1, y: 0 }], at, project, 26)[0].key).toBe('-1:0');
  });

  it.each([
    [1, 0],
    [2, 11],
    [3, 12.7017],
    [4, 15.5563],
  ])('a ring of %i has radius %f, starts straight up and runs clockwise', (n, radius) => {
    const offsets = ringOffsets(n, 11);
    expect(offsets).toHaveLength(n);
    close(Math.hypot(offsets[0].x, offsets[0].y), radius, 3);
    close(offsets[0].x, 0);
    if (n > 1) {
      expect(offsets[0].y).toBeLessThan(0);
      expect(offsets[1].x).toBeGreaterThan(0);
      close(Math.hypot(offsets[1].x - offsets[0].x, offsets[1].y - offsets[0].y), 22, 6);
    }
  });
});

describe('motion', () => {
  it.each([
    [0, 10, 0.5, 5],
    [10, 0, 0.25, 7.5],
  ])('lerp(%f, %f, %f) = %f', (a, b, t, v) => expect(lerp(a, b, t)).toBe(v));

  it.each([
    [350, 10, 0.5, 360],
    [10, 350, 0.5, 0],
    [0, 180, 1, -180],
    [90, 100, 1, 100],
    [undefined, 100, 0.5, 100],
    [100, undefined, 0.5, undefined],
  ])('lerpYaw(%j, %j, %f) = %j', (a, b, t, v) => expect(lerpYaw(a, b, t)).toBe(v));

  const m = (id: string, x: number, y: number, yaw?: number): MapMarker => ({ id, x, y, yaw });

  it('glides from the previous answer, turns within its own time, and stops when done', () => {
    const t = new MarkerTween(1000, 120);
    t.setTargets([m('a', 0, 0, 350), m('b', 5, 5)], 0);
    // nothing to glide from yet; an answer where nobody moved glides nothing either
    expect(t.moving).toBe(false);
    t.setTargets([m('a', 0, 0, 350), m('b', 5, 5)], 500);
    expect(t.moving).toBe(false);
    t.setTargets([m('a', 10, 20, 10), m('c', 50, 50)], 1000);
    expect(t.shown.map((s) => s.id)).toEqual(['a', 'c']);
    t.step(1060);
    expect([t.byId('a')!.x, t.byId('a')!.y, t.byId('a')!.yaw]).toEqual([0.6, 1.2, 360]);
    expect(t.byId('c')).toMatchObject({ x: 50, y: 50 });
    expect(t.byId('b')).toBeUndefined();
    expect(t.step(1500)).toBe(true);
    expect(t.byId('a')!.yaw).toBe(370);
    expect(t.step(2000)).toBe(false);
    expect(t.byId('a')).toMatchObject({ x: 10, y: 20 });
    expect(t.moving).toBe(false);
  });

  it('an answer before the last glide ended starts again from the previous answer', () => {
    const t = new MarkerTween(1000, 120);
    t.setTargets([m('a', 0, 0)], 0);
    t.setTargets([m('a', 10, 0)], 0);
    t.step(500);
    expect(t.byId('a')!.x).toBe(5);
    t.setTargets([m('a', 20, 0)], 500);
    expect(t.byId('a')!.x).toBe(10);
  });
});

describe('zones and annotations', () => {
  const zone = (z: Partial<PrimeZone>): PrimeZone => ({ id: 'z', category: 'PATROL', shapes: [], ...z });

  it.each([
    [{ color: '#112233' }, '#112233', '#11223326'],
    [{}, '#e0964a', '#e0964a26'],
    [{ color: 'red' }, '#e0964a', '#e0964a26'],
    [{ color: '#123' }, '#123', '#11223326'],
    [{ color: '#112233;background:url(x)' }, '#e0964a', '#e0964a26'],
  ])('a zone with %j is outlined in %s and filled with %s', (z, outline, fill) => {
    expect(zoneColors(z, zoneCategories[1])).toEqual({ outline, fill });
  });

  it('projects circles and polygons; degenerate shapes draw nothing or one pixel', () => {
    const zones = [
      zone({
        shapes: [
          { type: 'circle', cx: 50, cy: 50, radius: 10 },
          { type: 'circle', cx: 50, cy: 50, radius: 0 },
          { type: 'polygon', points: [{ x: 10, y: 10 }] },
          { type: 'polygon', points: [{ x: 10, y: 10 }, { x: 20, y: 30 }] },
          { type: 'polygon' },
          null,
        ],
      }),
    ];
    expect(projectZones(zones, 0.5, {})[0].shapes).toEqual([
      { kind: 'circle', left: 200, top: 200, size: 100 },
      { kind: 'polygon', left: 50, top: 50, width: 1, height: 1, points: '0,0' },
      { kind: 'polygon', left: 50, top: 50, width: 50, height: 100, points: '0,0 50,100' },
    ]);
  });

  it('draws no zone of an unknown or switched-off category; a zone without shapes draws none', () => {
    const zones = [zone({ category: 'OTHER' }), zone({ category: 'MIGRATION' }), zone({ category: 'SANCTUARY', shapes: undefined as never })];
    expect(projectZones(zones, 1, { mz: false }).map((z) => z.shapes.length)).toEqual([0]);
  });

  const ann = (type: string, data: Record<string, unknown>, categoryColor?: string): MapAnnotation => ({ id: type, type, data, categoryColor });

  it('projects paths, labels and icons with their colours and sizes', () => {
    const views = projectAnnotations(
      [
        ann('PATH', { points: [{ x: 0, y: 0 }, { x: 10, y: 10 }], strokeWidth: 'thick', color: '#aaaaaa' }, '#bbbbbb'),
        ann('PATH', { points: [{ x: 0, y: 0 }] }),
        ann('LABEL', { x: 10, y: 20, text: 'Gateway', size: 'huge', color: '#cccccc' }),
        ann('ICON', { x: 10, y: 20, icon: 'nope', size: 'large' }),
        ann('LABEL', { x: 10, y: 20, text: 'proto', size: 'constructor' }),
        { id: 'x', type: 'ICON' } as unknown as MapAnnotation,
      ],
      1,
      {},
    );
    expect(views).toEqual([
      { kind: 'path', key: '0:PATH', color: '#bbbbbb', strokeWidth: 5, left: 0, top: 0, width: 100, height: 100, points: '0,0 100,100' },
      { kind: 'label', key: '2:LABEL', color: '#cccccc', x: 100, y: 200, text: 'Gateway', fontSize: undefined },
      { kind: 'icon', key: '3:ICON', color: undefined, x: 100, y: 200, icon: 'nope', size: 30 },
      { kind: 'label', key: '4:LABEL', color: undefined, x: 100, y: 200, text: 'proto', fontSize: undefined },
    ]);
    expect(projectAnnotations([ann('LABEL', { x: 1, y: 1, text: 't' })], 1, { annotations: false })).toEqual([]);
  });
});
