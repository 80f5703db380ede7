// A sample-exact meter for the audio tests: it posts every run of exact zeros on its input that
// lasts `minRun` samples or more, as { start, length } in frames of the context's clock. A block
// without any channel (nothing feeds the input) counts as zeros, as a listener would hear it.
// Sending it "flush" reports a run still open.
class ZeroRuns extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.minRun = options.processorOptions.minRun;
    this.run = 0;
    this.runStart = 0;
    this.port.onmessage = (e) => {
      if (e.data === 'flush') this.close();
      this.port.postMessage('flushed');
    };
  }

  close() {
    if (this.run >= this.minRun) this.port.postMessage({ start: this.runStart, length: this.run });
    this.run = 0;
  }

  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    const frames = channel ? channel.length : 128;
    for (let i = 0; i < frames; i++) {
      if (!channel || channel[i] === 0) {
        if (this.run === 0) this.runStart = currentFrame + i;
        this.run++;
      } else if (this.run > 0) {
        this.close();
      }
    }
    return true;
  }
}

registerProcessor('zero-runs', ZeroRuns);
