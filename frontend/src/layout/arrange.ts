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
}

export interface ArrangedPanel {
  x: number;
  y: number;
  size: 's' | 'm' | 'l';
  /** placed for this window from a position stored on another window size */
  adapted: boolean;
}

const overlapArea = (a: Box, b: Box) =>
  Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));

/**
 * The place nearest to `want` inside the window where the box overlaps the obstacles least
 * (not at all when there is any such place). Only the wanted coordinates, the window's edges and
 * the obstacles' edges (plus `gap`) need trying: the nearest free place lies on one of them.
 */
function bestSpot(want: Box, obstacles: Box[], view: Extent, gap: number): { x: number; y: number; overlap: number; distance: number } {
  const maxX = Math.max(0, view.w - want.w);
  const maxY = Math.max(0, view.h - want.h);
  const within = (v: number, max: number) => v >= 0 && v <= max;
  const xs = new Set([Math.min(Math.max(want.x, 0), maxX), 0, maxX]);
  const ys = new Set([Math.min(Math.max(want.y, 0), maxY), 0, maxY]);
  for (const o of obstacles) {
    for (const x of [o.x - want.w - gap, o.x + o.w + gap]) if (within(x, maxX)) xs.add(x);
    for (const y of [o.y - want.h - gap, o.y + o.h + gap]) if (within(y, maxY)) ys.add(y);
  }
  let best = { x: 0, y: 0, overlap: Infinity, distance: Infinity };
  for (const x of xs) {
    for (const y of ys) {
      const box = { x, y, w: want.w, h: want.h };
      const overlap = obstacles.reduce((sum, o) => sum + overlapArea(box, o), 0);
      const distance = Math.hypot(x - want.x, y - want.y);
      if (overlap < best.overlap || (overlap === best.overlap && distance < best.distance)) best = { x, y, overlap, distance };
    }
  }
  return best;
}

/**
 * Where each panel of a layout is shown in a window of `view`. A panel stored on this window size
 * is shown where it was stored, kept inside the window. A panel stored on another size keeps its
 * place relative to the window (see `relocate`) and, taken in the given order, moves to the
 * nearest place that neither covers a panel placed before it nor a `reserved` area, shown a size
 * smaller when its own size has no such place; with no room at all, where it covers least.
 * Panels stored before the window was noted count as stored on a window just large enough for
 * all of them, at least this one: a layout that fits is shown as it is.
 */
export function arrangePanels(panels: PanelToArrange[], view: Extent, reserved: Box[], gap: number): Map<string, ArrangedPanel> {
  const unnoted = panels.filter((p) => !p.placedIn && p.fits.length > 0);
  const inferred = {
    w: Math.max(view.w, ...unnoted.map((p) => p.x + p.fits[0].w)),
    h: Math.max(view.h, ...unnoted.map((p) => p.y + p.fits[0].h)),
  };
  const from = (p: PanelToArrange) => p.placedIn ?? inferred;
  const here = (p: PanelToArrange) => from(p).w === view.w && from(p).h === view.h;

  const shown = new Map<string, ArrangedPanel>();
  const taken: Box[] = [];
  for (const p of panels) {
    if (!here(p) || p.fits.length === 0) continue;
    const f = p.fits[0];
    const x = Math.min(Math.max(0, view.w - f.w), Math.max(0, p.x));
    const y = Math.min(Math.max(0, view.h - f.h), Math.max(0, p.y));
    shown.set(p.id, { x, y, size: f.size, adapted: false });
    taken.push({ x, y, w: f.w, h: f.h });
  }
  for (const p of panels) {
    if (here(p) || p.fits.length === 0) continue;
    const obstacles = [...taken, ...reserved];
    let chosen: { spot: ReturnType<typeof bestSpot>; fit: SizedExtent } | null = null;
    for (const fit of p.fits) {
      const want = { x: relocate(p.x, fit.w, from(p).w, view.w), y: relocate(p.y, fit.h, from(p).h, view.h), w: fit.w, h: fit.h };
      const spot = bestSpot(want, obstacles, view, gap);
      if (!chosen || spot.overlap < chosen.spot.overlap) chosen = { spot, fit };
      if (spot.overlap === 0) break;
    }
    if (!chosen) continue;
    const { spot, fit } = chosen;
    shown.set(p.id, { x: spot.x, y: spot.y, size: fit.size, adapted: true });
    taken.push({ x: spot.x, y: spot.y, w: fit.w, h: fit.h });
  }
  return shown;
}
