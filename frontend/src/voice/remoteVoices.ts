// The remote voices of one room: every subscribed audio track with its hidden playback element,
// the spatial mixer and its 3D position update, and the one way a voice's volume is set.
import type { MixerLike, SpatialUpdatesLike } from './audioParts';
import type { PositionsSnapshot } from './proximity';
import type { RemoteTrack } from './room';
import type { VoiceDeps } from './voiceState';

export interface RemoteVoicesHost {
  spatialOn(): boolean;
  snapshot(): PositionsSnapshot | null;
  log(text: () => string): void;
}

export class RemoteVoices {
  /** identity → every audio track subscribed for it: a participant may publish more than one */
  private readonly tracks = new Map<string, Set<RemoteTrack>>();
  /** each subscribed audio track's hidden playback element */
  private readonly elements = new Map<RemoteTrack, HTMLMediaElement>();
  private mixer: MixerLike | null = null;
  private spatial: SpatialUpdatesLike | null = null;

  constructor(
    private readonly deps: VoiceDeps,
    private readonly host: RemoteVoicesHost,
  ) {}

  /** A room begins: its own mixer, and the 3D update when 3D audio is on. */
  openRoom(): void {
    this.mixer = this.deps.createMixer();
    if (this.host.spatialOn()) this.startSpatial();
  }

  identities(): string[] {
    return [...this.tracks.keys()];
  }

  /** The playback elements of every track held for the identity. */
  elementsOf(identity: string): HTMLMediaElement[] {
    const out: HTMLMediaElement[] = [];
    for (const track of this.tracks.get(identity) ?? []) {
      const el = this.elements.get(track);
      if (el) out.push(el);
    }
    return out;
  }

  firstElementOf(identity: string): HTMLMediaElement | undefined {
    return this.elementsOf(identity)[0];
  }

  /** A newly subscribed remote voice: kept, attached to a hidden element, silent until a pass. */
  hold(track: RemoteTrack, identity: string): void {
    const spatialOn = this.host.spatialOn();
    const log = this.host.log;
    let own = this.tracks.get(identity);
    if (!own) this.tracks.set(identity, (own = new Set()));
    own.add(track);
    log(() => `TrackSubscribed identity=${identity} kind=${track.kind} spatialOn=${spatialOn}`);
    const mixer = this.mixer;
    if (spatialOn && mixer) {
      mixer.add(identity, track.mediaStreamTrack);
      log(() => `mixer.add identity=${identity} nowHas=${mixer.has(identity)}`);
    }
    const before = this.firstElementOf(identity);
    const el = track.attach();
    // a recycled element may carry an earlier volume: every voice starts silent
    el.volume = 0;
    if (spatialOn) el.muted = true;
    el.hidden = true;
    el.style.display = 'none';
    this.deps.elementHost()?.appendChild(el);
    this.elements.set(track, el);
    log(() => `attach identity=${identity} reusedElement=${before === el} el.muted=${el.muted} el.volume=${el.volume} el.paused=${el.paused}`);
  }

  /** Lets one track go: a newer track of the same participant stays under the passes. */
  release(track: RemoteTrack, identity: string): void {
    for (const el of track.detach()) el.remove();
    this.elements.get(track)?.remove();
    this.elements.delete(track);
    const own = this.tracks.get(identity);
    own?.delete(track);
    if (own?.size === 0) this.tracks.delete(identity);
    this.mixer?.remove(identity, track.mediaStreamTrack);
  }

  /**
   * Sets one remote player's volume, on every track held for them, on the active path: the mixer
   * with 3D audio, else each track's playback element. The volume is clamped to [0, 1] on both
   * paths (anything else, a stored negative volume included, is no volume a voice may play at). A
   * voice that cannot take its volume is silenced, and the caller goes on with the others.
   */
  setVolume(identity: string, volume: number): void {
    const v = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0;
    const spatialOn = this.host.spatialOn();
    const mixer = this.mixer;
    if (spatialOn && mixer?.has(identity)) {
      // only the mixer is heard: the room client may have unmuted the elements meanwhile
      for (const el of this.elementsOf(identity)) {
        el.muted = true;
        el.volume = 0;
      }
      try {
        mixer.setVolume(identity, v);
      } catch (e) {
        console.error('[voice] could not set a voice volume, silencing it:', e);
        try {
          mixer.setVolume(identity, 0);
        } catch {
          mixer.remove(identity);
        }
      }
      this.host.log(() => `setRemoteVolume identity=${identity} vol=${v} via=mixer`);
      return;
    }
    const tracks = this.tracks.get(identity);
    for (const track of tracks ?? []) {
      try {
        track.setVolume(v);
      } catch (e) {
        console.error('[voice] could not set a voice volume, silencing it:', e);
        this.silenceElement(track);
      }
    }
    this.host.log(
      () =>
        `setRemoteVolume identity=${identity} vol=${v} via=track trackFound=${tracks !== undefined} spatialOn=${spatialOn} mixerHas=${mixer?.has(identity) ?? false}`,
    );
  }

  /** Silences every track held for a player who is not among the listed identities (any more). */
  silenceUnlisted(listed: ReadonlySet<string>): void {
    for (const identity of this.tracks.keys()) if (!listed.has(identity)) this.setVolume(identity, 0);
  }

  private silenceElement(track: RemoteTrack): void {
    try {
      track.setVolume(0);
    } catch {
      const el = this.elements.get(track);
      if (el) el.muted = true;
    }
  }

  /** Moves every voice to the mixer (on) or back to its element (off), all silent until a pass. */
  setSpatial(on: boolean): void {
    const mixer = (this.mixer ??= this.deps.createMixer());
    for (const [identity, tracks] of this.tracks) {
      if (!on) mixer.remove(identity);
      for (const track of tracks) {
        const el = this.elements.get(track);
        if (el) el.volume = 0;
        if (el) el.muted = on;
        if (on) mixer.add(identity, track.mediaStreamTrack);
      }
    }
    if (on) this.startSpatial();
    else this.spatial?.stop();
  }

  private startSpatial(): void {
    this.spatial ??= this.deps.createSpatialUpdates(
      () => this.mixer,
      () => this.host.snapshot(),
    );
    this.spatial.start();
  }

  /** The room is over: every element paused and removed, the mixer closed. */
  closeRoom(): void {
    this.spatial?.stop();
    for (const el of this.elements.values()) {
      try {
        el.pause();
        el.srcObject = null;
      } catch {
        /* an element that cannot pause is removed all the same */
      }
      el.remove();
    }
    this.elements.clear();
    this.tracks.clear();
    const mixer = this.mixer;
    this.mixer = null;
    if (mixer) void mixer.close().catch(() => {});
  }
}
