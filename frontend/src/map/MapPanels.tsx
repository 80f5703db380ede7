// The bodies of the map panel and the minimap panel.
import { useHudData } from '../hud/HudDataProvider';
import { MapView } from './MapView';
import { useMinimapAutoRotate, useMinimapOpacity, useOverlayShape } from './mapSettings';

export function LiveMapPanel() {
  const { live } = useHudData();
  return <MapView markers={live.markers} sampledAtMs={live.sampledAtMs} failed={!!live.error} className="map-fill" />;
}

export function MinimapPanel() {
  const { live } = useHudData();
  const shape = useOverlayShape();
  const opacity = useMinimapOpacity();
  const autoRotate = useMinimapAutoRotate();
  return (
    <div className={shape === 'circular' ? 'hud-minimap circular' : 'hud-minimap'} style={{ opacity }}>
      <MapView markers={live.markers} sampledAtMs={live.sampledAtMs} failed={!!live.error} compact autoRotate={autoRotate} className="map-fill" />
    </div>
  );
}
