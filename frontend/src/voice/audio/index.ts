// The page's audio: the spatial mixer, the microphone processor, the mic test and the audio
// settings form.
export * from './SpatialMixer';
export * from './MicGainProcessor';
export * from './MicTest';
export * from './AudioSettings';
export * from './audioSettings';
export { loadRnnoiseWasm, ensureWorkletModule, rnnoiseWasmUrl, workletScriptUrl } from './rnnoise';
