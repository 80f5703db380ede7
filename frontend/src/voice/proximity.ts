// Who the local player hears: the proximity rule over one positions answer, and the exempt set
// of the fail-closed path. Pure functions; the voice client applies the volumes.

export interface SelfPosition {
  x: number;
  y: number;
  yaw: number;
}

export interface VoicePeer {
  userId: string;
  x: number;
  y: number;
  audibleRadiusUnits: number;
  canBroadcastAll: boolean;
}

/** A connected positions answer whose members passed the checks below. */
export interface UsablePositions {
  self: SelfPosition;
  peers: VoicePeer[];
}

/** What the 3D position update reads: the local player and each peer's position by identity. */
export interface PositionsSnapshot {
  self: SelfPosition;
  peers: Map<string, { x: number; y: number }>;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * Reads a `voice_positions` answer. Gives null for an answer that says not connected, and for a
 * connected one that cannot be trusted: `self` or `peers` missing, a peer without a text id, or
 * a position or radius that is not a finite number. Null always means: nobody is provably in range.
 */
export function readPositions(answer: unknown): UsablePositions | null {
  if (!isObject(answer) || answer.connected !== true) return null;
  const self = answer.self;
  if (!isObject(self) || !finite(self.x) || !finite(self.y)) return null;
  if (!Array.isArray(answer.peers)) return null;
  const peers: VoicePeer[] = [];
  for (const p of answer.peers) {
    if (!isObject(p) || typeof p.userId !== 'string') return null;
    if (!finite(p.x) || !finite(p.y) || !finite(p.audibleRadiusUnits)) return null;
    peers.push({ userId: p.userId, x: p.x, y: p.y, audibleRadiusUnits: p.audibleRadiusUnits, canBroadcastAll: p.canBroadcastAll === true });
  }
  return { self: { x: self.x, y: self.y, yaw: finite(self.yaw) ? self.yaw : 0 }, peers };
}

export function snapshotOf(p: UsablePositions): PositionsSnapshot {
  return { self: { ...p.self }, peers: new Map(p.peers.map((peer) => [peer.userId, { x: peer.x, y: peer.y }])) };
}

export interface RemoteForProximity {
  identity: string;
  attributes: Readonly<Record<string, string>>;
}

export interface ProximityFlags {
  listenToAll: boolean;
  canUseVoiceDebug: boolean;
}

export interface ProximityVerdict {
  identity: string;
  peer: VoicePeer | undefined;
  /** distance from the local player, or null without a peer */
  dist: number | null;
  inRange: boolean;
  bcastAttr: boolean;
  bcastAuth: boolean;
  audible: boolean;
}

/**
 * One verdict per remote participant, in the room's order: audible when in the speaker's own
 * radius (the boundary counts), when listening to all with debug rights, or when the participant
 * broadcasts to all and this answer allows it to. A player listed more than once is in range, or
 * allowed to broadcast, only if every entry says so; the farthest entry is the one reported.
 */
export function decideAudible(pos: UsablePositions, remotes: readonly RemoteForProximity[], flags: ProximityFlags): ProximityVerdict[] {
  const byId = new Map<string, VoicePeer[]>();
  for (const p of pos.peers) byId.set(p.userId, [...(byId.get(p.userId) ?? []), p]);
  const listenAll = flags.listenToAll && flags.canUseVoiceDebug;
  const distOf = (p: VoicePeer) => Math.hypot(p.x - pos.self.x, p.y - pos.self.y);
  return remotes.map((r) => {
    const entries = byId.get(r.identity) ?? [];
    let peer: VoicePeer | undefined;
    for (const e of entries) if (!peer || distOf(e) - e.audibleRadiusUnits > distOf(peer) - peer.audibleRadiusUnits) peer = e;
    const dist = peer ? distOf(peer) : null;
    const inRange = entries.length > 0 && entries.every((e) => distOf(e) <= e.audibleRadiusUnits);
    const bcastAttr = r.attributes.voiceBroadcastAll === '1';
    const bcastAuth = entries.length > 0 && entries.every((e) => e.canBroadcastAll);
    return { identity: r.identity, peer, dist, inRange, bcastAttr, bcastAuth, audible: inRange || listenAll || (bcastAttr && bcastAuth) };
  });
}

/** The participants the fail-closed path keeps audible. */
export function exemptIdentities(
  remotes: readonly RemoteForProximity[],
  flags: ProximityFlags,
  canBroadcastAllById: ReadonlyMap<string, boolean>,
): Set<string> {
  const listenAll = flags.listenToAll && flags.canUseVoiceDebug;
  return new Set(
    remotes
      .filter((r) => listenAll || (r.attributes.voiceBroadcastAll === '1' && canBroadcastAllById.get(r.identity) === true))
      .map((r) => r.identity),
  );
}
