// Pure placement of floating things in the window: popovers beside their button, and panels of a
// layout stored on another window size.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Extent {
  w: number;
  h: number;
}

/**
 * Where a popover of `size` opens for a button at `anchor`: its right edge on the button's right
 * edge and `gap` above the button; below it when there is no room above; and always inside the
 * window (pushed in from an edge when neither side has room).
 */
export function placePopover(anchor: Box, size: Extent, view: Extent, gap: number): { x: number; y: number } {
  const above = anchor.y - gap - size.h;
  const below = anchor.y + anchor.h + gap;
  const y = above >= 0 ? above : below + size.h <= view.h ? below : Math.max(0, view.h - size.h);
  const x = Math.min(Math.max(0, anchor.x + anchor.w - size.w), Math.max(0, view.w - size.w));
  return { x, y };
}

/** A panel this close to a window edge keeps its distance to that edge on another window size. */
export const edgeBand = 100;

/**
 * One coordinate of a panel of `extent` stored at `p` in a window `from` long, for a window `to`
 * long: within `edgeBand` of either edge it keeps its distance to that edge; in between it keeps
 * its fraction of the free space between the two bands.
 */
export function relocate(p: number, extent: number, from: number, to: number): number {
  const before = from - extent;
  const after = to - extent;
  if (after <= 0 || before <= 0) return 0;
  const g = Math.min(Math.max(p, 0), before);
  if (before <= 2 * edgeBand || after <= 2 * edgeBand) return Math.round((g / before) * after);
  if (g <= edgeBand) return Math.round(g);
  if (g >= before - edgeBand) return Math.round(after - (before - g));
  return Math.round(edgeBand + ((g - edgeBand) * (after - 2 * edgeBand)) / (before - 2 * edgeBand));
}

/** The panel's on-screen extent when shown at one size step. */
export interface SizedExtent extends Extent {
  size: 's' | 'm' | 'l';
}

export interface PanelToArrange {
  id: string;
  /** the stored top-left corner */
  x: number;
  y: number;
  /** the window the position was stored on; unknown for layouts stored before it was noted */
  placedIn?: Extent;
  /** the extent at the stored size first, then at each smaller size the panel may be shown at */
  fits: SizedExtent[];
  /** when the player last moved or resized it (larger is later); absent when never noted */
  movedAt?: number;
}

export interface ArrangedPanel {
  x: number;
  y: number;
  size: 's' | 'm' | 'l';
  /** shown elsewhere or at another size than stored (placed for this window by the layer) */
  adapted: boolean;
  /** stacking order when frames overlap (higher is drawn above); absent when they lie apart */
  layer?: number;
}

/** The strip along a panel's top that must stay free for it to be picked up (its title bar). */
export const defaultGripHeight = 40;
/** What showing a panel one size smaller costs, against moving it this many pixels. */
const sizeStepCost = 400;
/** Moving a panel stored on this window size costs this many times more than moving one from another. */
const placedHereWeight = 3;
/** ... and the one the player moved last, this many times: it stays where it was dropped whenever it can. */
const movedLastWeight = 20;
/** Overlapping frames cost this much per square pixel of overlap (only when nothing fits apart). */
const overlapCost = 0.1;
/** A title bar under a reserved area costs this many times what the same overlap of the frame costs. */
const reservedGripWeight = 10;
/** Spots tried further for each panel and level of the search. */
const spotsPerLevel = 5;
/** The most placements one search tries before it keeps the best arrangement it has found. */
const searchBudget = 500;
/** How far apart two frames may reach into each other and still count as apart (measured sizes are fractional). */
const touching = 0.5;

const overlapArea = (a: Box, b: Box) =>
  Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
const intersects = (a: Box, b: Box) =>
  Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x) > touching && Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y) > touching;
const gripOf = (b: Box, grip: number): Box => ({ x: b.x, y: b.y, w: b.w, h: Math.min(b.h, grip) });

/**
 * The place nearest to `want` inside the window where the box overlaps the obstacles least
 * (not at all when there is any such place). Only the wanted coordinates, the window's edges and
 * the obstacles' edges (plus `gap`) need trying: the nearest free place lies on one of them.
 */
function bestSpot(want: Box, obstacles: Box[], view: Extent, gap: number): { x: number; y: number; overlap: number; distance: number } {
  let best = { x: 0, y: 0, overlap: Infinity, distance: Infinity };
  for (const { x, y } of spotsFor(want, obstacles, view, gap, [])) {
    const box = { x, y, w: want.w, h: want.h };
    const overlap = obstacles.reduce((sum, o) => sum + overlapArea(box, o), 0);
    const distance = Math.hypot(x - want.x, y - want.y);
    if (overlap < best.overlap || (overlap === best.overlap && distance < best.distance)) best = { x, y, overlap, distance };
  }
  return best;
}

/** The corners worth trying for a box of `want`'s extent: the wanted one, the window's edges, beside each obstacle, and `extra`. */
function spotsFor(want: Box, obstacles: Box[], view: Extent, gap: number, extra: { x: number; y: number }[]): { x: number; y: number }[] {
  const maxX = Math.max(0, view.w - want.w);
  const maxY = Math.max(0, view.h - want.h);
  const within = (v: number, max: number) => v >= 0 && v <= max;
  const xs = new Set([Math.min(Math.max(want.x, 0), maxX), 0, maxX]);
  const ys = new Set([Math.min(Math.max(want.y, 0), maxY), 0, maxY]);
  for (const o of obstacles) {
    for (const x of [o.x - want.w - gap, o.x + o.w + gap]) if (within(x, maxX)) xs.add(x);
    for (const y of [o.y - want.h - gap, o.y + o.h + gap]) if (within(y, maxY)) ys.add(y);
  }
  for (const e of extra) {
    if (within(e.x, maxX)) xs.add(e.x);
    if (within(e.y, maxY)) ys.add(e.y);
  }
  const out: { x: number; y: number }[] = [];
  for (const x of xs) for (const y of ys) out.push({ x, y });
  return out;
}

/** One way to show a panel: a size step and the corner it wants at that size. */
interface Want extends Box {
  size: SizedExtent['size'];
  /** how many steps smaller than stored */
  step: number;
  /** what each pixel of moving away from the wanted corner, and each size step, costs */
  weight: number;
}

interface Choice extends Box {
  size: SizedExtent['size'];
  cost: number;
}

/**
 * How the panels may lie: "apart" lets no two frames (nor a frame and a reserved area) overlap;
 * "stacked" lets frames overlap, the lower one drawn above the other and never over its grip
 * strip (its title bar), nor a grip strip over a reserved area, and counts every overlap as a
 * cost; "crowded" is "stacked" where a window has no room for every grip strip beside the
 * reserved areas: a strip may lie under one, at a price.
 */
type Rule = 'apart' | 'stacked' | 'crowded';

interface Search {
  wants: Want[][];
  /** panels stored on this window size may keep their stored corner at their stored size */
  keeps: (Box | null)[];
  /** a panel the player put on this window size may keep its corner over a reserved area: the player chose it */
  chosen: boolean[];
  view: Extent;
  reserved: Box[];
  gap: number;
  grip: number;
  rule: Rule;
}

/** Whether the box may lie among those placed, and what its overlaps cost (null: it may not). */
function fitsAmong(s: Search, box: Box, placed: Box[], againstReserved: boolean): number | null {
  if (s.rule === 'apart') {
    for (const o of placed) if (intersects(box, o)) return null;
    if (againstReserved) for (const o of s.reserved) if (intersects(box, o)) return null;
    return 0;
  }
  // the lower of two frames is drawn above the other: it must leave the upper one's title bar free
  const strip = gripOf(box, s.grip);
  for (const o of placed) if (box.y >= o.y ? intersects(box, gripOf(o, s.grip)) : intersects(o, strip)) return null;
  if (s.rule === 'stacked') for (const o of s.reserved) if (intersects(strip, o)) return null;
  let areas = 0;
  for (const o of placed) areas += overlapArea(box, o);
  // crowded, a title bar under a reserved area is allowed, at a high price
  for (const o of s.reserved) areas += overlapArea(box, o) + reservedGripWeight * overlapArea(strip, o);
  return areas * overlapCost;
}

/** The panel's stored corner, when it was stored on this window size and may stay there. */
function keepChoice(s: Search, i: number, placed: Box[]): Choice | null {
  const keep = s.keeps[i];
  if (!keep) return null;
  const overlap = fitsAmong(s, keep, placed, !s.chosen[i]);
  return overlap === null ? null : { ...keep, size: s.wants[i][0].size, cost: overlap };
}

/** The `count` cheapest places for panel `i` among those placed that cost less than `limit`, cheapest first. */
function choicesFor(s: Search, i: number, placed: Box[], count: number, limit: number): Choice[] {
  const out: Choice[] = [];
  const bound = () => (out.length === count ? out[count - 1].cost : limit);
  const offer = (c: Choice) => {
    if (c.cost >= bound()) return;
    let at = out.length;
    while (at > 0 && out[at - 1].cost > c.cost) at--;
    out.splice(at, 0, c);
    if (out.length > count) out.pop();
  };
  const keep = keepChoice(s, i, placed);
  if (keep) offer(keep);
  const obstacles = [...placed, ...s.reserved];
  // stacked, a panel may also lie just under another's title bar, a title bar's height in from its edge
  const extra = s.rule !== 'apart' ? placed.map((o) => ({ x: o.x + s.grip, y: o.y + s.grip + s.gap })) : [];
  for (const want of s.wants[i]) {
    for (const { x, y } of spotsFor(want, obstacles, s.view, s.gap, extra)) {
      // the move and the size alone cost this much: dearer than the cheapest few, no need to look further
      const base = want.weight * (want.step * sizeStepCost + Math.hypot(x - want.x, y - want.y));
      if (base >= bound()) continue;
      const box = { x, y, w: want.w, h: want.h };
      const overlap = fitsAmong(s, box, placed, true);
      if (overlap !== null) offer({ ...box, size: want.size, cost: base + overlap });
    }
  }
  return out;
}

/**
 * A bounded depth-first search over the panels in `order`: at each level the cheapest few spots of
 * the next panel (every allowed size), backtracking when a later panel finds none. Keeps the
 * cheapest complete arrangement found within the budget; null when none was found.
 */
function search(s: Search, order: number[], budget: { left: number }): { choices: Choice[]; cost: number } | null {
  let best: { choices: Choice[]; cost: number } | null = null;
  const chosen: Choice[] = [];
  const walk = (level: number, cost: number) => {
    if (best && cost >= best.cost) return;
    if (level === order.length) {
      best = { choices: [...chosen], cost };
      return;
    }
    if (budget.left <= 0) return;
    budget.left--;
    const i = order[level];
    const limit = best ? best.cost - cost : Infinity;
    // a panel that may stay where it was stored tries that first: most layouts need nothing else
    const keep = keepChoice(s, i, chosen);
    const tried: Choice[] = [];
    if (keep && keep.cost < limit) {
      chosen.push(keep);
      walk(level + 1, cost + keep.cost);
      chosen.pop();
      tried.push(keep);
      if (budget.left <= 0 || (best && best.cost === 0)) return;
    }
    for (const c of choicesFor(s, i, chosen, spotsPerLevel, best ? best.cost - cost : Infinity)) {
      if (tried.some((t) => t.x === c.x && t.y === c.y && t.size === c.size)) continue;
      chosen.push(c);
      walk(level + 1, cost + c.cost);
      chosen.pop();
      if (budget.left <= 0 || (best && best.cost === 0)) return;
    }
  };
  walk(0, 0);
  return best;
}

/**
 * Where each panel of a layout is shown in a window of `view`, and at which size.
 *
 * Each panel wants its stored corner: as stored when it was stored on this window size, else its
 * place relative to the window (see `relocate`). Panels stored before the window was noted count
 * as stored on a window just large enough for all of them, at least this one. The search looks
 * for the arrangement nearest to those wishes in which no two panels overlap and no panel from
 * another window size covers a `reserved` area: over orders, over sizes (each panel's `fits`,
 * one step smaller costing as much as a long move) and over spots beside the other panels.
 * Panels the player moved last are placed first, so they keep their place when others must move.
 * When no such arrangement exists, frames may overlap, but never over another's title bar (the
 * `grip` strip along its top), so each can still be picked up, and a title bar goes under a
 * reserved area only when there is no other room; with no room even for that, each panel at its
 * smallest takes the spot that covers least.
 */
export function arrangePanels(panels: PanelToArrange[], view: Extent, reserved: Box[], gap: number, grip = defaultGripHeight): Map<string, ArrangedPanel> {
  const list = panels.filter((p) => p.fits.length > 0);
  const unnoted = list.filter((p) => !p.placedIn);
  const inferred = {
    w: Math.max(view.w, ...unnoted.map((p) => p.x + p.fits[0].w)),
    h: Math.max(view.h, ...unnoted.map((p) => p.y + p.fits[0].h)),
  };
  const from = (p: PanelToArrange) => p.placedIn ?? inferred;
  const here = (p: PanelToArrange) => from(p).w === view.w && from(p).h === view.h;

  const lastMove = Math.max(...list.filter(here).map((p) => p.movedAt ?? -Infinity));
  const wants: Want[][] = list.map((p) =>
    p.fits.map((fit, step) => ({
      size: fit.size,
      step,
      weight: !here(p) ? 1 : p.movedAt !== undefined && p.movedAt === lastMove ? movedLastWeight : placedHereWeight,
      w: fit.w,
      h: fit.h,
      x: here(p) ? Math.min(Math.max(0, view.w - fit.w), Math.max(0, p.x)) : relocate(p.x, fit.w, from(p).w, view.w),
      y: here(p) ? Math.min(Math.max(0, view.h - fit.h), Math.max(0, p.y)) : relocate(p.y, fit.h, from(p).h, view.h),
    })),
  );
  const keeps = list.map((p, i) => (here(p) ? { x: wants[i][0].x, y: wants[i][0].y, w: wants[i][0].w, h: wants[i][0].h } : null));

  // the player's latest moves first, then panels stored here, then the rest in the given order
  const byPriority = list
    .map((p, i) => ({ i, moved: p.movedAt ?? -Infinity, here: here(p) }))
    .sort((a, b) => b.moved - a.moved || Number(b.here) - Number(a.here) || a.i - b.i)
    .map((e) => e.i);
  // the same with the free panels largest first, which packs tight windows better
  const area = (i: number) => wants[i][wants[i].length - 1].w * wants[i][wants[i].length - 1].h;
  const fixedCount = byPriority.filter((i) => list[i].movedAt !== undefined || here(list[i])).length;
  const bySize = [...byPriority.slice(0, fixedCount), ...byPriority.slice(fixedCount).sort((a, b) => area(b) - area(a))];

  const chosen = list.map((p) => here(p) && p.movedAt !== undefined);
  const base = { wants, keeps, chosen, view, reserved, gap, grip };
  let found: { choices: Choice[]; cost: number } | null = null;
  let foundOrder = byPriority;
  let stacked = false;
  for (const rule of ['apart', 'stacked', 'crowded'] as const) {
    stacked = rule !== 'apart';
    for (const order of [byPriority, bySize]) {
      const result = search({ ...base, rule }, order, { left: searchBudget });
      if (result && (!found || result.cost < found.cost)) {
        found = result;
        foundOrder = order;
      }
      if (found?.cost === 0) break;
    }
    if (found) break;
  }

  const shown = new Map<string, ArrangedPanel>();
  const adaptedOf = (p: PanelToArrange, at: { x: number; y: number; size: string }, i: number) =>
    !here(p) || at.size !== p.fits[0].size || at.x !== wants[i][0].x || at.y !== wants[i][0].y;
  if (found) {
    const choices = found.choices;
    // stacked, frames lower on the screen are drawn above those higher up
    const layers = [...choices].sort((a, b) => a.y - b.y);
    foundOrder.forEach((i, level) => {
      const c = choices[level];
      const at: ArrangedPanel = { x: c.x, y: c.y, size: c.size, adapted: adaptedOf(list[i], c, i) };
      if (stacked) at.layer = 1 + layers.indexOf(c);
      shown.set(list[i].id, at);
    });
    return shown;
  }
  // not even room to keep the title bars free: each at its smallest, covering as little as it can
  const taken: Box[] = [];
  for (const i of byPriority) {
    const want = wants[i][wants[i].length - 1];
    const spot = bestSpot(want, [...taken, ...reserved], view, gap);
    const at = { x: spot.x, y: spot.y, size: want.size };
    shown.set(list[i].id, { ...at, adapted: adaptedOf(list[i], at, i) });
    taken.push({ x: spot.x, y: spot.y, w: want.w, h: want.h });
  }
  return shown;
}
