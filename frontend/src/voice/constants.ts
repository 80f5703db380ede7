// Timing and size constants of the voice client.

/** period of the token tick: idle, in a room, after giving up, and while another client holds the identity */
export const voiceTickMs = 5000;
/** period of the proximity pass while in a room */
export const positionsPollMs = 2000;
/** how long a proximity pass waits for its positions answer before it takes the fail-closed path */
export const positionsDeadlineMs = 3000;
/** how long turning the microphone off may take before its capture is stopped instead */
export const micOffDeadlineMs = 1000;
/**
 * how long one call of the join or of a microphone request (enabling the microphone, switching a
 * device, setting the processor, publishing the attributes) may take; one that has not answered by
 * then has failed, and a microphone it may have turned on goes off
 */
export const roomCallDeadlineMs = 5000;
/** how long a token tick waits for its `voice_token` answer before it counts as a failed request */
export const voiceTokenDeadlineMs = 10000;
/** how long a join attempt or a room may stay out of the connected state before the trouble banner */
export const connectionTroubleMs = 12000;
/** period of the 3D position update */
export const spatialUpdateMs = 100;
/** waits before retries 1 to 5; after the fifth retry fails the client gives up */
export const reconnectScheduleMs: readonly number[] = [5000, 10000, 30000, 60000, 300000];
/** the diagnostic log keeps the newest lines only */
export const debugLogLength = 400;
/** refresh of the retry countdown */
export const countdownStepMs = 1000;

/** the page's local-storage keys of the voice settings */
export const voiceStorageKeys = {
  outputVolume: 'voice:outputVolume',
  micGain: 'voice:micGain',
  spatialAudio: 'voice:spatialAudio',
  noiseSuppression: 'voice:noiseSuppression',
  inputDevice: 'voice:inputDevice',
  outputDevice: 'voice:outputDevice',
} as const;
