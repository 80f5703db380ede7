// Loaded into the audio worklet before the noise suppressor's own script: the suppressor's
// processor, once registered, posts "running" on its port once its output carries its input.
// A new suppressor puts out exact zeros at first (while its module loads, then for as long as its
// frame buffer and RNNoise's own frame take to fill: about 1,120 samples), and RNNoise's first
// frame after that is all but silent; the page keeps the chain without it sending until then.
const suppressorName = '@sapphi-red/web-noise-suppressor/rnnoise';
const blockSamples = 128;
// RNNoise works on frames of 480 samples: once the output has been non-zero for a whole frame
// past its first non-zero block, what comes out is the denoised input.
const settledBlocks = Math.ceil(480 / blockSamples) + 1;
// Longer than the suppressor's start-up: after a silent input of this many blocks its output is
// silent because the input was, and stays in step with the input from then on.
const silentBlocks = 2 * settledBlocks;

const hasSignal = (channel) => {
  for (let i = 0; i < channel.length; i++) if (channel[i] !== 0) return true;
  return false;
};

const register = globalThis.registerProcessor;
globalThis.registerProcessor = (name, processorClass) => {
  if (name !== suppressorName) return register(name, processorClass);
  class Reporting extends processorClass {
    process(inputs, outputs, parameters) {
      const result = super.process(inputs, outputs, parameters);
      if (!this.reportedRunning && this.processor && inputs[0] && inputs[0].length > 0) {
        this.blocksWithSignal = hasSignal(outputs[0][0]) ? (this.blocksWithSignal ?? 0) + 1 : 0;
        // a muted or digitally silent capture: nothing would be lost by the swap, and waiting
        // for sound would hold a capture restart back until the player speaks
        this.silentInputBlocks = hasSignal(inputs[0][0]) ? 0 : (this.silentInputBlocks ?? 0) + 1;
        if (this.blocksWithSignal >= settledBlocks || this.silentInputBlocks >= silentBlocks) {
          this.reportedRunning = true;
          this.port.postMessage('running');
        }
      }
      return result;
    }
  }
  return register(name, Reporting);
};
