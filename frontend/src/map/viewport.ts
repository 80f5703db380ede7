// Pan-and-zoom arithmetic of the map viewport. The map is a square raster of `rasterSize` pixels
// at scale 1, scaled by `scale` and shifted so that its top-left corner lies at `offset` in the
// viewport box. Everything here is pure; the viewport element applies the results.

export const rasterSize = 1000;
export const zoomStep = 1.3;
export const maxZoomMultiple = 16;
export const focusZoomMultiple = 2.6;
export const wheelZoomExponent = 0.18;
export const panThresholdPx = 4;
export const zoomSettleMs = 400;
/** scale and fit scale before the box has been measured */
export const initialScale = 0.3;

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  w: number;
  h: number;
}

export interface ViewState {
  scale: number;
  offset: Point;
  fitScale: number;
}

/** A zoom multiple the viewport can show: a finite number from 1 (the fit) to `maxZoomMultiple`. */
export const isZoomMultiple = (m: unknown): m is number => typeof m === 'number' && m >= 1 && m <= maxZoomMultiple;

/** Where a map point (percent of the image) lies in the marker layer at a scale. */
export function projectPoint(x: number, y: number, scale: number): Point {
  return { x: (x / 100) * rasterSize * scale, y: (y / 100) * rasterSize * scale };
}

export function fitScaleFor(box: Size): number {
  return Math.min(box.w, box.h) / rasterSize;
}

export function clampScale(scale: number, fitScale: number): number {
  return Math.min(Math.max(scale, fitScale), fitScale * maxZoomMultiple);
}

function clampAxis(v: number, extent: number, view: number): number {
  if (extent >= view) return Math.min(0, Math.max(view - extent, v));
  return (view - extent) / 2;
}

/** Keeps the map covering the box along each axis, or centred where it is smaller than the box. */
export function clampOffset(offset: Point, scale: number, box: Size): Point {
  const extent = rasterSize * scale;
  return { x: clampAxis(offset.x, extent, box.w), y: clampAxis(offset.y, extent, box.h) };
}

/** Zooms to `target` (within the limits) keeping the map point under `anchor` in place. */
export function zoomAt(state: ViewState, target: number, anchor: Point, box: Size): ViewState {
  const scale = clampScale(target, state.fitScale);
  const ratio = scale / state.scale;
  const offset = {
    x: anchor.x - (anchor.x - state.offset.x) * ratio,
    y: anchor.y - (anchor.y - state.offset.y) * ratio,
  };
  return { ...state, scale, offset: clampOffset(offset, scale, box) };
}

/** The whole map fitted into the box; null while the box has no size. */
export function fitView(box: Size): ViewState | null {
  if (box.w === 0 || box.h === 0) return null;
  const fitScale = fitScaleFor(box);
  return { fitScale, scale: fitScale, offset: clampOffset({ x: 0, y: 0 }, fitScale, box) };
}

function centredOn(point: Point, scale: number, box: Size): Point {
  const p = projectPoint(point.x, point.y, scale);
  return clampOffset({ x: box.w / 2 - p.x, y: box.h / 2 - p.y }, scale, box);
}

/** Centres a map point, zooming in to at least the focus multiple (never out). */
export function focusOn(state: ViewState, point: Point, box: Size): ViewState | null {
  if (box.w === 0 || box.h === 0) return null;
  const scale = Math.min(Math.max(state.scale, state.fitScale * focusZoomMultiple), state.fitScale * maxZoomMultiple);
  return { ...state, scale, offset: centredOn(point, scale, box) };
}

/** Centres a map point at the current scale. */
export function panTo(state: ViewState, point: Point, box: Size): ViewState | null {
  if (box.w === 0 || box.h === 0) return null;
  return { ...state, offset: centredOn(point, state.scale, box) };
}

/** A new box size: new limits, the scale kept within them, the offset clamped again. */
export function resized(state: ViewState, box: Size): ViewState {
  const fitScale = fitScaleFor(box);
  const scale = clampScale(state.scale, fitScale);
  return { fitScale, scale, offset: clampOffset(state.offset, scale, box) };
}

/** One wheel event: one step in or out whatever the size of the delta. */
export function wheelFactor(deltaY: number): number {
  return Math.exp(deltaY < 0 ? wheelZoomExponent : -wheelZoomExponent);
}

/**
 * The part of the marker layer that can be on screen, as a rectangle in marker-layer pixels,
 * widened by `margin`. A rotated map shows at most the circle around the box's centre, so the
 * rectangle is then the square around that circle.
 */
export function visibleRect(offset: Point, box: Size, rotated: boolean, margin: number) {
  let halfW = box.w / 2;
  let halfH = box.h / 2;
  if (rotated) halfW = halfH = Math.hypot(halfW, halfH);
  const cx = box.w / 2 - offset.x;
  const cy = box.h / 2 - offset.y;
  return { minX: cx - halfW - margin, maxX: cx + halfW + margin, minY: cy - halfH - margin, maxY: cy + halfH + margin };
}
