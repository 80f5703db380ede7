// What lies under the markers: the layer images in the raster, the prime zones and annotations in
// the marker layer, and the "Map settings" popup that switches them.
import {
  Anchor,
  Bone,
  Compass,
  Crosshair,
  Droplet,
  Egg,
  Fish,
  Flame,
  Footprints,
  Gem,
  House,
  MapPin,
  Mountain,
  Settings,
  ShieldAlert,
  Skull,
  Snowflake,
  Sprout,
  Sun,
  Tent,
  TreePine,
  TriangleAlert,
  Waves,
  type LucideIcon,
} from 'lucide-react';
import { memo, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { placePopover } from '../layout/arrange';
import { useEscapeCloses } from '../shared/dismiss';
import type { MapAnnotation, PrimeZone } from '../types';
import type { MapAssetLayer } from './mapSources';
import { isOn, layerSwitches, projectAnnotations, projectZones, type LayerVisibility } from './overlays';
import { MapControlButton } from './MapControlButton';
import type { ViewportApi } from './MapViewport';

export const annotationIcons = new Map<string, LucideIcon>([
  ['pin', MapPin],
  ['tent', Tent],
  ['skull', Skull],
  ['fire', Flame],
  ['water', Droplet],
  ['tree', TreePine],
  ['mountain', Mountain],
  ['waves', Waves],
  ['bone', Bone],
  ['nest', Egg],
  ['fish', Fish],
  ['tracks', Footprints],
  ['hazard', TriangleAlert],
  ['landmark', Anchor],
  ['compass', Compass],
  ['target', Crosshair],
  ['resource', Gem],
  ['camp', House],
  ['danger', ShieldAlert],
  ['vegetation', Sprout],
  ['sunspot', Sun],
  ['cold', Snowflake],
]);

export const MapLayerImages = memo(function MapLayerImages({
  layers,
  srcs,
  visibility,
}: {
  layers: MapAssetLayer[];
  srcs: Record<string, string>;
  visibility: LayerVisibility;
}) {
  return (
    <>
      {layers
        .filter((l) => (l.id === 'base' || isOn(visibility, l.id)) && Object.hasOwn(srcs, l.id))
        .map((l) => (
          <img key={l.id} className="map-layer-img" src={srcs[l.id]} alt={l.alt} aria-hidden="true" draggable={false} style={{ opacity: l.opacity }} />
        ))}
    </>
  );
});

export const PrimeZoneLayer = memo(function PrimeZoneLayer({ zones, api, visibility }: { zones: PrimeZone[]; api: ViewportApi; visibility: LayerVisibility }) {
  const scale = api.scale;
  const views = useMemo(() => projectZones(zones, scale, visibility), [zones, scale, visibility]);
  return (
    <>
      {views.map((z) =>
        z.shapes.map((s, i) =>
          s.kind === 'circle' ? (
            <div
              key={`${z.key}/${i}`}
              className="map-overlay-shape"
              style={{
                width: s.size,
                height: s.size,
                transform: `translate(${s.left}px, ${s.top}px)`,
                borderRadius: 999,
                border: `2px solid ${z.outline}`,
                background: z.fill,
              }}
            />
          ) : (
            <svg
              key={`${z.key}/${i}`}
              className="map-overlay-svg"
              width={s.width}
              height={s.height}
              style={{ transform: `translate(${s.left}px, ${s.top}px)` }}
            >
              <polygon points={s.points} fill={z.fill} stroke={z.outline} strokeWidth={2} />
            </svg>
          ),
        ),
      )}
    </>
  );
});

export const AnnotationLayer = memo(function AnnotationLayer({
  annotations,
  api,
  visibility,
}: {
  annotations: MapAnnotation[];
  api: ViewportApi;
  visibility: LayerVisibility;
}) {
  const scale = api.scale;
  const views = useMemo(() => projectAnnotations(annotations, scale, visibility), [annotations, scale, visibility]);
  return (
    <>
      {views.map((a) => {
        if (a.kind === 'path') {
          return (
            <svg key={a.key} className="map-overlay-svg" width={a.width} height={a.height} style={{ transform: `translate(${a.left}px, ${a.top}px)` }}>
              <polyline points={a.points} fill="none" stroke={a.color} strokeWidth={a.strokeWidth} strokeLinecap="round" strokeLinejoin="round" />
            </svg>
          );
        }
        const place = { transform: `translate(${a.x}px, ${a.y}px) translate(-50%, -50%)`, color: a.color };
        if (a.kind === 'label') {
          return (
            <div key={a.key} className="map-annotation-label" style={{ ...place, fontSize: a.fontSize }}>
              {a.text}
            </div>
          );
        }
        const Icon = annotationIcons.get(a.icon) ?? MapPin;
        return (
          <div key={a.key} className="map-annotation-icon" style={place}>
            <Icon size={a.size} strokeWidth={2} color={a.color} />
          </div>
        );
      })}
    </>
  );
});

/** the gap between the popup and the top of its button group */
const popupGapPx = 8;

/**
 * The "Map settings" button and its popup. While open, the backdrop and the popup are drawn at
 * the document's top level: the map's control groups blur what lies behind them, which would make
 * a group the box that a fixed backdrop covers, so a press on the map would miss the backdrop.
 * The popup is placed against the button group's place on the screen: above it, or below it when the
 * window has no room above.
 */
export function MapSettingsPopup({
  layerVisibility,
  onToggleLayer,
  profileImageMode,
  onToggleProfileImageMode,
}: {
  layerVisibility: LayerVisibility;
  onToggleLayer: (id: string) => void;
  profileImageMode: boolean;
  onToggleProfileImageMode: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();

  useLayoutEffect(() => {
    if (!open) return;
    const placeIt = () => {
      const r = anchor.current?.getBoundingClientRect();
      const p = popup.current;
      const page = document.documentElement;
      if (!r || !p) return;
      const at = placePopover(
        { x: r.x, y: r.y, w: r.width, h: r.height },
        { w: p.offsetWidth, h: p.offsetHeight },
        { w: page.clientWidth, h: page.clientHeight },
        popupGapPx,
      );
      setPlace((prev) => (prev && prev.left === at.x && prev.top === at.y ? prev : { left: at.x, top: at.y }));
    };
    placeIt();
    window.addEventListener('resize', placeIt);
    return () => window.removeEventListener('resize', placeIt);
  }, [open]);
  // Escape closes the popup before anything around it
  useEscapeCloses(open, () => setOpen(false));

  return (
    <div ref={anchor} className="map-control-group map-settings-anchor">
      <MapControlButton label="Map settings" active={open} onClick={() => setOpen((o) => !o)}>
        <Settings size={16} strokeWidth={2} />
      </MapControlButton>
      {open &&
        createPortal(
          <>
            <div
              className="map-settings-backdrop"
              onPointerDown={(e) => {
                e.stopPropagation();
                setOpen(false);
              }}
            />
            <div ref={popup} className="map-settings-popup glass-strong" style={place ?? { visibility: 'hidden' }} onPointerDown={stop} onClick={stop}>
              <div className="map-settings-title">Map layers</div>
              <div className="map-settings-list">
                {layerSwitches.map((s) => (
                  <label key={s.id} className="map-settings-row">
                    <input type="checkbox" checked={isOn(layerVisibility, s.id)} onChange={() => onToggleLayer(s.id)} />
                    <span>{s.label}</span>
                  </label>
                ))}
              </div>
              <div className="map-settings-sep" />
              <label className="map-settings-row">
                <input type="checkbox" checked={profileImageMode} onChange={onToggleProfileImageMode} />
                <span>Profile image mode</span>
              </label>
            </div>
          </>,
          document.body,
        )}
    </div>
  );
}
