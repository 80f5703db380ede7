// A page for the browser tests and the benchmark of the page's audio: the microphone processor on
// the (fake) microphone, with the raw capture and what would be sent measured side by side.
import { MicGainProcessor } from '../../src/voice/audio/MicGainProcessor';
import { rnnoiseWasmUrl, workletScriptUrl } from '../../src/voice/audio/rnnoise';
import { SpatialMixer, relativeToFacing } from '../../src/voice/audio/SpatialMixer';
import zeroRunsUrl from './zeroRuns.worklet.js?url';

declare global {
  interface Window {
    __cspViolations: string[];
    __audioTest: typeof audioTest;
  }
}

window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) =>
  window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
);

const rms = (samples: Float32Array) => Math.sqrt(samples.reduce((s, v) => s + v * v, 0) / samples.length);

let processor: MicGainProcessor | null = null;
let sentAtStart: MediaStreamTrack | undefined;
let rawAnalyser: AnalyserNode;
let sentAnalyser: AnalyserNode;
let rawSource: MediaStreamAudioSourceNode;

/** A run of exact zeros, in frames of the context's clock. */
interface ZeroRun {
  start: number;
  length: number;
}

/** Records every run of exact zeros of at least `minRun` samples in what `from` puts out. */
async function zeroRunMeter(from: AudioNode, minRun: number) {
  const ctx = from.context;
  await ctx.audioWorklet.addModule(zeroRunsUrl);
  const meter = new AudioWorkletNode(ctx, 'zero-runs', { processorOptions: { minRun } });
  const runs: ZeroRun[] = [];
  let flushed = () => {};
  meter.port.onmessage = (e) => {
    if (e.data === 'flushed') flushed();
    else runs.push(e.data as ZeroRun);
  };
  from.connect(meter);
  // the meter is pulled by the output, and puts out nothing
  meter.connect(ctx.destination);
  return {
    /** Stops measuring: the runs seen, an open one included. */
    async stop() {
      await new Promise<void>((resolve) => {
        flushed = resolve;
        meter.port.postMessage('flush');
      });
      meter.disconnect();
      from.disconnect(meter);
      return runs;
    },
  };
}

const audioTest = {
  /** The processor on the raw fake microphone, in an audio context like the voice room's. */
  async start(gain: number, noiseSuppression: boolean) {
    const capture = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    const ctx = new AudioContext({ latencyHint: 'interactive' });
    await ctx.resume();
    const track = capture.getAudioTracks()[0];
    processor = new MicGainProcessor(gain, noiseSuppression);
    await processor.init({ track, audioContext: ctx, kind: 'audio' });
    sentAtStart = processor.processedTrack;
    rawAnalyser = ctx.createAnalyser();
    sentAnalyser = ctx.createAnalyser();
    for (const a of [rawAnalyser, sentAnalyser]) a.fftSize = 1024;
    rawSource = ctx.createMediaStreamSource(new MediaStream([track]));
    rawSource.connect(rawAnalyser);
    ctx.createMediaStreamSource(new MediaStream([sentAtStart!])).connect(sentAnalyser);
    return { sampleRate: ctx.sampleRate, rnnoise: !!processor.rnnoiseNode };
  },

  /** RMS of the raw and of the sent signal, sampled together every `everyMs` for `ms`. */
  async measure(ms: number, everyMs = 20) {
    const raw = new Float32Array(rawAnalyser.fftSize);
    const sent = new Float32Array(sentAnalyser.fftSize);
    const rows: [number, number][] = [];
    const end = performance.now() + ms;
    while (performance.now() < end) {
      rawAnalyser.getFloatTimeDomainData(raw);
      sentAnalyser.getFloatTimeDomainData(sent);
      rows.push([rms(raw), rms(sent)]);
      await new Promise((r) => setTimeout(r, everyMs));
    }
    return rows;
  },

  setGain(gain: number) {
    processor!.setGain(gain);
  },

  /**
   * Flips noise suppression `times` times, `everyMs` apart, while measuring throughout: the levels,
   * and every run of exact zeros of `minZeroRun` samples or more at the start of the processor's
   * chain (the capture as it reads it) and at its end (what its destination, and so the sent
   * track, is fed), sample by sample.
   */
  async toggleWhileMeasuring(times: number, everyMs: number, minZeroRun: number) {
    // the chain's own source: on a busy machine one source over a capture can miss a buffer of it
    // that another source over the same capture gets
    const rawZeros = await zeroRunMeter(processor!.sourceNode!, minZeroRun);
    // on the same capture the chain's source and gain stage stay through every change
    const chainEnd = processor!.gainNode!;
    const sentZeros = await zeroRunMeter(chainEnd, minZeroRun);
    const ctx = chainEnd.context;
    const measuring = audioTest.measure(times * everyMs + 500, 10);
    const changes: Promise<void>[] = [];
    const switchedAt: number[] = [];
    for (let i = 0; i < times; i++) {
      await new Promise((r) => setTimeout(r, everyMs));
      switchedAt.push(Math.round(ctx.currentTime * ctx.sampleRate));
      changes.push(processor!.setNoiseSuppression(!processor!.noiseSuppression));
    }
    const rows = await measuring;
    // A new RNNoise stage stands only once it runs, which on a busy machine can be after the
    // measurement: the old chain sends until then, so the stage is looked for once the last change
    // is done.
    await Promise.allSettled(changes);
    const sameChain = processor!.gainNode === chainEnd;
    const zeros = { raw: await rawZeros.stop(), sent: await sentZeros.stop() };
    const track = processor!.processedTrack;
    return {
      rows,
      zeros,
      switchedAt,
      sampleRate: ctx.sampleRate,
      sameChain,
      sameTrack: track === sentAtStart,
      readyState: track?.readyState,
      rnnoise: !!processor!.rnnoiseNode,
    };
  },

  /**
   * With the capture muted (it then sends exact zeros): whether turning noise suppression on and
   * restarting on a new, muted capture each complete within `ms`, and whether the RNNoise stage
   * then stands.
   */
  async whileMuted(ms: number) {
    const p = processor!;
    const within = (change: Promise<void>) =>
      Promise.race([change.then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), ms))]);
    p.track!.enabled = false;
    const switched = await within(p.setNoiseSuppression(true));
    const capture = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
    });
    const track = capture.getAudioTracks()[0];
    track.enabled = false;
    const restarted = await within(p.restart({ track, kind: 'audio' }));
    return { switched, restarted, rnnoise: !!p.rnnoiseNode, sameTrack: p.processedTrack === sentAtStart };
  },

  /**
   * Two remote voices (one tone) through the mixer, placed from world positions around a listener
   * facing `yaw`: the level of each chain's output on the left and right channel, and of a third
   * chain left at its starting volume.
   */
  async spatial(yaw: number, peers: Record<string, { dx: number; dy: number }>) {
    const tone = new AudioContext();
    // a high tone: the level between the ears differs most there
    const oscillator = new OscillatorNode(tone, { frequency: 2000 });
    const voice = tone.createMediaStreamDestination();
    oscillator.connect(voice);
    oscillator.start();
    const track = voice.stream.getAudioTracks()[0];
    const mixer = new SpatialMixer();
    const meters: Record<string, AnalyserNode[]> = {};
    for (const [id, { dx, dy }] of Object.entries({ ...peers, unset: { dx: 0, dy: 100 } })) {
      mixer.add(id, track);
      if (id !== 'unset') mixer.setVolume(id, 1);
      const { right, forward } = relativeToFacing(yaw, dx, dy);
      mixer.setPosition(id, right, forward);
      const ctx = mixer.ctx!;
      const split = ctx.createChannelSplitter(2);
      mixer.nodes.get(id)!.get(track)!.gain.connect(split);
      meters[id] = [0, 1].map((channel) => {
        const a = ctx.createAnalyser();
        split.connect(a, channel);
        return a;
      });
    }
    // the engine loads its HRTF set in the background; until then a panner pans nothing
    await new Promise((r) => setTimeout(r, 3000));
    const levels: Record<string, { left: number; right: number }> = {};
    const buffer = new Float32Array(2048);
    const read = (a: AnalyserNode) => (a.getFloatTimeDomainData(buffer), rms(buffer));
    for (const [id, [l, r]] of Object.entries(meters)) levels[id] = { left: read(l), right: read(r) };
    await mixer.close();
    await tone.close();
    return levels;
  },

  /** The page build's noise-suppressor files, for the benchmark. */
  files: { workletUrl: workletScriptUrl, wasmUrl: rnnoiseWasmUrl },
};

window.__audioTest = audioTest;
