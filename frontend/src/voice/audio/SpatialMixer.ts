// 3D audio: every remote voice through its own HRTF panner, placed by the direction from which that
// player is heard relative to the local player's position and facing. Loudness is only what the
// proximity rule sets through `setVolume`: the panners never attenuate with distance.

/** Milliseconds between two 3D position updates. */
export const spatialUpdateMs = 100;
/** The share of the remaining distance (and angle) that one update closes. */
export const spatialSmoothing = 0.25;
/** World units per panner unit. */
export const positionScale = 100;

/** Direction only: a roll-off of 0 keeps the linear distance gain at 1 at every distance. */
export const pannerSettings = {
  panningModel: 'HRTF',
  distanceModel: 'linear',
  refDistance: 1000,
  maxDistance: 1000,
  rolloffFactor: 0,
} as const satisfies Partial<PannerOptions>;

export interface MixerChain {
  source: MediaStreamAudioSourceNode;
  panner: PannerNode;
  gain: GainNode;
}

export class SpatialMixer {
  ctx: AudioContext | null = null;
  /** identity → one chain per remote track of that participant */
  readonly nodes = new Map<string, Map<MediaStreamTrack, MixerChain>>();

  /** The mixer's audio context, made on first use with the platform's defaults (default output). */
  ensureContext(): AudioContext {
    if (!this.ctx) this.ctx = new AudioContext();
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
    return this.ctx;
  }

  /**
   * Builds a chain for the track, silent until `setVolume`. A track that has one keeps it; another
   * track of the same identity gets a chain of its own, so that every voice of a participant is
   * set by the same volume and placed at the same position.
   */
  add(identity: string, track: MediaStreamTrack): void {
    let own = this.nodes.get(identity);
    if (own?.has(track)) return;
    const ctx = this.ensureContext();
    const source = ctx.createMediaStreamSource(new MediaStream([track]));
    const panner = new PannerNode(ctx, pannerSettings);
    const gain = ctx.createGain();
    gain.gain.value = 0;
    source.connect(panner);
    panner.connect(gain);
    gain.connect(ctx.destination);
    if (!own) this.nodes.set(identity, (own = new Map()));
    own.set(track, { source, panner, gain });
  }

  /** Takes one track's chain out, or every chain of the identity when no track is named. */
  remove(identity: string, track?: MediaStreamTrack): void {
    const own = this.nodes.get(identity);
    if (!own) return;
    for (const [t, chain] of [...own]) {
      if (track && t !== track) continue;
      chain.source.disconnect();
      chain.panner.disconnect();
      chain.gain.disconnect();
      own.delete(t);
    }
    if (own.size === 0) this.nodes.delete(identity);
  }

  has(identity: string): boolean {
    return this.nodes.has(identity);
  }

  /** Sets the identity's loudness at once, without a ramp, on every chain of it. */
  setVolume(identity: string, volume: number): void {
    for (const chain of this.nodes.get(identity)?.values() ?? []) chain.gain.gain.value = volume;
  }

  /** Places the identity `right` units to the listener's right and `forward` units ahead of it. */
  setPosition(identity: string, right: number, forward: number): void {
    for (const chain of this.nodes.get(identity)?.values() ?? []) {
      // The listener stays at the origin facing −Z with +Y up, so +X is its right.
      chain.panner.positionX.value = right / positionScale;
      chain.panner.positionY.value = 0;
      chain.panner.positionZ.value = -forward / positionScale;
    }
  }

  clear(): void {
    for (const identity of [...this.nodes.keys()]) this.remove(identity);
  }

  async close(): Promise<void> {
    this.clear();
    const ctx = this.ctx;
    this.ctx = null;
    if (ctx) await ctx.close().catch(() => {});
  }
}

export interface Point {
  x: number;
  y: number;
}
export interface SelfPosition extends Point {
  /** Degrees, 0 along +x, growing from +x toward +y. */
  yaw: number;
}
/** The latest connected positions answer as 3D audio reads it: peers by identity. */
export interface PositionsSnapshot {
  self: SelfPosition;
  peers: ReadonlyMap<string, Point>;
}
export interface SmoothedPositions {
  self: SelfPosition;
  peers: Map<string, Point>;
}

/**
 * The offset (dx, dy) seen from a player facing `yaw` degrees: `forward` along the facing direction
 * (cos a, sin a) and `right` along that direction turned a quarter turn from +x toward +y.
 */
export function relativeToFacing(yaw: number, dx: number, dy: number): { right: number; forward: number } {
  const a = (yaw * Math.PI) / 180;
  return { right: -dx * Math.sin(a) + dy * Math.cos(a), forward: dx * Math.cos(a) + dy * Math.sin(a) };
}

export function lerp(a: number, b: number, t: number): number {
  return a + (b - a) * t;
}

/** Turns from `from` toward `to` by the share `t` of the shorter turn, in [−180, 180). */
export function lerpAngle(from: number, to: number, t: number): number {
  const d = ((((to - from) % 360) + 540) % 360) - 180;
  return from + d * t;
}

/**
 * One smoothing step: the first step takes the snapshot as it is; later ones close
 * `spatialSmoothing` of each gap. Peers new to the snapshot start at their position, peers the
 * snapshot no longer holds are dropped.
 */
export function smoothPositions(previous: SmoothedPositions | null, snapshot: PositionsSnapshot): SmoothedPositions {
  if (!previous) {
    const peers = new Map<string, Point>();
    for (const [id, p] of snapshot.peers) peers.set(id, { x: p.x, y: p.y });
    return { self: { ...snapshot.self }, peers };
  }
  const t = spatialSmoothing;
  const self = {
    x: lerp(previous.self.x, snapshot.self.x, t),
    y: lerp(previous.self.y, snapshot.self.y, t),
    yaw: lerpAngle(previous.self.yaw, snapshot.self.yaw, t),
  };
  const peers = new Map<string, Point>();
  for (const [id, target] of snapshot.peers) {
    const from = previous.peers.get(id);
    peers.set(id, from ? { x: lerp(from.x, target.x, t), y: lerp(from.y, target.y, t) } : { x: target.x, y: target.y });
  }
  return { self, peers };
}

/** Where the voice client keeps the room's mixer and the latest positions. */
export interface SpatialSource {
  mixer(): SpatialMixer | null;
  snapshot(): PositionsSnapshot | null;
}

export interface SpatialUpdates {
  startSpatialUpdates(): void;
  stopSpatialUpdates(): void;
  updateSpatialPositions(): void;
  /** The smoothed positions, none until the first update after a start. */
  smoothedPositions(): SmoothedPositions | null;
}

/** The 3D position update: moves every panner toward the latest positions every `spatialUpdateMs`. */
export function createSpatialUpdates(source: SpatialSource): SpatialUpdates {
  let timer: ReturnType<typeof setInterval> | null = null;
  let smoothed: SmoothedPositions | null = null;

  const updateSpatialPositions = () => {
    const mixer = source.mixer();
    const snapshot = source.snapshot();
    if (!mixer || !snapshot) return;
    smoothed = smoothPositions(smoothed, snapshot);
    const self = smoothed.self;
    for (const [identity, peer] of smoothed.peers) {
      const { right, forward } = relativeToFacing(self.yaw, peer.x - self.x, peer.y - self.y);
      mixer.setPosition(identity, right, forward);
    }
  };

  return {
    startSpatialUpdates() {
      if (timer === null) timer = setInterval(updateSpatialPositions, spatialUpdateMs);
    },
    stopSpatialUpdates() {
      if (timer !== null) clearInterval(timer);
      timer = null;
      smoothed = null;
    },
    updateSpatialPositions,
    smoothedPositions: () => smoothed,
  };
}
