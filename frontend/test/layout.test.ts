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
import { placePopover } from '../src/layout/arrange';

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
      expect(p.quiet).toEqual({ x: p.x, y: p.y, size: p.size });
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
    expect(l.friends.quiet).toEqual({ x: at[0], y: at[1], size: 'm' });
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
