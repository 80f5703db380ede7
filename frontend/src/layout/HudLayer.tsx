import { memo, useCallback, useEffect, useMemo, useState } from 'react';
import { ErrorBoundary } from '../ErrorBoundary';
import type { HudMode } from '../hud/hudState';
import { arrangePanels, type Box, type Extent, type PanelToArrange, type SizedExtent } from './arrange';
import { HudPanel } from './HudPanel';
import {
  defaultPanelGap,
  hudGutter,
  hudToolbarBand,
  panelSizes,
  toastHeight,
  toastMaxWidth,
  type HudLayout,
  type PanelId,
  type PanelPlacement,
  type PanelSize,
  type QuietPlacement,
  type WindowSize,
} from './layout';
import { hudPanels, panelShown, quietScaleOf, type PanelDefinition } from './panels';
import { maxTeleportToasts } from './TeleportToasts';

export interface HudLayerProps {
  layout: HudLayout;
  mode: HudMode;
  quietOpacity: number;
  onUpdate: (id: PanelId, patch: Partial<Omit<PanelPlacement, 'quiet'>>) => void;
  onUpdateQuiet: (id: PanelId, patch: Partial<QuietPlacement>) => void;
}

function useWindowSize(): WindowSize {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    const onResize = () =>
      setSize((prev) => (prev.w === window.innerWidth && prev.h === window.innerHeight ? prev : { w: window.innerWidth, h: window.innerHeight }));
    onResize();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

/** The teleport toasts' column: as many toasts as are shown at most, 6 px apart, and the summary line under them. */
const toastBandHeight = maxTeleportToasts * (toastHeight + 6) + 26;

/**
 * The areas that panels placed by the layer keep clear of: the teleport toasts' band (room for
 * the most toasts shown and their summary line, whether or not any is shown, so that no panel
 * moves when one comes) and, while the HUD is open, the toolbar's band.
 */
function reservedAreas(view: WindowSize, mode: HudMode): Box[] {
  const top = mode === 'closed' ? hudGutter : hudGutter + hudToolbarBand + 8;
  const toasts = { x: view.w / 2 - toastMaxWidth / 2, y: 0, w: toastMaxWidth, h: top + toastBandHeight };
  return mode === 'open' ? [{ x: 0, y: 0, w: view.w, h: hudGutter + hudToolbarBand }, toasts] : [toasts];
}

/** How many size steps smaller than stored a panel may be shown to make room: the map two, the others one. */
const shrinkSteps = (def: PanelDefinition) => (def.id === 'map' ? 2 : 1);

/**
 * The extents a panel may be shown at: at the stored size, then at each smaller size it may take.
 * Each is the one measured at that size when it has been drawn at it, else worked out from one
 * that was: a square panel's frame around its body stays the same; an open panel takes the
 * size's width and keeps its height; a quiet one scales with its quiet scale.
 */
function fitsOf(def: PanelDefinition, family: 'open' | 'quiet', size: PanelSize, measured: (s: PanelSize) => Extent | undefined): SizedExtent[] {
  const seen = panelSizes.map((s) => ({ s, e: measured(s) }));
  const from = seen.find((m) => m.s === size && m.e) ?? seen.find((m) => m.e);
  if (!from?.e) return [{ size, w: 0, h: 0 }];
  const known = from.e;
  const estimate = (s: PanelSize): Extent => {
    if (def.square) return { w: def.widths[s], h: def.widths[s] + (known.h - known.w) };
    if (family === 'open') return { w: def.widths[s], h: known.h };
    const ratio = quietScaleOf(def, s) / quietScaleOf(def, from.s);
    return { w: known.w * ratio, h: known.h * ratio };
  };
  const at = panelSizes.indexOf(size);
  return panelSizes
    .slice(Math.max(0, at - shrinkSteps(def)), at + 1)
    .reverse()
    .map((s) => ({ size: s, ...(measured(s) ?? estimate(s)) }));
}

const familyOf = (mode: HudMode) => (mode === 'open' ? 'open' : 'quiet');
/** A panel's open and quiet forms differ, and so does each size: each is measured on its own. */
const measureKeyOf = (family: 'open' | 'quiet', id: PanelId, size: PanelSize) => `${family}:${id}:${size}`;

export const HudLayer = memo(function HudLayer({ layout, mode, quietOpacity, onUpdate, onUpdateQuiet }: HudLayerProps) {
  const view = useWindowSize();
  const family = familyOf(mode);
  // the measured on-screen extent of each drawn panel, per family and size
  const [extents, setExtents] = useState<Record<string, Extent>>({});
  const measure = useCallback((key: string, e: Extent) => {
    setExtents((prev) => (prev[key] && prev[key].w === e.w && prev[key].h === e.h ? prev : { ...prev, [key]: e }));
  }, []);

  const drawn = hudPanels.filter((def) => panelShown(def, layout[def.id], mode));
  const arranged = useMemo(() => {
    const drawn = hudPanels.filter((def) => panelShown(def, layout[def.id], mode));
    // in the quiet family the pinned panels come first, so that arranging them shows what the closed HUD shows
    const ordered = family === 'quiet' ? [...drawn.filter((d) => layout[d.id].pinned), ...drawn.filter((d) => !layout[d.id].pinned)] : drawn;
    const panels: PanelToArrange[] = ordered.map((def) => {
      const at = family === 'open' ? layout[def.id] : layout[def.id].quiet;
      const fits = fitsOf(def, family, at.size, (s) => extents[measureKeyOf(family, def.id, s)]);
      return { id: def.id, x: at.x, y: at.y, placedIn: at.placedIn, movedAt: at.movedAt, fits };
    });
    return arrangePanels(panels, view, reservedAreas(view, mode), defaultPanelGap);
  }, [layout, mode, family, extents, view]);

  return (
    <div className={`hud-layer mode-${mode}`}>
      {drawn.map((def) => (
        <ErrorBoundary key={def.id} name={`panel frame ${def.id}`} resetKeys={[layout[def.id], mode]}>
          <HudPanel
            def={def}
            placement={layout[def.id]}
            mode={mode}
            quietOpacity={quietOpacity}
            shown={arranged.get(def.id)}
            view={view}
            measureKey={measureKeyOf(family, def.id, arranged.get(def.id)?.size ?? (family === 'open' ? layout[def.id] : layout[def.id].quiet).size)}
            onMeasure={measure}
            onUpdate={(patch) => onUpdate(def.id, patch)}
            onUpdateQuiet={(patch) => onUpdateQuiet(def.id, patch)}
          />
        </ErrorBoundary>
      ))}
    </div>
  );
});
