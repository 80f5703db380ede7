import { memo } from 'react';
import { LayoutDashboard, RotateCcw, Settings } from 'lucide-react';
import { formatAccelerator } from '../settings/accelerators';
import type { HudLayout, PanelId, PanelPlacement } from './layout';
import { hudPanels } from './panels';

export interface HudToolbarProps {
  layout: HudLayout;
  onUpdate: (id: PanelId, patch: Partial<Omit<PanelPlacement, 'quiet'>>) => void;
  onReset: () => void;
  onOpenSettings: () => void;
  quietEditOpen: boolean;
  onToggleQuietEdit: () => void;
  toggleKey: string;
}

export const HudToolbar = memo(function HudToolbar({ layout, onUpdate, onReset, onOpenSettings, quietEditOpen, onToggleQuietEdit, toggleKey }: HudToolbarProps) {
  const hint = quietEditOpen
    ? 'Esc to stop editing'
    : toggleKey
      ? `${formatAccelerator(toggleKey)} or Esc to close`
      : 'Esc to close';
  return (
    <div className="hud-toolbar" role="toolbar">
      {hudPanels
        .filter((def) => !def.quietOnly)
        .map((def) => {
          const on = layout[def.id].enabled;
          const Icon = def.icon;
          return (
            <button
              key={def.id}
              className={on ? 'toolbar-chip on' : 'toolbar-chip'}
              title={`${on ? 'Hide ' : 'Show '}${def.title}`}
              onClick={() => onUpdate(def.id, { enabled: !on })}
            >
              <Icon size={13} />
              <span>{def.title}</span>
            </button>
          );
        })}
      <span className="toolbar-separator" />
      <button
        className={quietEditOpen ? 'toolbar-chip on' : 'toolbar-chip'}
        title={
          quietEditOpen
            ? 'Done editing the pinned layout'
            : 'Edit the pinned layout — position, size and opacity of pinned panels when the HUD is closed'
        }
        onClick={onToggleQuietEdit}
      >
        <LayoutDashboard size={13} />
        <span>{quietEditOpen ? 'Editing pinned layout' : 'Pinned layout'}</span>
      </button>
      <button className="toolbar-chip" title="Put every panel back where it started" onClick={onReset}>
        <RotateCcw size={13} />
        <span>Reset layout</span>
      </button>
      <button className="toolbar-chip" onClick={onOpenSettings}>
        <Settings size={13} />
        <span>Settings</span>
      </button>
      <span className="toolbar-hint">{hint}</span>
    </div>
  );
});
