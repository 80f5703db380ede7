// The bodies of the map panel and the minimap panel.
import { notReachedText, unreachableText } from '../data/friends';
import { useLiveMap } from '../data/liveMap';
import type { LiveMap } from '../types';
import { MapView } from './MapView';
import { useMinimapAutoRotate, useMinimapOpacity, useOverlayShape } from './mapSettings';

const whole = (live: LiveMap) => live;

export function LiveMapPanel() {
  const live = useLiveMap(whole, Object.is);
  // the latest poll never reached the service: said in the words the other panels use
  const notice = notReachedText(live.error) ? unreachableText : undefined;
  return <MapView markers={live.markers} sampledAtMs={live.sampledAtMs} failed={!!live.error} notice={notice} className="map-fill" />;
}

export function MinimapPanel() {
  const live = useLiveMap(whole, Object.is);
  const shape = useOverlayShape();
  const opacity = useMinimapOpacity();
  const autoRotate = useMinimapAutoRotate();
  return (
    <div className={shape === 'circular' ? 'hud-minimap circular' : 'hud-minimap'} style={{ opacity }}>
      <MapView markers={live.markers} sampledAtMs={live.sampledAtMs} failed={!!live.error} compact autoRotate={autoRotate} className="map-fill" />
    </div>
  );
}
