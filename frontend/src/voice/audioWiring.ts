// The page's own audio pieces, in the shapes the voice client drives.
import type { AudioParts } from './audioParts';
import { MicGainProcessor, SpatialMixer, createSpatialUpdates } from './audio';

export const audioParts: AudioParts = {
  createMixer: () => new SpatialMixer(),
  createSpatialUpdates: (mixer, snapshot) => {
    const updates = createSpatialUpdates({ mixer: () => mixer() as SpatialMixer | null, snapshot });
    return { start: updates.startSpatialUpdates, stop: updates.stopSpatialUpdates };
  },
  createMicProcessor: (gain, noiseSuppression) => new MicGainProcessor(gain, noiseSuppression),
};
