import { memo } from 'react';
import { ErrorBoundary } from '../ErrorBoundary';
import type { HudMode } from '../hud/hudState';
import { HudPanel } from './HudPanel';
import type { HudLayout, PanelId, PanelPlacement, QuietPlacement } from './layout';
import { hudPanels, panelShown } from './panels';

export interface HudLayerProps {
  layout: HudLayout;
  mode: HudMode;
  quietOpacity: number;
  onUpdate: (id: PanelId, patch: Partial<Omit<PanelPlacement, 'quiet'>>) => void;
  onUpdateQuiet: (id: PanelId, patch: Partial<QuietPlacement>) => void;
}

export const HudLayer = memo(function HudLayer({ layout, mode, quietOpacity, onUpdate, onUpdateQuiet }: HudLayerProps) {
  return (
    <div className={`hud-layer mode-${mode}`}>
      {hudPanels
        .filter((def) => panelShown(def, layout[def.id], mode))
        .map((def) => (
          <ErrorBoundary key={def.id} name={`panel frame ${def.id}`} resetKeys={[layout[def.id], mode]}>
            <HudPanel
              def={def}
              placement={layout[def.id]}
              mode={mode}
              quietOpacity={quietOpacity}
              onUpdate={(patch) => onUpdate(def.id, patch)}
              onUpdateQuiet={(patch) => onUpdateQuiet(def.id, patch)}
            />
          </ErrorBoundary>
        ))}
    </div>
  );
});
