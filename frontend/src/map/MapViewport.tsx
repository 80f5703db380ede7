// The pan-and-zoom surface of both map views. The raster and the marker layer are moved by
// transforms written straight onto their elements; React renders again only when the scale
// changes, since every projected position depends on it.
import { Maximize2, Minus, Plus } from 'lucide-react';
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type PointerEvent,
  type ReactNode,
} from 'react';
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
}

interface Gesture {
  startX: number;
  startY: number;
  moved: boolean;
  pointerId: number;
}

export function MapViewport(props: MapViewportProps) {
  const { children, controls, className = '', layerDefinitions, layerSrcs, layerVisibility, showControls = true, rotationDeg = 0, pannable = true } = props;
  const latest = useRef(props);
  latest.current = props;

  const boxRef = useRef<HTMLDivElement>(null);
  const rotateRef = useRef<HTMLDivElement>(null);
  const rasterRef = useRef<HTMLDivElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);
  const view = useRef<ViewState>({ scale: initialScale, fitScale: initialScale, offset: { x: 0, y: 0 } });
  const size = useRef<Size>({ w: 0, h: 0 });
  const initialised = useRef(false);
  const gesture = useRef<Gesture | null>(null);
  const settleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const rotation = useRef(0);
  const [scale, setScale] = useState(initialScale);

  const clientSize = (): Size => ({ w: boxRef.current?.clientWidth ?? 0, h: boxRef.current?.clientHeight ?? 0 });

  const applyTransform = useCallback(() => {
    const { offset, scale: s } = view.current;
    if (rasterRef.current) rasterRef.current.style.transform = `translate(${offset.x}px, ${offset.y}px) scale(${s})`;
    if (layerRef.current) layerRef.current.style.transform = `translate(${offset.x}px, ${offset.y}px)`;
    latest.current.onViewChange?.();
  }, []);

  const commit = useCallback(
    (next: ViewState | null, rerender: boolean) => {
      if (!next) return;
      view.current = next;
      applyTransform();
      if (rerender) setScale(next.scale);
    },
    [applyTransform],
  );

  const scheduleSettle = useCallback(() => {
    if (settleTimer.current !== undefined) clearTimeout(settleTimer.current);
    settleTimer.current = setTimeout(() => {
      settleTimer.current = undefined;
      latest.current.onZoomSettle?.(view.current.scale / view.current.fitScale);
    }, zoomSettleMs);
  }, []);

  const ops = useMemo(() => {
    const zoomAt = (target: number, anchor: Point) => commit(zoomState(view.current, target, anchor, clientSize()), true);
    const setZoomMult = (m: number) => {
      const box = clientSize();
      zoomAt(view.current.fitScale * m, { x: box.w / 2, y: box.h / 2 });
    };
    const centre = () => ({ x: size.current.w / 2, y: size.current.h / 2 });
    return {
      zoomAt,
      setZoomMult,
      fitView: () => {
        const v = fitView(clientSize());
        commit(v, true);
      },
      focusOn: (p: Point) => commit(focusState(view.current, p, clientSize()), true),
      panTo: (p: Point) => commit(panState(view.current, p, clientSize()), false),
      zoomIn: () => {
        zoomAt(view.current.scale * zoomStep, centre());
        scheduleSettle();
      },
      zoomOut: () => {
        zoomAt(view.current.scale / zoomStep, centre());
        scheduleSettle();
      },
      setRotation: (deg: number) => {
        if (deg === rotation.current) return;
        rotation.current = deg;
        const el = rotateRef.current;
        if (!el) return;
        el.style.transform = deg !== 0 ? `rotate(${deg}deg)` : '';
        el.style.setProperty('--map-counter-rotate', `${-deg}deg`);
      },
    };
  }, [commit, scheduleSettle]);

  const reset = useCallback(() => {
    ops.fitView();
    scheduleSettle();
  }, [ops, scheduleSettle]);

  // The box's size: the first non-zero size makes the first fit, later ones keep the zoom.
  useLayoutEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const observe = () => {
      const s = clientSize();
      size.current = s;
      if (s.w === 0 || s.h === 0) return;
      if (!initialised.current) {
        initialised.current = true;
        view.current = { ...view.current, fitScale: fitScaleFor(s) };
        const { initialFocus, initialZoomMult } = latest.current;
        if (initialFocus) ops.focusOn(initialFocus);
        else ops.fitView();
        if (initialZoomMult !== undefined && initialZoomMult !== 1) ops.setZoomMult(initialZoomMult);
      } else {
        commit(resized(view.current, s), true);
      }
    };
    observe();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(observe);
    ro.observe(box);
    return () => ro.disconnect();
  }, [commit, ops]);

  // The wheel zooms about the pointer; it never scrolls anything.
  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const r = box.getBoundingClientRect();
      ops.zoomAt(view.current.scale * wheelFactor(e.deltaY), { x: e.clientX - r.left, y: e.clientY - r.top });
      scheduleSettle();
    };
    box.addEventListener('wheel', onWheel, { passive: false });
    return () => box.removeEventListener('wheel', onWheel);
  }, [ops, scheduleSettle]);

  useEffect(
    () => () => {
      if (settleTimer.current !== undefined) clearTimeout(settleTimer.current);
    },
    [],
  );

  useLayoutEffect(() => {
    ops.setRotation(rotationDeg);
  }, [ops, rotationDeg]);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !pannable) return;
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      /* capture is a convenience */
    }
    const { offset } = view.current;
    gesture.current = { startX: e.clientX - offset.x, startY: e.clientY - offset.y, moved: false, pointerId: e.pointerId };
  };

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || e.pointerId !== g.pointerId) return;
    const proposed = { x: e.clientX - g.startX, y: e.clientY - g.startY };
    const { offset } = view.current;
    if (!g.moved && Math.abs(proposed.x - offset.x) + Math.abs(proposed.y - offset.y) > panThresholdPx) g.moved = true;
    commit({ ...view.current, offset: clampOffset(proposed, view.current.scale, clientSize()) }, false);
  };

  const endGesture = (e: PointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || e.pointerId !== g.pointerId) return;
    gesture.current = null;
    try {
      if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    } catch {
      /* already released */
    }
    if (g.moved) latest.current.onUserPan?.();
  };

  const api = useMemo<ViewportApi>(
    () => ({
      scale,
      project: (x, y) => projectPoint(x, y, scale),
      panTo: ops.panTo,
      setZoomMult: ops.setZoomMult,
      setRotation: ops.setRotation,
      visibleRect: (margin) => visibleRect(view.current.offset, size.current, rotation.current !== 0, margin),
    }),
    [scale, ops],
  );
  const controlApi = useMemo<ViewportControls>(
    () => ({ scale, zoomIn: ops.zoomIn, zoomOut: ops.zoomOut, reset, focusOn: ops.focusOn, panTo: ops.panTo }),
    [scale, ops, reset],
  );

  return (
    <div
      ref={boxRef}
      className={className ? `map-viewport ${className}` : 'map-viewport'}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endGesture}
      onPointerCancel={endGesture}
      onLostPointerCapture={endGesture}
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
            <MapControlButton label="Zoom in" onClick={ops.zoomIn}>
              <Plus size={16} strokeWidth={2} />
            </MapControlButton>
            <div className="map-control-sep" />
            <MapControlButton label="Zoom out" onClick={ops.zoomOut}>
              <Minus size={16} strokeWidth={2} />
            </MapControlButton>
            <div className="map-control-sep" />
            <MapControlButton label="Reset view" onClick={reset}>
              <Maximize2 size={15} strokeWidth={2} />
            </MapControlButton>
          </div>
        </div>
      )}
    </div>
  );
}
