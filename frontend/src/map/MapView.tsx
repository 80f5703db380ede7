// One map view, the live map panel's or the minimap's: the imagery gate, the viewport with its
// layers, zones, annotations and markers, the follow button and the map settings a view keeps.
import { Crosshair, LocateFixed } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { MapMarker } from '../types';
import { useEvent } from '../useEvent';
import { mapFrames } from './frames';
import { MapControlButton } from './MapControlButton';
import { AnnotationLayer, MapSettingsPopup, PrimeZoneLayer } from './MapLayers';
import { liveMapPollMs, useMapAnnotations, useMapAssets, usePrimeZones, type MapAssetsLoad } from './mapSources';
import {
  loadFollow,
  loadLayerVisibility,
  loadProfileImageMode,
  loadZoom,
  useMouseSensitivity,
  writeMapSetting,
  type MapSetting,
} from './mapSettings';
import { MapViewport, type ViewportApi } from './MapViewport';
import { MarkerLayer } from './MarkerLayer';
import { MarkerScene } from './markerScene';
import { isOn, type LayerVisibility } from './overlays';
import { usePredictedYaw } from './usePredictedYaw';
import { isZoomMultiple } from './viewport';

export interface MapViewProps {
  markers: MapMarker[];
  sampledAtMs?: number;
  /** the latest answer was a failed poll: its missing markers say nothing about self */
  failed?: boolean;
  /** a line over the map, such as a service out of reach */
  notice?: string;
  showLabels?: boolean;
  compact?: boolean;
  autoRotate?: boolean;
  className?: string;
}

export function MapView(props: MapViewProps) {
  const assets = useMapAssets();
  if (!assets.ready) return <MapPlaceholder assets={assets} className={props.className ?? ''} notice={props.notice} />;
  return <ReadyMap {...props} assets={assets} />;
}

function MapNotice({ text }: { text: string | undefined }) {
  return text ? <div className="map-notice hud-note">{text}</div> : null;
}

function MapPlaceholder({ assets, className, notice }: { assets: MapAssetsLoad; className: string; notice: string | undefined }) {
  const classes = ['map-frame', 'map-placeholder', className].filter(Boolean).join(' ');
  if (assets.loading) {
    return (
      <div className={classes}>
        <MapNotice text={notice} />
        <div className="map-placeholder-line">Downloading map…</div>
        <div className="map-placeholder-sub">one-time, about 15 MB</div>
      </div>
    );
  }
  return (
    <div className={classes}>
      <MapNotice text={notice} />
      <div className="map-placeholder-line">Couldn't download the map</div>
      <div className="map-placeholder-sub">{`${assets.failed.join(', ')} unavailable`}</div>
      <button type="button" className="btn-ghost ghost-button" onClick={assets.retry}>
        Try again
      </button>
    </div>
  );
}

/** Keeps the map centred on self, after every drawing and on every frame that moves self. */
function FollowSelf({ enabled, self, api, scene }: { enabled: boolean; self: MapMarker | undefined; api: ViewportApi; scene: MarkerScene }) {
  useLayoutEffect(() => {
    scene.configure({ follow: enabled, api });
    if (enabled && self) api.panTo(self);
  });
  return null;
}

const ReadyMap = memo(function ReadyMap({
  markers,
  sampledAtMs,
  failed = false,
  notice,
  showLabels = true,
  compact = false,
  autoRotate = false,
  className = '',
  assets,
}: MapViewProps & { assets: MapAssetsLoad }) {
  const sensitivity = useMouseSensitivity();
  const zones = usePrimeZones();
  const annotations = useMapAnnotations();
  const [follow, setFollowState] = useState(loadFollow);
  const [visibility, setVisibility] = useState<LayerVisibility>(loadLayerVisibility);
  const [profileImageMode, setProfileImageMode] = useState(loadProfileImageMode);
  // the held zoom multiple: what the view opens at, kept in step with the settled zoom of every view
  const [heldZoom, setHeldZoom] = useState(loadZoom);
  const apiRef = useRef<ViewportApi | null>(null);
  const seenSelf = useRef(false);

  const [scene] = useState(() => new MarkerScene(liveMapPollMs));
  const self = markers.find((m) => m.self);
  const rotate = compact && autoRotate;
  const predictor = usePredictedYaw(self?.yaw, rotate && !!self, markers, sampledAtMs, sensitivity, scene);

  // One frame task per view on the page's shared loop.
  useEffect(() => {
    const frames = mapFrames();
    scene.attach(frames.wake, () => predictor.shown);
    const off = frames.add(scene.frame);
    frames.wake();
    return () => {
      scene.detach();
      off();
    };
  }, [scene, predictor]);

  useLayoutEffect(() => {
    scene.setAnswer(markers, performance.now());
  }, [scene, markers]);

  useLayoutEffect(() => {
    scene.configure({ rotate, labels: showLabels && !compact, profileImageMode });
  }, [scene, rotate, showLabels, compact, profileImageMode]);

  const setFollow = useCallback((value: boolean) => {
    setFollowState(value);
    writeMapSetting({ setting: 'follow', value });
  }, []);

  // The player left the game: following is dropped (a failed poll is no such news).
  useEffect(() => {
    if (self) seenSelf.current = true;
    else if (seenSelf.current && !failed) {
      seenSelf.current = false;
      setFollow(false);
    }
  }, [self, failed, setFollow]);

  useEvent<MapSetting>('map-setting', (event) => {
    const p = event.payload;
    if (!p || typeof p !== 'object') return;
    switch (p.setting) {
      case 'layerVisibility':
        setVisibility(p.value as LayerVisibility);
        break;
      case 'profileImageMode':
        setProfileImageMode(p.value as boolean);
        break;
      case 'follow':
        setFollowState(p.value as boolean);
        break;
      case 'zoom':
        if (!isZoomMultiple(p.value)) break;
        setHeldZoom(p.value);
        apiRef.current?.setZoomMult(p.value);
        break;
      default:
        break;
    }
  });

  const toggleLayer = useCallback(
    (id: string) => {
      const next = { ...visibility, [id]: !isOn(visibility, id) };
      setVisibility(next);
      writeMapSetting({ setting: 'layerVisibility', value: next });
    },
    [visibility],
  );
  const toggleProfileImageMode = useCallback(() => {
    const next = !profileImageMode;
    setProfileImageMode(next);
    writeMapSetting({ setting: 'profileImageMode', value: next });
  }, [profileImageMode]);
  const onZoomSettle = useCallback((m: number) => {
    setHeldZoom(m);
    writeMapSetting({ setting: 'zoom', value: m });
  }, []);
  const onUserPan = useCallback(() => {
    if (!compact) setFollow(false);
  }, [compact, setFollow]);

  const following = compact || follow;
  const initialFocus = useMemo(() => (self ? { x: self.x, y: self.y } : undefined), [self]);

  return (
    <div className={className ? `map-frame ${className}` : 'map-frame'}>
      <MapNotice text={notice} />
      <MapViewport
        layerSrcs={assets.srcs}
        layerDefinitions={assets.layers}
        layerVisibility={visibility}
        initialFocus={initialFocus}
        focusLate={compact}
        initialZoomMult={heldZoom}
        onZoomSettle={onZoomSettle}
        onUserPan={onUserPan}
        onViewChange={scene.viewChanged}
        showControls={!compact}
        pannable={!compact}
        controls={(c) => (
          <>
            {self && (
              <div className="map-control-group">
                <MapControlButton
                  label={follow ? 'Following — click to unlock' : 'Follow my dino'}
                  active={follow}
                  onClick={() => {
                    if (!follow) {
                      const latest = scene.shownSelf() ?? self;
                      c.focusOn({ x: latest.x, y: latest.y });
                    }
                    setFollow(!follow);
                  }}
                >
                  {follow ? <LocateFixed size={16} strokeWidth={2} /> : <Crosshair size={16} strokeWidth={2} />}
                </MapControlButton>
              </div>
            )}
            <MapSettingsPopup
              layerVisibility={visibility}
              onToggleLayer={toggleLayer}
              profileImageMode={profileImageMode}
              onToggleProfileImageMode={toggleProfileImageMode}
            />
          </>
        )}
      >
        {(api) => {
          apiRef.current = api;
          return (
            <>
              <FollowSelf enabled={following} self={scene.shownSelf()} api={api} scene={scene} />
              <PrimeZoneLayer zones={zones} api={api} visibility={visibility} />
              <AnnotationLayer annotations={annotations} api={api} visibility={visibility} />
              <MarkerLayer scene={scene} showLabels={showLabels && !compact} profileImageMode={profileImageMode} />
            </>
          );
        }}
      </MapViewport>
    </div>
  );
});
