// Loaded into the audio worklet before the noise suppressor's own script: the suppressor's
// processor, once registered, posts "running" on its port after its first block processed with
// the RNNoise module loaded. Until then its node sends silence, and the page keeps the chain
// without it sending.
const suppressorName = '@sapphi-red/web-noise-suppressor/rnnoise';
const register = globalThis.registerProcessor;
globalThis.registerProcessor = (name, processorClass) => {
  if (name !== suppressorName) return register(name, processorClass);
  class Reporting extends processorClass {
    process(inputs, outputs, parameters) {
      const result = super.process(inputs, outputs, parameters);
      if (!this.reportedRunning && this.processor && inputs[0] && inputs[0].length > 0) {
        this.reportedRunning = true;
        this.port.postMessage('running');
      }
      return result;
    }
  }
  return register(name, Reporting);
};
