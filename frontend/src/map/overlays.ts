// What a map view draws under the markers: layer switches, prime zones and annotations, projected
// into marker-layer pixels. Pure; the layers draw the shapes these functions return.
import { opaqueHex, serviceColor } from '../shared/color';
import type { MapAnnotation, PrimeZone } from '../types';
import { mapCoord, text } from './normalize';
import { projectPoint, type Point } from './viewport';

export interface ZoneCategory {
  id: string;
  category: string;
  label: string;
  color: string;
}

export const zoneCategories: ZoneCategory[] = [
  { id: 'mz', category: 'MIGRATION', label: 'Migration zones', color: '#60a5d6' },
  { id: 'pz', category: 'PATROL', label: 'Patrol zones', color: '#e0964a' },
  { id: 'sanc', category: 'SANCTUARY', label: 'Sanctuary zones', color: '#57b894' },
];

const categoriesByName = new Map(zoneCategories.map((c) => [c.category, c]));
export const zoneCategoryByName = (category: unknown): ZoneCategory | undefined =>
  typeof category === 'string' ? categoriesByName.get(category) : undefined;

export const layerSwitches: { id: string; label: string }[] = [
  ...zoneCategories.map(({ id, label }) => ({ id, label })),
  { id: 'annotations', label: 'Map annotations' },
  { id: 'water', label: 'Water' },
  { id: 'waterNames', label: 'Water names' },
  { id: 'locationNames', label: 'Region names' },
];

export type LayerVisibility = Record<string, boolean>;

/** An id is on unless the visibility holds an explicit false for it. */
export const isOn = (visibility: LayerVisibility, id: string): boolean => visibility[id] !== false;

export const labelFontSizes: Record<string, number> = { small: 11, medium: 14, large: 18 };
export const annotationIconSizes: Record<string, number> = { small: 16, medium: 22, large: 30 };
export const pathStrokeWidths: Record<string, number> = { thin: 1.5, medium: 3, thick: 5 };

/** Looks a size name up in a table without reaching inherited members ("constructor" …). */
export const sizeFrom = (table: Record<string, number>, name: unknown): number | undefined =>
  typeof name === 'string' && Object.hasOwn(table, name) ? table[name] : undefined;

/**
 * Outline and fill of a zone: its own colour when that is a colour, else its category's; the fill
 * is the colour's red, green and blue with an alpha of 0x26.
 */
export function zoneColors(zone: { color?: unknown }, category: ZoneCategory): { outline: string; fill: string } {
  const outline = serviceColor(zone.color, category.color);
  return { outline, fill: `${opaqueHex(outline)}26` };
}

export type ZoneShapeView =
  | { kind: 'circle'; left: number; top: number; size: number }
  | { kind: 'polygon'; left: number; top: number; width: number; height: number; points: string };


/**
 * The map points of a shape as the service sent it, or null when any entry is not a point on the
 * map: a shape is drawn through all of its points or not at all, never in a form it was not sent in.
 */
export function mapPoints(list: unknown): Point[] | null {
  if (!Array.isArray(list)) return [];
  const out: Point[] = [];
  for (const p of list) {
    if (!p || typeof p !== 'object' || !mapCoord((p as Point).x) || !mapCoord((p as Point).y)) return null;
    out.push({ x: (p as Point).x, y: (p as Point).y });
  }
  return out;
}

/** The bounding box of projected points and the points relative to its corner. */
export function boundsOf(points: Point[]): { left: number; top: number; width: number; height: number; points: string } {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  return {
    left: minX,
    top: minY,
    width: Math.max(1, maxX - minX),
    height: Math.max(1, maxY - minY),
    points: points.map((p) => `${p.x - minX},${p.y - minY}`).join(' '),
  };
}

/** One zone shape in marker-layer pixels, or null when it draws nothing. */
export function projectZoneShape(shape: unknown, scale: number): ZoneShapeView | null {
  if (!shape || typeof shape !== 'object') return null;
  const s = shape as Record<string, unknown>;
  if (s.type === 'circle') {
    // a radius is a length in map percent: no larger than the map
    if (!mapCoord(s.cx) || !mapCoord(s.cy) || !mapCoord(s.radius)) return null;
    const p = projectPoint(s.cx, s.cy, scale);
    const q = projectPoint(s.cx + s.radius, s.cy, scale);
    const r = Math.abs(q.x - p.x);
    if (!(r > 0)) return null;
    return { kind: 'circle', left: p.x - r, top: p.y - r, size: 2 * r };
  }
  const points = mapPoints(s.points)?.map((p) => projectPoint(p.x, p.y, scale)) ?? [];
  if (points.length === 0) return null;
  return { kind: 'polygon', ...boundsOf(points) };
}

export interface ZoneView {
  key: string;
  outline: string;
  fill: string;
  shapes: ZoneShapeView[];
}

/** The zones that are drawn, projected at a scale. */
export function projectZones(zones: readonly PrimeZone[], scale: number, visibility: LayerVisibility): ZoneView[] {
  const out: ZoneView[] = [];
  zones.forEach((zone, i) => {
    const category = zoneCategoryByName(zone.category);
    if (!category || !isOn(visibility, category.id)) return;
    const shapes: ZoneShapeView[] = [];
    for (const shape of Array.isArray(zone.shapes) ? zone.shapes : []) {
      const v = projectZoneShape(shape, scale);
      if (v) shapes.push(v);
    }
    out.push({ key: `${i}:${String(zone.id)}`, ...zoneColors(zone, category), shapes });
  });
  return out;
}

export type AnnotationView =
  | { kind: 'path'; key: string; color?: string; strokeWidth?: number; left: number; top: number; width: number; height: number; points: string }
  | { kind: 'label'; key: string; color?: string; x: number; y: number; text: string; fontSize?: number }
  | { kind: 'icon'; key: string; color?: string; x: number; y: number; icon: string; size?: number };


/** The annotations that are drawn, projected at a scale. */
export function projectAnnotations(annotations: readonly MapAnnotation[], scale: number, visibility: LayerVisibility): AnnotationView[] {
  if (!isOn(visibility, 'annotations')) return [];
  const out: AnnotationView[] = [];
  annotations.forEach((a, i) => {
    const data = (a.data && typeof a.data === 'object' ? a.data : {}) as Record<string, unknown>;
    // the layer has no colour of its own: an annotation without a usable one draws in the
    // elements' defaults, as one that names none
    const color = serviceColor(a.categoryColor) ?? serviceColor(data.color);
    const key = `${i}:${String(a.id)}`;
    if (a.type === 'PATH') {
      const points = mapPoints(data.points)?.map((p) => projectPoint(p.x, p.y, scale)) ?? [];
      if (points.length < 2) return;
      out.push({ kind: 'path', key, color, strokeWidth: sizeFrom(pathStrokeWidths, data.strokeWidth), ...boundsOf(points) });
      return;
    }
    if (!mapCoord(data.x) || !mapCoord(data.y)) return;
    const p = projectPoint(data.x, data.y, scale);
    if (a.type === 'LABEL') {
      out.push({ kind: 'label', key, color, x: p.x, y: p.y, text: text(data.text) ?? '', fontSize: sizeFrom(labelFontSizes, data.size) });
    } else {
      out.push({ kind: 'icon', key, color, x: p.x, y: p.y, icon: text(data.icon) ?? '', size: sizeFrom(annotationIconSizes, data.size) });
    }
  });
  return out;
}
