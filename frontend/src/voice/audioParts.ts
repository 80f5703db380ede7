// The audio pieces the voice client drives: the spatial mixer of a room, its 3D position
// update, and the microphone processor. The voice client knows them only by these shapes.
import type { PositionsSnapshot } from './proximity';
import type { TrackProcessorLike } from './room';

/** One chain per remote track, grouped by the participant's identity. */
export interface MixerLike {
  add(identity: string, track: MediaStreamTrack): void;
  /** one track's chain, or every chain of the identity */
  remove(identity: string, track?: MediaStreamTrack): void;
  has(identity: string): boolean;
  /** sets every chain of the identity */
  setVolume(identity: string, volume: number): void;
  close(): Promise<void>;
}

/** The 3D position update of one room: started and stopped by the voice client. */
export interface SpatialUpdatesLike {
  start(): void;
  stop(): void;
}

export interface MicProcessorLike extends TrackProcessorLike {
  setGain(gain: number): void;
  setNoiseSuppression(on: boolean): Promise<void> | void;
}

export interface AudioParts {
  createMixer(): MixerLike;
  /** the update reads the room's mixer and the latest positions snapshot when it runs */
  createSpatialUpdates(mixer: () => MixerLike | null, snapshot: () => PositionsSnapshot | null): SpatialUpdatesLike;
  createMicProcessor(gain: number, noiseSuppression: boolean): MicProcessorLike;
}
