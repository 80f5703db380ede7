import { describe, expect, it } from 'vitest';
import {
  clampToWindow,
  defaultLayout,
  largerSize,
  nextSize,
  parseLayout,
  parseQuietOpacity,
  smallerSize,
  type HudLayout,
} from '../src/layout/layout';
import { hudPanels, panelShown, quietScaleOf } from '../src/layout/panels';
import { arrangePanels, placePopover, relocate, type ArrangedPanel, type Box, type PanelToArrange } from '../src/layout/arrange';

const W = 1920;
const H = 1080;
const def = defaultLayout(W, H);

describe('defaultLayout', () => {
  it('places the five panels for a 1920 × 1080 window, quiet equal to open', () => {
    const at = (id: keyof HudLayout) => [def[id].x, def[id].y, def[id].size, def[id].pinned];
    expect(at('minimap')).toEqual([1678, 72, 's', true]);
    expect(at('voice')).toEqual([22, 880, 's', true]);
    expect(at('map')).toEqual([22, 72, 'l', false]);
    // below the dinosaur panel, which would cover it at 42 % of the height
    expect(at('friends')).toEqual([1558, 610, 'm', false]);
    expect(at('dinosaur')).toEqual([1578, 322, 's', true]);
    for (const p of Object.values(def)) {
      expect(p.enabled).toBe(true);
      // both placements note the window they were made for
      expect(p.placedIn).toEqual({ w: W, h: H });
      expect(p.quiet).toEqual({ x: p.x, y: p.y, size: p.size, placedIn: { w: W, h: H } });
    }
  });
});

describe('the live map\'s default size', () => {
  it.each([
    // too low for the large or medium map above the voice panel
    [1280, 720, 's'],
    [1366, 768, 'm'],
    // wide enough but low
    [2560, 800, 'm'],
    // high enough but so narrow that the large map would reach under the teleport toasts
    [1400, 1080, 'm'],
    [1920, 1080, 'l'],
    [2560, 1440, 'l'],
    [800, 600, 's'],
  ])('%d × %d: %s', (w, h, size) => {
    const l = defaultLayout(w, h);
    expect(l.map.size).toBe(size);
    expect(l.map.quiet.size).toBe(size);
  });
});

describe('where the friends panel starts', () => {
  it.each([
    [1280, 720, [590, 322]],
    [1920, 1080, [1558, 610]],
    [2560, 1440, [2198, 610]],
    [2560, 2000, [2198, 840]],
  ])('%d × %d: %j', (w, h, at) => {
    const l = defaultLayout(w, h);
    expect([l.friends.x, l.friends.y]).toEqual(at);
    expect(l.friends.quiet).toEqual({ x: at[0], y: at[1], size: 'm', placedIn: { w, h } });
  });
});

describe('reading the stored layout', () => {
  const friendsWith = (entry: unknown) => JSON.stringify({ friends: entry });
  const table: { name: string; stored: string | null; check: (l: HudLayout) => void }[] = [
    { name: 'nothing stored', stored: null, check: (l) => expect(l).toEqual(def) },
    { name: 'empty text', stored: '', check: (l) => expect(l).toEqual(def) },
    { name: 'not JSON', stored: '{oops', check: (l) => expect(l).toEqual(def) },
    { name: 'an array', stored: '[]', check: (l) => expect(l).toEqual(def) },
    { name: 'null', stored: 'null', check: (l) => expect(l).toEqual(def) },
    { name: 'a number', stored: '42', check: (l) => expect(l).toEqual(def) },
    {
      name: 'x as text keeps pinned, defaults x',
      stored: friendsWith({ x: '12', pinned: true }),
      check: (l) => {
        expect(l.friends.x).toBe(def.friends.x);
        expect(l.friends.pinned).toBe(true);
        expect(l.map).toEqual(def.map);
      },
    },
    {
      name: 'good fields kept, bad ones defaulted, unknown dropped',
      stored: friendsWith({ x: 5000, y: 'top', size: 'xl', enabled: false, extra: 1, quiet: { x: 10, y: null, size: 'l' } }),
      check: (l) => {
        expect(l.friends).toEqual({
          x: 5000,
          y: def.friends.y,
          size: def.friends.size,
          pinned: def.friends.pinned,
          enabled: false,
          quiet: { x: 10, y: def.friends.quiet.y, size: 'l' },
        });
      },
    },
    {
      name: 'non-finite numbers and a quiet that is not an object',
      stored: '{"voice":{"x":1e999,"y":-5,"quiet":[1,2]}}',
      check: (l) => {
        expect(l.voice.x).toBe(def.voice.x);
        expect(l.voice.y).toBe(-5);
        expect(l.voice.quiet).toEqual(def.voice.quiet);
      },
    },
    {
      name: 'the window a position was stored on is kept; a position without one has no window',
      stored: JSON.stringify({
        friends: { x: 2198, y: 610, placedIn: { w: 2560, h: 1440 }, quiet: { x: 2198, y: 610 } },
        voice: { y: 1240, placedIn: { w: 'wide', h: 1440 }, quiet: { placedIn: { w: 0, h: 1440 } } },
        map: { size: 's', placedIn: { w: 2560 } },
      }),
      check: (l) => {
        expect(l.friends.placedIn).toEqual({ w: 2560, h: 1440 });
        expect(l.friends.quiet.placedIn).toBeUndefined();
        expect(l.voice.placedIn).toBeUndefined();
        // a quiet placement wholly the default's belongs to the default's window
        expect(l.voice.quiet).toEqual(def.voice.quiet);
        expect(l.map.placedIn).toEqual({ w: W, h: H });
      },
    },
    {
      name: 'a panel entry that is not an object',
      stored: '{"dinosaur":"big","map":{"pinned":"yes","enabled":false}}',
      check: (l) => {
        expect(l.dinosaur).toEqual(def.dinosaur);
        expect(l.map.pinned).toBe(false);
        expect(l.map.enabled).toBe(false);
      },
    },
  ];
  it.each(table)('$name', ({ stored, check }) => check(parseLayout(stored, W, H)));
});

describe('pinned-panel opacity', () => {
  it.each([
    [null, 0.72],
    ['', 0.72],
    ['abc', 0.72],
    ['0.05', 0.2],
    ['0.5', 0.5],
    ['7', 1],
    ['Infinity', 0.72],
  ])('stored %j reads as %d', (stored, expected) => {
    expect(parseQuietOpacity(stored)).toBe(expected);
  });
});

describe('size steps and clamping', () => {
  it('cycles, grows and shrinks within s..l', () => {
    expect(['s', 'm', 'l'].map((s) => nextSize(s as 's'))).toEqual(['m', 'l', 's']);
    expect(['s', 'm', 'l'].map((s) => largerSize(s as 's'))).toEqual(['m', 'l', 'l']);
    expect(['s', 'm', 'l'].map((s) => smallerSize(s as 's'))).toEqual(['s', 's', 'm']);
  });

  it('keeps a box inside the window, pinned to the top-left when it is larger', () => {
    Object.assign(window, { innerWidth: 1920, innerHeight: 1080 });
    expect(clampToWindow(5000, 500, 340, 200)).toEqual({ x: 1580, y: 500 });
    expect(clampToWindow(-40, -3, 340, 200)).toEqual({ x: 0, y: 0 });
    expect(clampToWindow(100, 100, 3000, 2000)).toEqual({ x: 0, y: 0 });
  });

  it('scales quiet panels by their table, never square ones', () => {
    const byId = Object.fromEntries(hudPanels.map((d) => [d.id, d]));
    expect(quietScaleOf(byId.dinosaur, 's')).toBe(0.73);
    expect(quietScaleOf(byId.friends, 's')).toBe(0.85);
    expect(quietScaleOf(byId.friends, 'm')).toBe(1);
    expect(quietScaleOf(byId.voice, 'l')).toBe(1.2);
    expect(quietScaleOf(byId.minimap, 's')).toBe(1);
  });
});

describe('which panels each mode draws', () => {
  const ids = (mode: string, placement = { enabled: true, pinned: true }) =>
    hudPanels.filter((d) => panelShown(d, placement, mode)).map((d) => d.id);
  it.each([
    ['open', { enabled: true, pinned: true }, ['map', 'voice', 'friends', 'dinosaur']],
    ['editingQuiet', { enabled: true, pinned: false }, ['minimap', 'voice', 'friends', 'dinosaur']],
    ['closed', { enabled: true, pinned: true }, ['minimap', 'voice', 'friends', 'dinosaur']],
    ['closed', { enabled: true, pinned: false }, []],
    ['open', { enabled: false, pinned: true }, []],
  ])('%s with %j', (mode, placement, expected) => {
    expect(ids(mode as string, placement as { enabled: boolean; pinned: boolean })).toEqual(expected);
  });
});

describe('where a popover opens', () => {
  const view = { w: 1280, h: 720 };
  const size = { w: 200, h: 212 };
  it.each([
    { name: 'room above: above the button, right edges together', anchor: { x: 500, y: 400, w: 34, h: 34 }, at: { x: 334, y: 180 } },
    { name: 'a button near the top: below it', anchor: { x: 500, y: 199, w: 34, h: 34 }, at: { x: 334, y: 241 } },
    { name: 'no room above or below: pushed in from the bottom', anchor: { x: 500, y: 150, w: 34, h: 500 }, at: { x: 334, y: 508 } },
    { name: 'a button at the left edge: pushed in from the left', anchor: { x: 10, y: 400, w: 34, h: 34 }, at: { x: 0, y: 180 } },
    { name: 'a button past the right edge: pushed in from the right', anchor: { x: 1300, y: 400, w: 34, h: 34 }, at: { x: 1080, y: 180 } },
  ])('$name', ({ anchor, at }) => {
    expect(placePopover(anchor, size, view, 8)).toEqual(at);
  });
});

describe('one coordinate on another window size', () => {
  it.each([
    { name: 'near the start: the same distance to it', p: 22, extent: 340, from: 2560, to: 1280, at: 22 },
    { name: 'near the end: the same distance to it', p: 2198, extent: 340, from: 2560, to: 1280, at: 918 },
    { name: 'in the middle: the same fraction of the room between the bands', p: 1110, extent: 340, from: 2560, to: 1280, at: 470 },
    { name: 'stored past the end: at the end', p: 5000, extent: 340, from: 2560, to: 1280, at: 940 },
    { name: 'a window no larger than the panel: at the start', p: 300, extent: 900, from: 2560, to: 800, at: 0 },
    { name: 'a small room: the same fraction of all of it', p: 100, extent: 300, from: 600, to: 450, at: 50 },
  ])('$name', ({ p, extent, from, to, at }) => {
    expect(relocate(p, extent, from, to)).toBe(at);
  });
});

describe('panels of a layout stored on another window size', () => {
  const big = { w: 2560, h: 1440 };
  const small = { w: 1280, h: 720 };
  const panel = (id: string, x: number, y: number, w: number, h: number, placedIn: { w: number; h: number } | undefined, smaller: [('s' | 'm'), number][] = []): PanelToArrange => ({
    id,
    x,
    y,
    placedIn,
    fits: [{ size: smaller.length ? (smaller.length === 2 ? 'l' : 'm') : 's', w, h }, ...smaller.map(([size, edge]) => ({ size, w: edge, h: edge + h - w }))],
  });
  const boxes = (panels: PanelToArrange[], shown: Map<string, ArrangedPanel>): (Box & { id: string })[] =>
    panels.map((p) => {
      const at = shown.get(p.id)!;
      const fit = p.fits.find((f) => f.size === at.size)!;
      return { id: p.id, x: at.x, y: at.y, w: fit.w, h: fit.h };
    });
  const apart = (list: Box[]) => list.every((a, i) => list.every((b, j) => i >= j || a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y));
  const inside = (list: Box[], view: { w: number; h: number }) => list.every((a) => a.x >= 0 && a.y >= 0 && a.x + a.w <= view.w && a.y + a.h <= view.h);
  // the default layout of 2560 × 1440 with the open panels' usual extents
  const defaults2560 = [
    panel('map', 22, 72, 560, 604, big, [['m', 440], ['s', 320]]),
    panel('voice', 22, 1240, 260, 168, big),
    panel('friends', 2198, 610, 340, 330, big),
    panel('dinosaur', 2218, 322, 320, 280, big),
  ];
  const toast: Box = { x: 460, y: 0, w: 360, h: 134 };
  const cases: { name: string; panels: PanelToArrange[]; view: { w: number; h: number }; reserved?: Box[]; check: (shown: Map<string, ArrangedPanel>, list: (Box & { id: string })[]) => void }[] = [
    {
      name: 'stored on this window: where stored, overlapping or not, and kept inside',
      panels: [panel('a', 100, 100, 300, 200, small), panel('b', 150, 150, 300, 200, small), panel('c', 5000, -40, 300, 200, small)],
      view: small,
      check: (shown) => expect([...shown.values()]).toEqual([
        { x: 100, y: 100, size: 's', adapted: false },
        { x: 150, y: 150, size: 's', adapted: false },
        { x: 980, y: 0, size: 's', adapted: false },
      ]),
    },
    {
      name: 'the default of 2560 × 1440 at 1280 × 720: apart, inside, clear of the toasts, the map a size smaller',
      panels: defaults2560,
      view: small,
      reserved: [toast],
      check: (shown, list) => {
        expect(apart([...list, toast])).toBe(true);
        expect(inside(list, small)).toBe(true);
        // the large map has no room beside the toasts: medium, moved clear of them
        expect(shown.get('map')).toEqual({ x: 460 - 440 - 8, y: 72, size: 'm', adapted: true });
        // the friends panel was first in its corner: it keeps the right edge's distance
        expect(shown.get('friends')!.x).toBe(1280 - 340 - 22);
      },
    },
    {
      name: 'a panel stored on this window stays; one from another window moves off it',
      panels: [panel('here', 900, 150, 340, 330, small), panel('there', 2198, 322, 340, 330, big)],
      view: small,
      check: (shown, list) => {
        expect(shown.get('here')).toEqual({ x: 900, y: 150, size: 's', adapted: false });
        expect(shown.get('there')!.adapted).toBe(true);
        expect(apart(list)).toBe(true);
      },
    },
    {
      name: 'no window noted and the layout fits: as stored',
      panels: [panel('a', 900, 300, 340, 330, undefined), panel('b', 950, 350, 300, 200, undefined)],
      view: small,
      check: (shown) => expect([...shown.values()].map((p) => [p.x, p.y, p.adapted])).toEqual([[900, 300, false], [950, 350, false]]),
    },
    {
      name: 'no window noted and reaching past the window: from a window just large enough, laid apart',
      panels: [panel('dinosaur', 2218, 322, 320, 280, undefined), panel('friends', 2198, 414, 340, 330, undefined)],
      view: small,
      check: (shown, list) => {
        expect(shown.get('dinosaur')).toEqual({ x: 960, y: 302, size: 's', adapted: true });
        expect(apart(list)).toBe(true);
        expect(inside(list, small)).toBe(true);
      },
    },
    {
      name: 'a smaller window than every place: as little overlap as can be, still inside',
      panels: [panel('a', 0, 0, 500, 500, big), panel('b', 600, 0, 500, 500, big)],
      view: { w: 700, h: 500 },
      check: (_, list) => {
        expect(inside(list, { w: 700, h: 500 })).toBe(true);
        expect(list[1].x).toBe(200);
      },
    },
  ];
  it.each(cases)('$name', ({ panels, view, reserved, check }) => {
    const shown = arrangePanels(panels, view, reserved ?? [], 8);
    check(shown, boxes(panels, shown));
  });
});
