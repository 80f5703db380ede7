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
  type QuietPlacement,
  type WindowSize,
} from './layout';
import { hudPanels, panelShown, type PanelDefinition } from './panels';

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

/**
 * The areas that panels placed from another window size keep clear of: the teleport toasts'
 * column (room for one toast, whether or not one is shown, so that no panel moves when one comes)
 * and, while the HUD is open, the toolbar's band.
 */
function reservedAreas(view: WindowSize, mode: HudMode): Box[] {
  const toasts = { x: view.w / 2 - toastMaxWidth / 2, y: 0, w: toastMaxWidth, h: hudGutter + hudToolbarBand + 8 + toastHeight };
  return mode === 'open' ? [{ x: 0, y: 0, w: view.w, h: hudGutter + hudToolbarBand }, toasts] : [toasts];
}

/**
 * The extents a panel may be shown at: its measured one at the stored size; a square panel also at
 * each smaller size (its frame around the square body stays the same).
 */
function fitsOf(def: PanelDefinition, size: PanelPlacement['size'], measured: Extent | undefined): SizedExtent[] {
  const e = measured ?? { w: 0, h: 0 };
  if (!def.square || !measured) return [{ size, w: e.w, h: e.h }];
  const frame = e.h - e.w;
  return panelSizes
    .slice(0, panelSizes.indexOf(size) + 1)
    .reverse()
    .map((s) => ({ size: s, w: def.widths[s], h: def.widths[s] + frame }));
}

const familyOf = (mode: HudMode) => (mode === 'open' ? 'open' : 'quiet');

export const HudLayer = memo(function HudLayer({ layout, mode, quietOpacity, onUpdate, onUpdateQuiet }: HudLayerProps) {
  const view = useWindowSize();
  const family = familyOf(mode);
  // the measured on-screen extent of each drawn panel, per family: a panel's open and quiet forms differ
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
      return { id: def.id, x: at.x, y: at.y, placedIn: at.placedIn, fits: fitsOf(def, at.size, extents[`${family}:${def.id}`]) };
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
            measureKey={`${family}:${def.id}`}
            onMeasure={measure}
            onUpdate={(patch) => onUpdate(def.id, patch)}
            onUpdateQuiet={(patch) => onUpdateQuiet(def.id, patch)}
          />
        </ErrorBoundary>
      ))}
    </div>
  );
});
