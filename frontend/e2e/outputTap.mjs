// What a page's audio contexts play, measured where it leaves them: for the browser tests and the
// program's own voice test. `tapTheOutput` runs in the page, before the contexts it should hear
// connect anything to their output: from then on each node connected to a context's output is also
// connected to one analyser of that context, which so hears the sum of all that context plays.
// `outputLevel` then reads it.

export function tapTheOutput() {
  if (window.__outputTaps) return;
  const taps = (window.__outputTaps = []);
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (destination, ...rest) {
    const result = connect.call(this, destination, ...rest);
    if (destination instanceof AudioDestinationNode) {
      let tap = taps.find((t) => t.context === destination.context);
      if (!tap) {
        tap = { context: destination.context, analyser: destination.context.createAnalyser() };
        tap.analyser.fftSize = 2048;
        taps.push(tap);
      }
      connect.call(this, tap.analyser);
    }
    return result;
  };
}

/**
 * Runs in the page: the loudest RMS (over 2048 samples) and peak of everything the tapped contexts
 * play over `ms`, and the contexts' states.
 */
export async function outputLevel(ms) {
  const taps = window.__outputTaps ?? [];
  const buffer = new Float32Array(2048);
  let rms = 0;
  let peak = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    let energy = 0;
    for (const { analyser } of taps) {
      analyser.getFloatTimeDomainData(buffer);
      for (const v of buffer) {
        energy += (v * v) / buffer.length;
        peak = Math.max(peak, Math.abs(v));
      }
    }
    rms = Math.max(rms, Math.sqrt(energy));
    await new Promise((r) => setTimeout(r, 50));
  }
  return { rms, peak, contexts: taps.map((t) => t.context.state) };
}
