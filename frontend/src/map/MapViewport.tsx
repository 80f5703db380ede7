// The pan-and-zoom surface of both map views. The raster and the marker layer are moved by
// transforms written straight onto their elements; React renders again only when the scale
// changes, since every projected position depends on it.
import { Maximize2, Minus, Plus } from 'lucide-react';
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { MapControlButton } from './MapControlButton';
import { MapLayerImages } from './MapLayers';
import type { MapAssetLayer } from './mapSources';
import type { LayerVisibility } from './overlays';
import {
  clampOffset,
  fitScaleFor,
  fitView,
  focusOn as focusState,
  initialScale,
  panThresholdPx,
  panTo as panState,
  projectPoint,
  resized,
  visibleRect,
  wheelFactor,
  zoomAt as zoomState,
  zoomSettleMs,
  zoomStep,
  type Point,
  type Size,
  type ViewState,
} from './viewport';

export interface ViewportApi {
  scale: number;
  project(x: number, y: number): Point;
  panTo(p: Point): void;
  setZoomMult(m: number): void;
  /** turns the map about the box's centre, written straight onto the element */
  setRotation(deg: number): void;
  /** the marker-layer rectangle that can be on screen, widened by `margin` pixels */
  visibleRect(margin: number): { minX: number; maxX: number; minY: number; maxY: number };
}

export interface ViewportControls {
  scale: number;
  zoomIn(): void;
  zoomOut(): void;
  reset(): void;
  focusOn(p: Point): void;
  panTo(p: Point): void;
}

export interface MapViewportProps {
  children: (api: ViewportApi) => ReactNode;
  controls?: (c: ViewportControls) => ReactNode;
  initialFocus?: Point;
  className?: string;
  onUserPan?: () => void;
  layerDefinitions: MapAssetLayer[];
  layerSrcs: Record<string, string>;
  layerVisibility: LayerVisibility;
  showControls?: boolean;
  initialZoomMult?: number;
  onZoomSettle?: (mult: number) => void;
  rotationDeg?: number;
  /** whether a drag pans the map; off where a press must move the panel instead */
  pannable?: boolean;
  /** after every move of the map (pan, zoom, resize) */
  onViewChange?: () => void;
  /**
   * When no focus was given at the first fit, the first `initialFocus` given later opens the
   * view as the first fit would have (the same zoom and centring).
   */
  focusLate?: boolean;
}

interface Gesture {
  startX: number;
  startY: number;
  moved: boolean;
  pointerId: number;
}

type Callbacks = Pick<MapViewportProps, 'onUserPan' | 'onZoomSettle' | 'onViewChange' | 'initialFocus' | 'initialZoomMult' | 'focusLate'>;

/** The viewport's state and its elements, outside React: every move is written onto the elements. */
class ViewportController {
  box: HTMLDivElement | null = null;
  private rotate: HTMLDivElement | null = null;
  private raster: HTMLDivElement | null = null;
  private layer: HTMLDivElement | null = null;
  view: ViewState = { scale: initialScale, fitScale: initialScale, offset: { x: 0, y: 0 } };
  size: Size = { w: 0, h: 0 };
  private initialised = false;
  /** the first fit had nothing to focus on */
  private unfocused = false;
  private gesture: Gesture | null = null;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  rotation = 0;
  callbacks: Callbacks = {};
  /** renders the view again with a new scale */
  rerender: (scale: number) => void = () => {};

  attach(box: HTMLDivElement | null, rotate: HTMLDivElement | null, raster: HTMLDivElement | null, layer: HTMLDivElement | null): void {
    this.box = box;
    this.rotate = rotate;
    this.raster = raster;
    this.layer = layer;
  }

  configure(callbacks: Callbacks, rerender: (scale: number) => void): void {
    this.callbacks = callbacks;
    this.rerender = rerender;
    if (this.unfocused && callbacks.focusLate && callbacks.initialFocus) this.openAt(callbacks.initialFocus);
  }

  /** The opening view: focused on a point (or the whole map), then at the held zoom multiple. */
  private openAt(focus: Point | undefined): void {
    this.unfocused = !focus;
    if (focus) this.focusOn(focus);
    else this.fitView();
    const { initialZoomMult } = this.callbacks;
    if (initialZoomMult !== undefined && initialZoomMult !== 1) this.setZoomMult(initialZoomMult);
  }

  clientSize(): Size {
    return { w: this.box?.clientWidth ?? 0, h: this.box?.clientHeight ?? 0 };
  }

  private applyTransform(notify = true): void {
    if (!this.initialised) return;
    const { offset, scale } = this.view;
    if (this.raster) this.raster.style.transform = `translate(${offset.x}px, ${offset.y}px) scale(${scale})`;
    if (this.layer) this.layer.style.transform = `translate(${offset.x}px, ${offset.y}px)`;
    if (notify) this.callbacks.onViewChange?.();
  }

  private commit(next: ViewState | null, rerender: boolean): void {
    if (!next) return;
    this.view = next;
    this.applyTransform();
    if (rerender) this.rerender(next.scale);
  }

  scheduleSettle = (): void => {
    if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.settleTimer = undefined;
      this.callbacks.onZoomSettle?.(this.view.scale / this.view.fitScale);
    }, zoomSettleMs);
  };

  dispose(): void {
    if (this.settleTimer !== undefined) clearTimeout(this.settleTimer);
  }

  zoomAt = (target: number, anchor: Point): void => this.commit(zoomState(this.view, target, anchor, this.clientSize()), true);
  setZoomMult = (m: number): void => {
    const box = this.clientSize();
    this.zoomAt(this.view.fitScale * m, { x: box.w / 2, y: box.h / 2 });
  };
  fitView = (): void => this.commit(fitView(this.clientSize()), true);
  focusOn = (p: Point): void => this.commit(focusState(this.view, p, this.clientSize()), true);
  panTo = (p: Point): void => {
    const next = panState(this.view, p, this.clientSize());
    // following a player who stands still pans nowhere: nothing to move, nothing to tell
    if (next && next.scale === this.view.scale && next.offset.x === this.view.offset.x && next.offset.y === this.view.offset.y) return;
    this.commit(next, false);
  };
  private centre = (): Point => ({ x: this.size.w / 2, y: this.size.h / 2 });
  zoomIn = (): void => {
    this.zoomAt(this.view.scale * zoomStep, this.centre());
    this.scheduleSettle();
  };
  zoomOut = (): void => {
    this.zoomAt(this.view.scale / zoomStep, this.centre());
    this.scheduleSettle();
  };
  reset = (): void => {
    this.fitView();
    this.scheduleSettle();
  };

  setRotation = (deg: number): void => {
    if (deg === this.rotation) return;
    this.rotation = deg;
    this.writeRotation();
  };
  private writeRotation(): void {
    const el = this.rotate;
    if (!el) return;
    el.style.transform = this.rotation !== 0 ? `rotate(${this.rotation}deg)` : '';
  }

  visibleRect = (margin: number) => visibleRect(this.view.offset, this.size, this.rotation !== 0, margin);

  /** A new size of the box: the first non-zero one makes the first fit, later ones keep the zoom. */
  observe = (): void => {
    const s = this.clientSize();
    this.size = s;
    if (s.w === 0 || s.h === 0) return;
    if (!this.initialised) {
      this.initialised = true;
      this.view = { ...this.view, fitScale: fitScaleFor(s) };
      this.openAt(this.callbacks.initialFocus);
    } else {
      this.commit(resized(this.view, s), true);
    }
  };

  onWheel = (e: WheelEvent): void => {
    e.preventDefault();
    const r = this.box!.getBoundingClientRect();
    // The transforms are written at once, so the layers placed for the new scale are rendered at
    // once too: an update from this listener (not one of React's own) would otherwise wait for a
    // later task, and a frame could be painted in between with the layers at the old scale.
    flushSync(() => this.zoomAt(this.view.scale * wheelFactor(e.deltaY), { x: e.clientX - r.left, y: e.clientY - r.top }));
    this.scheduleSettle();
  };

  pointerDown(e: PointerEvent<HTMLDivElement>): void {
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      /* capture is a convenience */
    }
    const { offset } = this.view;
    this.gesture = { startX: e.clientX - offset.x, startY: e.clientY - offset.y, moved: false, pointerId: e.pointerId };
  }

  pointerMove(e: PointerEvent<HTMLDivElement>): void {
    const g = this.gesture;
    if (!g || e.pointerId !== g.pointerId) return;
    const proposed = { x: e.clientX - g.startX, y: e.clientY - g.startY };
    const { offset } = this.view;
    if (!g.moved && Math.abs(proposed.x - offset.x) + Math.abs(proposed.y - offset.y) > panThresholdPx) g.moved = true;
    this.commit({ ...this.view, offset: clampOffset(proposed, this.view.scale, this.clientSize()) }, false);
  }

  /** Pointer up, cancel or a lost capture: the drag ends. */
  endGesture(e: PointerEvent<HTMLDivElement>): void {
    const g = this.gesture;
    if (!g || e.pointerId !== g.pointerId) return;
    this.gesture = null;
    try {
      if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    } catch {
      /* already released */
    }
    if (g.moved) this.callbacks.onUserPan?.();
  }
}

export function MapViewport(props: MapViewportProps) {
  const { children, controls, className = '', layerDefinitions, layerSrcs, layerVisibility, showControls = true, rotationDeg = 0, pannable = true } = props;
  const { onUserPan, onZoomSettle, onViewChange, initialFocus, initialZoomMult, focusLate } = props;
  const [ctl] = useState(() => new ViewportController());
  const [scale, setScale] = useState(initialScale);
  const boxRef = useRef<HTMLDivElement>(null);
  const rotateRef = useRef<HTMLDivElement>(null);
  const rasterRef = useRef<HTMLDivElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    ctl.configure({ onUserPan, onZoomSettle, onViewChange, initialFocus, initialZoomMult, focusLate }, setScale);
  }, [ctl, onUserPan, onZoomSettle, onViewChange, initialFocus, initialZoomMult, focusLate]);

  useLayoutEffect(() => {
    const box = boxRef.current;
    ctl.attach(box, rotateRef.current, rasterRef.current, layerRef.current);
    if (!box) return;
    ctl.observe();
    box.addEventListener('wheel', ctl.onWheel, { passive: false });
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(ctl.observe);
    ro?.observe(box);
    return () => {
      ro?.disconnect();
      box.removeEventListener('wheel', ctl.onWheel);
    };
  }, [ctl]);

  useEffect(() => () => ctl.dispose(), [ctl]);

  useLayoutEffect(() => ctl.setRotation(rotationDeg), [ctl, rotationDeg]);

  const api = useMemo<ViewportApi>(
    () => ({
      scale,
      project: (x, y) => projectPoint(x, y, scale),
      panTo: ctl.panTo,
      setZoomMult: ctl.setZoomMult,
      setRotation: ctl.setRotation,
      visibleRect: ctl.visibleRect,
    }),
    [scale, ctl],
  );
  const controlApi = useMemo<ViewportControls>(
    () => ({ scale, zoomIn: ctl.zoomIn, zoomOut: ctl.zoomOut, reset: ctl.reset, focusOn: ctl.focusOn, panTo: ctl.panTo }),
    [scale, ctl],
  );

  return (
    <div
      ref={boxRef}
      className={className ? `map-viewport ${className}` : 'map-viewport'}
      onPointerDown={(e) => {
        if (e.button === 0 && pannable) ctl.pointerDown(e);
      }}
      onPointerMove={(e) => ctl.pointerMove(e)}
      onPointerUp={(e) => ctl.endGesture(e)}
      onPointerCancel={(e) => ctl.endGesture(e)}
      onLostPointerCapture={(e) => ctl.endGesture(e)}
    >
      <div ref={rotateRef} className="map-rotate">
        <div ref={rasterRef} className="map-raster">
          <MapLayerImages layers={layerDefinitions} srcs={layerSrcs} visibility={layerVisibility} />
        </div>
        <div ref={layerRef} className="map-marker-layer">
          {children(api)}
        </div>
      </div>
      {showControls && (
        <div className="map-controls">
          {controls?.(controlApi)}
          <div className="map-control-group">
            <MapControlButton label="Zoom in" onClick={ctl.zoomIn}>
              <Plus size={16} strokeWidth={2} />
            </MapControlButton>
            <div className="map-control-sep" />
            <MapControlButton label="Zoom out" onClick={ctl.zoomOut}>
              <Minus size={16} strokeWidth={2} />
            </MapControlButton>
            <div className="map-control-sep" />
            <MapControlButton label="Reset view" onClick={ctl.reset}>
              <Maximize2 size={15} strokeWidth={2} />
            </MapControlButton>
          </div>
        </div>
      )}
    </div>
  );
}
