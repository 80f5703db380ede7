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
      name: 'when the player last moved a panel is kept when it is a finite number',
      stored: JSON.stringify({
        friends: { x: 900, y: 300, movedAt: 1_700_000_000_000, quiet: { x: 10, y: 20, movedAt: 5 } },
        voice: { x: 10, movedAt: 'late', quiet: { movedAt: null } },
      }),
      check: (l) => {
        expect(l.friends.movedAt).toBe(1_700_000_000_000);
        expect(l.friends.quiet.movedAt).toBe(5);
        expect('movedAt' in l.voice).toBe(false);
        expect('movedAt' in l.voice.quiet).toBe(false);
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
  const toolbar: Box = { x: 0, y: 0, w: 1280, h: 72 };
  const cases: { name: string; panels: PanelToArrange[]; view: { w: number; h: number }; reserved?: Box[]; check: (shown: Map<string, ArrangedPanel>, list: (Box & { id: string })[]) => void }[] = [
    {
      name: 'stored on this window and apart: where stored, kept inside',
      panels: [panel('a', 100, 100, 300, 200, small), panel('b', 500, 150, 300, 200, small), panel('c', 5000, -40, 300, 200, small)],
      view: small,
      check: (shown) => expect([...shown.values()]).toEqual([
        { x: 100, y: 100, size: 's', adapted: false },
        { x: 500, y: 150, size: 's', adapted: false },
        { x: 980, y: 0, size: 's', adapted: false },
      ]),
    },
    {
      name: 'stored on this window but overlapping: laid apart, the panel moved last keeping its place',
      panels: [panel('a', 100, 100, 300, 200, small), { ...panel('b', 150, 150, 300, 200, small), movedAt: 2 }, { ...panel('c', 5000, -40, 300, 200, small), movedAt: 1 }],
      view: small,
      check: (shown, list) => {
        expect(shown.get('b')).toEqual({ x: 150, y: 150, size: 's', adapted: false });
        expect(shown.get('c')).toEqual({ x: 980, y: 0, size: 's', adapted: false });
        expect(shown.get('a')!.adapted).toBe(true);
        expect(apart(list)).toBe(true);
      },
    },
    {
      name: 'the default of 2560 × 1440 at 1280 × 720: apart, inside, clear of the toasts, the map a size smaller',
      panels: defaults2560,
      view: small,
      reserved: [toolbar, toast],
      check: (shown, list) => {
        expect(apart(list)).toBe(true);
        expect(list.every((b) => apart([b, toolbar]) && apart([b, toast]))).toBe(true);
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
      panels: [panel('a', 900, 300, 340, 330, undefined), panel('b', 500, 350, 300, 200, undefined)],
      view: small,
      check: (shown) => expect([...shown.values()].map((p) => [p.x, p.y, p.adapted])).toEqual([[900, 300, false], [500, 350, false]]),
    },
    {
      name: 'no window noted and reaching past the window: from a window just large enough, laid apart',
      panels: [panel('dinosaur', 2218, 322, 320, 280, undefined), panel('friends', 2198, 414, 340, 330, undefined)],
      view: small,
      check: (shown, list) => {
        // both keep their column at the right edge, one above the other
        expect([shown.get('dinosaur')!.x, shown.get('friends')!.x]).toEqual([960, 940]);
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

describe('the placement search', () => {
  type Fit = { size: 's' | 'm' | 'l'; w: number; h: number };
  const panel = (id: string, x: number, y: number, fits: Fit[], placedIn?: Box, movedAt?: number): PanelToArrange => ({
    id,
    x,
    y,
    fits,
    ...(placedIn ? { placedIn: { w: placedIn.w, h: placedIn.h } } : {}),
    ...(movedAt !== undefined ? { movedAt } : {}),
  });
  const fit = (size: Fit['size'], w: number, h: number): Fit => ({ size, w, h });
  const grip = 40;
  const boxes = (panels: PanelToArrange[], shown: Map<string, ArrangedPanel>) =>
    panels.map((p) => {
      const at = shown.get(p.id)!;
      const f = p.fits.find((x) => x.size === at.size)!;
      return { id: p.id, x: at.x, y: at.y, w: f.w, h: f.h };
    });
  const cut = (a: Box, b: Box) =>
    Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x) > 0.5 && Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y) > 0.5;
  const apart = (list: Box[]) => list.every((a, i) => list.every((b, j) => i >= j || !cut(a, b)));
  const inside = (list: Box[], view: { w: number; h: number }) => list.every((a) => a.x >= 0 && a.y >= 0 && a.x + a.w <= view.w && a.y + a.h <= view.h);
  // the lower frame is drawn above: it leaves the upper one's title bar free
  const gripsFree = (list: Box[]) => list.every((a, i) => list.every((b, j) => i === j || b.y > a.y || !cut(a, { ...b, h: Math.min(b.h, grip) })));
  const big = { x: 0, y: 0, w: 1920, h: 1080 };
  const view = { w: 1280, h: 720 };
  const band: Box = { x: 0, y: 0, w: 1280, h: 72 };
  const toasts: Box = { x: 460, y: 0, w: 360, h: 134 };
  // the open panels' usual extents, their smaller sizes after them (the map two sizes smaller)
  const map = [fit('l', 560, 604), fit('m', 440, 484), fit('s', 320, 364)];
  const voice = [fit('s', 260, 180)];
  const friends = [fit('m', 340, 360), fit('s', 280, 380)];
  const dinosaur = [fit('s', 320, 290)];

  const cases: { name: string; panels: PanelToArrange[]; view: { w: number; h: number }; reserved: Box[]; check: (shown: Map<string, ArrangedPanel>, list: (Box & { id: string })[]) => void }[] = [
    {
      name: 'the first panel on its wanted spot would leave no room for the second: both move a little',
      panels: [panel('a', 150, 0, [fit('s', 300, 300)], { x: 0, y: 0, w: 600, h: 300 }), panel('b', 300, 0, [fit('s', 300, 300)], { x: 0, y: 0, w: 600, h: 300 })],
      view: { w: 608, h: 300 },
      reserved: [],
      check: (shown, list) => {
        expect(apart(list)).toBe(true);
        expect([shown.get('a')!.x, shown.get('b')!.x]).toEqual([0, 308]);
      },
    },
    {
      name: 'panels in columns along the right edge of 1920 × 1080: apart at 1280 × 720, clear of the toolbar and the toasts',
      panels: [
        panel('map', 1920 - 22 - 340 - 8 - 560, 72, map, big),
        panel('voice', 1920 - 22 - 340 - 8 - 260, 72 + 604 + 8, voice, big),
        panel('friends', 1920 - 22 - 340, 72, friends, big),
        panel('dinosaur', 1920 - 22 - 320, 72 + 360 + 8, dinosaur, big),
      ],
      view,
      reserved: [band, toasts],
      check: (_, list) => {
        expect(apart(list)).toBe(true);
        expect(inside(list, view)).toBe(true);
        expect(list.every((b) => !cut(b, band) && !cut(b, toasts))).toBe(true);
      },
    },
    {
      name: 'no room at the stored size: a panel that may not shrink stays, the map goes two sizes smaller',
      panels: [panel('dinosaur', 0, 0, dinosaur, { x: 0, y: 0, w: 700, h: 380 }), panel('map', 330, 0, map, { x: 0, y: 0, w: 700, h: 380 })],
      view: { w: 700, h: 380 },
      reserved: [],
      check: (shown, list) => {
        expect(shown.get('dinosaur')).toEqual({ x: 0, y: 0, size: 's', adapted: false });
        expect(shown.get('map')!.size).toBe('s');
        expect(apart(list)).toBe(true);
      },
    },
    {
      name: 'a panel the player just made larger here keeps its size and place; one from another window makes room',
      // the voice panel lies just under where the medium map would end
      panels: [panel('map', 12, 72, map, { x: 0, y: 0, ...view }, 5), panel('voice', 22, 1284, [fit('s', 260, 150)], { x: 0, y: 0, w: 2560, h: 1440 })],
      view,
      reserved: [band, toasts],
      check: (shown, list) => {
        expect(shown.get('map')).toEqual({ x: 12, y: 72, size: 'l', adapted: false });
        expect(apart(list)).toBe(true);
      },
    },
    {
      name: 'no arrangement apart: the panel moved last keeps its place, the others stacked with every title bar free',
      panels: [
        panel('a', 0, 0, [fit('s', 300, 300)], { x: 0, y: 0, w: 400, h: 500 }, 1),
        panel('b', 100, 100, [fit('s', 300, 300)], { x: 0, y: 0, w: 400, h: 500 }, 3),
        panel('c', 50, 50, [fit('s', 300, 300)], { x: 0, y: 0, w: 400, h: 500 }),
      ],
      view: { w: 400, h: 500 },
      reserved: [{ x: 0, y: 0, w: 400, h: 30 }],
      check: (shown, list) => {
        expect(shown.get('b')).toMatchObject({ x: 100, y: 100, size: 's', adapted: false });
        expect(gripsFree(list)).toBe(true);
        expect(inside(list, { w: 400, h: 500 })).toBe(true);
        // drawn top to bottom
        const layers = list.map((b) => [b.y, shown.get(b.id)!.layer!]).sort((p, q) => p[0] - q[0]);
        expect(layers.map((l) => l[1])).toEqual([1, 2, 3]);
        // no title bar under the reserved band
        expect(list.every((b) => b.y >= 30)).toBe(true);
      },
    },
    {
      name: 'no room for a title bar beside the reserved areas: one goes under them, but none under another frame',
      panels: [panel('a', 0, 0, [fit('s', 300, 300)], { x: 0, y: 0, w: 400, h: 400 }), panel('b', 100, 100, [fit('s', 300, 300)], { x: 0, y: 0, w: 400, h: 400 })],
      view: { w: 400, h: 400 },
      reserved: [{ x: 100, y: 0, w: 200, h: 350 }],
      check: (shown, list) => {
        expect(gripsFree(list)).toBe(true);
        expect(inside(list, { w: 400, h: 400 })).toBe(true);
        expect(list.map((b) => shown.get(b.id)!.layer).sort()).toEqual([1, 2]);
      },
    },
    {
      name: 'a window smaller than one panel: every panel inside at its smallest, still placed',
      panels: [panel('map', 0, 0, map, { x: 0, y: 0, w: 1920, h: 1080 }), panel('voice', 20, 20, voice, { x: 0, y: 0, w: 1920, h: 1080 })],
      view: { w: 300, h: 200 },
      reserved: [],
      check: (shown) => {
        expect(shown.get('map')).toMatchObject({ x: 0, y: 0, size: 's' });
        expect(shown.get('voice')).toMatchObject({ size: 's' });
      },
    },
  ];
  it.each(cases)('$name', ({ panels, view, reserved, check }) => {
    const shown = arrangePanels(panels, view, reserved, 8, grip);
    check(shown, boxes(panels, shown));
  });

});
