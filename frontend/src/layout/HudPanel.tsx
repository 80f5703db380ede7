import { GripVertical, Minus, Pin, Plus } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type PointerEvent, type ReactNode } from 'react';
import { ErrorBoundary } from '../ErrorBoundary';
import { useStore } from '../data/store';
import type { HudMode } from '../hud/hudState';
import type { ArrangedPanel, Extent } from './arrange';
import { clampToWindow, largerSize, nextSize, smallerSize, type PanelPlacement, type QuietPlacement, type WindowSize } from './layout';
import { quietScaleOf, type PanelDefinition } from './panels';

export interface HudPanelProps {
  def: PanelDefinition;
  placement: PanelPlacement;
  mode: HudMode;
  quietOpacity: number;
  /** where and at which size the layer shows the panel (absent: its stored place, kept inside the window) */
  shown?: ArrangedPanel;
  /** the window the layer arranged the panels for */
  view: WindowSize;
  /** hears the frame's on-screen extent under `measureKey` whenever it changes */
  measureKey: string;
  onMeasure: (key: string, extent: Extent) => void;
  onUpdate: (patch: Partial<Omit<PanelPlacement, 'quiet'>>) => void;
  onUpdateQuiet: (patch: Partial<QuietPlacement>) => void;
}

interface Point {
  x: number;
  y: number;
}

const controlsGap = 8;

/** A panel body's error boundary, tried again whenever the body's data source changes. */
function PanelBodyBoundary({ def, quiet, children }: { def: PanelDefinition; quiet: boolean; children: ReactNode }) {
  const data = useStore(def.source, whole, Object.is);
  return (
    <ErrorBoundary
      name={`panel ${def.id}`}
      resetKeys={[data, quiet]}
      fallback={quiet ? null : <p className="hud-note">This panel couldn't be shown.</p>}
    >
      {children}
    </ErrorBoundary>
  );
}

const whole = (value: unknown) => value;

export function HudPanel({ def, placement, mode, quietOpacity, shown, view, measureKey, onMeasure, onUpdate, onUpdateQuiet }: HudPanelProps) {
  const quietFamily = mode !== 'open';
  const at = quietFamily ? placement.quiet : placement;
  // a square panel from a larger window may be shown a size smaller than stored
  const size = shown?.size ?? at.size;
  const scale = quietFamily ? quietScaleOf(def, size) : 1;
  const fixedWidth = !quietFamily || def.square ? def.widths[size] : undefined;

  const frameRef = useRef<HTMLDivElement>(null);
  const controlsRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Point | null>(null);
  const [frameSize, setFrameSize] = useState({ w: 0, h: 0 });
  const [controlsBelow, setControlsBelow] = useState(false);
  const stopDrag = useRef<(() => void) | null>(null);
  const dragging = drag !== null;

  // The layer places the panel with its on-screen extent (scaling included): measured again
  // whenever the content changes size (a panel whose data arrives later grows, a disclosure opens).
  useLayoutEffect(() => {
    const frame = frameRef.current;
    if (!frame) return;
    const report = () => {
      const r = frame.getBoundingClientRect();
      setFrameSize((prev) => (prev.w === r.width && prev.h === r.height ? prev : { w: r.width, h: r.height }));
      onMeasure(measureKey, { w: r.width, h: r.height });
    };
    report();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(report);
    observer?.observe(frame);
    return () => observer?.disconnect();
  }, [measureKey, onMeasure, size, quietFamily, scale]);

  // The stored position is never changed by showing it: a panel from another window size is
  // placed by the layer, one stored on this window size is kept inside it.
  const position = drag ?? (shown ? { x: shown.x, y: shown.y } : clampToWindow(at.x, at.y, frameSize.w, frameSize.h));
  // A change made to a panel placed from another window size stores it where it is seen, for this window.
  const rebase = () => ({ ...(shown?.adapted ? { x: position.x, y: position.y, placedIn: { ...view } } : {}), movedAt: Date.now() });

  const [controlsWidth, setControlsWidth] = useState(0);
  const placeControls = useCallback(() => {
    const h = controlsRef.current?.offsetHeight || 28;
    setControlsBelow(position.y < h + controlsGap);
    setControlsWidth(controlsRef.current?.offsetWidth ?? 0);
  }, [position.y]);

  useLayoutEffect(() => {
    if (mode !== 'editingQuiet') return;
    placeControls();
    if (frameRef.current) {
      const r = frameRef.current.getBoundingClientRect();
      setFrameSize((prev) => (prev.w === r.width && prev.h === r.height ? prev : { w: r.width, h: r.height }));
    }
    window.addEventListener('resize', placeControls);
    return () => window.removeEventListener('resize', placeControls);
  }, [mode, placeControls, size, scale]);

  useEffect(() => () => stopDrag.current?.(), []);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (mode === 'closed' || e.button !== 0 || !e.isPrimary || !frameRef.current) return;
    const target = e.target as Element;
    if (target.closest('button, input, select, textarea, a, label')) return;
    if (mode === 'open' && !target.closest('.hud-panel-head')) return;
    e.preventDefault();
    const r = frameRef.current.getBoundingClientRect();
    const offset = { x: e.clientX - position.x, y: e.clientY - position.y };
    const size = { w: r.width, h: r.height };
    let last: Point = { x: position.x, y: position.y };
    const store = mode === 'open' ? onUpdate : onUpdateQuiet;
    setDrag(last);
    const move = (ev: globalThis.PointerEvent) => {
      last = clampToWindow(ev.clientX - offset.x, ev.clientY - offset.y, size.w, size.h);
      setDrag(last);
    };
    const end = () => {
      stop();
      setDrag(null);
      store({ x: last.x, y: last.y, placedIn: { w: window.innerWidth, h: window.innerHeight }, movedAt: Date.now() });
    };
    const stop = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      stopDrag.current = null;
    };
    stopDrag.current = stop;
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
  };

  const Icon = def.icon;
  const classes = [
    'hud-panel',
    `panel-${def.id}`,
    quietFamily ? 'quiet' : 'plate',
    mode === 'editingQuiet' ? 'editing' : '',
    dragging ? 'dragging' : '',
  ]
    .filter(Boolean)
    .join(' ');
  const frameStyle: CSSProperties = {
    width: fixedWidth,
    opacity: quietFamily && def.id !== 'minimap' ? quietOpacity : undefined,
    transform: scale !== 1 ? `scale(${scale})` : undefined,
  };

  return (
    <div
      className="hud-panel-anchor"
      data-panel={def.id}
      style={{ left: position.x, top: position.y, zIndex: dragging ? 50 : shown?.layer }}
    >
      <div ref={frameRef} className={classes} style={frameStyle} onPointerDown={onPointerDown}>
        {mode === 'open' && (
          <div className="hud-panel-head">
            <GripVertical size={14} className="grip" />
            <Icon size={14} className="head-icon" />
            <span className="hud-panel-title">{def.title}</span>
            <button className="hud-chip" title="Cycle size" onClick={() => onUpdate({ size: nextSize(size), ...rebase() })}>
              {size.toUpperCase()}
            </button>
          </div>
        )}
        <div className={def.square ? 'hud-panel-body square' : 'hud-panel-body'}>
          <PanelBodyBoundary def={def} quiet={quietFamily}>
            {def.body(quietFamily)}
          </PanelBodyBoundary>
        </div>
      </div>
      {mode === 'editingQuiet' && (
        <div
          ref={controlsRef}
          className="quiet-controls"
          style={{
            // right edge 6 px in from the panel's, but never off the window's left edge
            left: Math.max(frameSize.w - 6, controlsWidth - position.x),
            ...(controlsBelow ? { top: frameSize.h + controlsGap } : { bottom: `calc(100% + ${controlsGap}px)` }),
          }}
        >
          <button
            className="hud-chip"
            title="Shrink"
            disabled={size === 's'}
            onClick={() => onUpdateQuiet({ size: smallerSize(size), ...rebase() })}
          >
            <Minus size={12} />
          </button>
          <span className="hud-chip label">{size.toUpperCase()}</span>
          <button
            className="hud-chip"
            title="Grow"
            disabled={size === 'l'}
            onClick={() => onUpdateQuiet({ size: largerSize(size), ...rebase() })}
          >
            <Plus size={12} />
          </button>
          <button
            className={placement.pinned ? 'hud-chip on' : 'hud-chip'}
            title={placement.pinned ? 'Pinned — shown in the pinned layout' : 'Pin — add to the pinned layout'}
            onClick={() => onUpdate({ pinned: !placement.pinned })}
          >
            <Pin size={12} />
          </button>
        </div>
      )}
    </div>
  );
}
