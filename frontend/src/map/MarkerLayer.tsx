// The player markers: dots (or profile images) with facing cones, small rings of crowded markers
// and count badges. This draws the structure; positions and facings are written by the scene.
import { memo, useCallback, useLayoutEffect, useState, useSyncExternalStore } from 'react';
import type { MapMarker } from '../types';
import {
  accentOf,
  badgeBorder,
  badgeShadow,
  markerKey,
  maxRingMembers,
  offlineColor,
  offlineLabelColor,
  onlineLabelColor,
  referenceSafe,
  ringOffsets,
  ringSpacingPx,
  selfAccent,
  selfDotBorder,
} from './markers';
import type { MarkerScene, SceneGroup } from './markerScene';

const coneHalfAngleDeg = 24;
const badgeConeLength = 51.2;
const badgeConeShift = 9.6;

export function FacingCone({ accent, length, halfAngleDeg, gradientId }: { accent: string; length: number; halfAngleDeg: number; gradientId: string }) {
  const w = length * Math.tan((halfAngleDeg * Math.PI) / 180);
  return (
    <svg className="map-facing-cone" width={2 * w} height={length} viewBox={`0 0 ${2 * w} ${length}`}>
      <defs>
        <linearGradient id={gradientId} gradientUnits="userSpaceOnUse" x1={0} y1={length} x2={0} y2={0}>
          <stop offset="0" stopColor={accent} stopOpacity={0.92} />
          <stop offset="1" stopColor={accent} stopOpacity={0.18} />
        </linearGradient>
      </defs>
      <polygon points={`${w},${length} 0,0 ${2 * w},0`} fill={`url(#${gradientId})`} />
      {/* the sides' glow: a wide faint stroke under them (a filter per cone costs every frame) */}
      <polyline points={`0,0 ${w},${length} ${2 * w},0`} fill="none" stroke={`${accent}55`} strokeWidth={4.5} strokeLinecap="round" strokeLinejoin="round" />
      <polyline points={`0,0 ${w},${length} ${2 * w},0`} fill="none" stroke={accent} strokeWidth={1.75} strokeLinecap="round" />
    </svg>
  );
}

/** A ref that keeps the element upright on a turning map. */
function useUpright(scene: MarkerScene) {
  const [slot] = useState(() => ({ el: null as HTMLElement | null }));
  return useCallback((el: HTMLElement | null) => scene.registerUpright(el, slot), [scene, slot]);
}

export function ClusterBadge({ count, highlighted, scene }: { count: number; highlighted: boolean; scene: MarkerScene }) {
  const upright = useUpright(scene);
  return (
    <div className="map-cluster-anchor">
      <div
        className="map-cluster-badge"
        style={{
          borderColor: highlighted ? badgeBorder.self : badgeBorder.plain,
          boxShadow: highlighted ? badgeShadow.self : badgeShadow.plain,
        }}
      >
        <span ref={upright} className="map-cluster-count">
          {count}
        </span>
      </div>
    </div>
  );
}

export function MarkerDot({
  marker,
  showLabels,
  profileImageMode,
  compact,
  scene,
}: {
  marker: MapMarker;
  showLabels: boolean;
  profileImageMode: boolean;
  compact: boolean;
  scene: MarkerScene;
}) {
  const upright = useUpright(scene);
  const accent = accentOf(marker);
  const u = (marker.self ? 16 : 13) * (compact ? 0.75 : 1);
  const avatar = profileImageMode && !!marker.avatarUrl;
  const box = avatar ? u * 2.4 : u;
  const online = !!marker.online;
  const shadow = online ? `0 0 6px ${accent}88` : 'none';
  return (
    <div className="map-dot-anchor">
      <div className="map-dot" style={{ width: box, height: box }}>
        {online && !avatar && <div className="map-dot-glow" style={{ width: u * 2.1, height: u * 2.1, background: `${accent}33` }} />}
        {online && marker.yaw !== undefined && (
          <div className="map-dot-cone" ref={(el) => scene.registerCone(marker.id, el, u * 0.6)}>
            <FacingCone accent={accent} length={u * 3.2} halfAngleDeg={coneHalfAngleDeg} gradientId={`facing-${referenceSafe(markerKey(marker.id))}`} />
          </div>
        )}
        {avatar ? (
          <img
            ref={upright}
            className="map-dot-avatar"
            src={marker.avatarUrl}
            alt={marker.name ?? ''}
            draggable={false}
            style={{ border: `2px solid ${online ? accent : offlineColor}`, boxShadow: shadow, opacity: online ? 1 : 0.5 }}
          />
        ) : (
          <div
            className="map-dot-fill"
            style={{ background: online ? accent : offlineColor, border: marker.self ? selfDotBorder : 'none', boxShadow: shadow }}
          />
        )}
        {showLabels && !avatar && !compact && (
          <div className="map-dot-label" style={{ color: online ? onlineLabelColor : offlineLabelColor }}>
            {marker.name}
          </div>
        )}
      </div>
    </div>
  );
}

interface GroupProps {
  group: SceneGroup;
  scene: MarkerScene;
  showLabels: boolean;
  profileImageMode: boolean;
}

/** A group is drawn again only when its cell, its members or their looks change. */
const Group = memo(
  GroupView,
  (a: GroupProps, b: GroupProps) => a.group.sig === b.group.sig && a.scene === b.scene && a.showLabels === b.showLabels && a.profileImageMode === b.profileImageMode,
);

function GroupView({ group, scene, showLabels, profileImageMode }: GroupProps) {
  const n = group.members.length;
  if (n > maxRingMembers) {
    const self = group.members.find((m) => m.self);
    return (
      <div className="map-cluster" ref={(el) => scene.registerGroup(group.rkey, el)}>
        {self && self.online && self.yaw !== undefined && (
          <div className="map-cluster-cone" ref={(el) => scene.registerBadgeCone(group.rkey, el, badgeConeShift)}>
            <FacingCone accent={selfAccent} length={badgeConeLength} halfAngleDeg={coneHalfAngleDeg} gradientId={`facing-self-badge-${referenceSafe(group.key)}`} />
          </div>
        )}
        <ClusterBadge count={n} highlighted={!!self} scene={scene} />
      </div>
    );
  }
  const offsets = ringOffsets(n, n > 1 ? ringSpacingPx : 0);
  return (
    <div className="map-cluster" ref={(el) => scene.registerGroup(group.rkey, el)}>
      {group.members.map((m, i) => (
        <div key={markerKey(m.id)} className="map-cluster-member" style={{ transform: `translate(${offsets[i].x}px, ${offsets[i].y}px)` }}>
          <MarkerDot marker={m} showLabels={showLabels} profileImageMode={profileImageMode} compact={n > 1} scene={scene} />
        </div>
      ))}
    </div>
  );
}

/** Draws the scene's groups; later groups over earlier ones. */
export const MarkerLayer = memo(function MarkerLayer({ scene, showLabels, profileImageMode }: { scene: MarkerScene; showLabels: boolean; profileImageMode: boolean }) {
  const groups = useSyncExternalStore(scene.subscribe, scene.snapshot);
  useLayoutEffect(() => scene.writePositions(), [scene, groups]);
  return (
    <>
      {groups.map((g) => (
        <Group key={g.rkey} group={g} scene={scene} showLabels={showLabels} profileImageMode={profileImageMode} />
      ))}
    </>
  );
});
