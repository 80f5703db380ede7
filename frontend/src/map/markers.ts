// Player markers: colours, grouping into screen cells, ring placement and the motion tween.
// Pure functions and plain data; the marker layer draws what they compute.
import type { MapMarker } from '../types';
import type { Point } from './viewport';

export const clusterCellPx = 26;
export const maxRingMembers = 4;
export const ringSpacingPx = 11;
export const yawTweenMs = 120;
export const tweenFrameMs = 33;

export const selfAccent = '#f2ca77';
export const offlineColor = '#315c3f';
export const selfDotBorder = '2px solid #070d0a';
export const onlineLabelColor = '#ece2c9';
export const offlineLabelColor = '#79694f';
export const badgeBorder = { plain: 'rgba(236,226,201,0.55)', self: '#f2ca77' };
export const badgeShadow = { plain: '0 0 8px rgba(0,0,0,0.6)', self: '0 0 12px #f2ca77' };

export const lerp = (a: number, b: number, t: number): number => a + (b - a) * t;

/** Turns from a to b along the shorter arc; the result is not brought back into 0–360. */
export function lerpYaw(a: number | undefined, b: number | undefined, t: number): number | undefined {
  if (a === undefined || b === undefined) return b;
  const d = ((((b - a + 180) % 360) + 360) % 360) - 180;
  return a + d * t;
}

export function hashHue(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h % 360;
}

export function hslToHex(hue: number, saturation: number, lightness: number): string {
  const s = saturation / 100;
  const l = lightness / 100;
  const a = s * Math.min(l, 1 - l);
  const channel = (n: number) => {
    const k = (n + hue / 30) % 12;
    const v = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.floor(v * 255 + 0.5)
      .toString(16)
      .padStart(2, '0');
  };
  return `#${channel(0)}${channel(8)}${channel(4)}`;
}

const speciesColors = new Map<string, string>();
export function speciesColor(species: string): string {
  let c = speciesColors.get(species);
  if (c === undefined) {
    c = hslToHex(hashHue(species), 72, 60);
    if (speciesColors.size < 512) speciesColors.set(species, c);
  }
  return c;
}

export function accentOf(m: MapMarker): string {
  if (m.self) return selfAccent;
  if (m.species) return speciesColor(m.species);
  return m.online ? selfAccent : offlineColor;
}

/** A marker id as text, its type first, so that the number 1 and the text "1" stay apart. */
export const markerKey = (id: string | number): string => (typeof id === 'number' ? `n${id}` : `s${id}`);

/**
 * A marker id made safe for an element id that a `url(#…)` reference names: letters, digits,
 * "-" and "_" stay, every other character becomes "_" and its code in hexadecimal, so distinct
 * ids stay distinct.
 */
export function referenceSafe(id: string | number): string {
  return String(id).replace(/[^A-Za-z0-9-]|_/g, (c) => `_${c.codePointAt(0)!.toString(16)}`);
}

export interface MarkerGroup<T> {
  key: string;
  cx: number;
  cy: number;
  members: T[];
}

const cellRange = 1 << 20;
const cellSpan = 2 * cellRange;

/** Gathers items into square screen cells of `cell` pixels; groups in order of first appearance. */
export function clusterMarkers<T>(
  items: readonly T[],
  positionOf: (item: T) => Point,
  project: (x: number, y: number) => Point,
  cell: number,
): MarkerGroup<T>[] {
  // Cells are looked up by a number; the text key is made once per group.
  const byCell = new Map<number | string, MarkerGroup<T>>();
  const groups: MarkerGroup<T>[] = [];
  for (const item of items) {
    const at = positionOf(item);
    const p = project(at.x, at.y);
    const cx = Math.floor(p.x / cell);
    const cy = Math.floor(p.y / cell);
    const small = cx > -cellRange && cx < cellRange && cy > -cellRange && cy < cellRange;
    const id = small ? (cx + cellRange) * cellSpan + (cy + cellRange) : `${cx}:${cy}`;
    let g = byCell.get(id);
    if (!g) {
      g = { key: `${cx}:${cy}`, cx: 0, cy: 0, members: [] };
      byCell.set(id, g);
      groups.push(g);
    }
    g.cx += p.x;
    g.cy += p.y;
    g.members.push(item);
  }
  for (const g of groups) {
    g.cx /= g.members.length;
    g.cy /= g.members.length;
  }
  return groups;
}

/** Offsets of n dots on a ring, the first straight above the centre, neighbours 2 × spacing apart. */
export function ringOffsets(n: number, spacing: number): Point[] {
  if (n <= 1) return [{ x: 0, y: 0 }];
  const radius = spacing / Math.sin(Math.PI / n);
  const out: Point[] = [];
  for (let i = 0; i < n; i++) {
    const a = (2 * Math.PI * i) / n - Math.PI / 2;
    out.push({ x: Math.cos(a) * radius, y: Math.sin(a) * radius });
  }
  return out;
}

/**
 * The motion between live-map answers. Every answer's markers become the targets; each marker
 * glides from its previous answer's position to the new one over the position duration and
 * turns along the shorter arc over the yaw duration. The shown markers are kept as one object
 * per id, updated in place by `step`, so a frame allocates nothing.
 */
export class MarkerTween {
  private previous = new Map<string | number, MapMarker>();
  private current = new Map<string | number, MapMarker>();
  private shownById = new Map<string | number, MapMarker>();
  /** the markers to draw, in the order of the latest answer */
  shown: MapMarker[] = [];
  private startedAt = 0;
  private done = true;

  constructor(
    private positionMs: number,
    private yawMs: number = yawTweenMs,
  ) {}

  /** A new answer; the previous targets become the starting points. */
  setTargets(items: readonly MapMarker[], now: number): void {
    this.previous = this.current;
    this.current = new Map();
    const shownById = new Map<string | number, MapMarker>();
    const shown: MapMarker[] = [];
    for (const m of items) {
      this.current.set(m.id, m);
      const s = { ...m };
      shownById.set(m.id, s);
      shown.push(s);
    }
    this.shownById = shownById;
    this.shown = shown;
    this.startedAt = now;
    // nothing to glide when every marker stands where the previous answer had it
    this.done = true;
    for (const m of items) {
      const from = this.previous.get(m.id);
      if (from && (from.x !== m.x || from.y !== m.y || from.yaw !== m.yaw)) {
        this.done = false;
        break;
      }
    }
    if (!this.done) this.step(now);
  }

  /** Places every shown marker for the time `now`; false once the motion has ended. */
  step(now: number): boolean {
    if (this.done) return false;
    const elapsed = Math.max(0, now - this.startedAt);
    const tp = Math.min(1, elapsed / this.positionMs);
    const ty = Math.min(1, elapsed / this.yawMs);
    for (const s of this.shown) {
      const target = this.current.get(s.id)!;
      const from = this.previous.get(s.id);
      if (from) {
        s.x = lerp(from.x, target.x, tp);
        s.y = lerp(from.y, target.y, tp);
        s.yaw = lerpYaw(from.yaw, target.yaw, ty);
      }
    }
    this.done = tp >= 1 && ty >= 1;
    return !this.done;
  }

  get moving(): boolean {
    return !this.done;
  }

  byId(id: string | number): MapMarker | undefined {
    return this.shownById.get(id);
  }
}
