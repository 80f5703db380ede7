// A page for the browser tests and the benchmark of the page's audio: the microphone processor on
// the (fake) microphone, with the raw capture and what would be sent measured side by side.
import { MicGainProcessor } from '../../src/voice/audio/MicGainProcessor';
import { rnnoiseWasmUrl, workletScriptUrl } from '../../src/voice/audio/rnnoise';
import { SpatialMixer, relativeToFacing } from '../../src/voice/audio/SpatialMixer';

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
    ctx.createMediaStreamSource(new MediaStream([track])).connect(rawAnalyser);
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

  /** Flips noise suppression `times` times, `everyMs` apart, while measuring throughout. */
  async toggleWhileMeasuring(times: number, everyMs: number) {
    const measuring = audioTest.measure(times * everyMs + 500, 10);
    const changes: Promise<void>[] = [];
    for (let i = 0; i < times; i++) {
      await new Promise((r) => setTimeout(r, everyMs));
      changes.push(processor!.setNoiseSuppression(!processor!.noiseSuppression));
    }
    const rows = await measuring;
    // A new RNNoise stage stands only once it runs, which on a busy machine can be after the
    // measurement: the old chain sends until then, so the stage is looked for once the last change
    // is done.
    await Promise.allSettled(changes);
    const track = processor!.processedTrack;
    return { rows, sameTrack: track === sentAtStart, readyState: track?.readyState, rnnoise: !!processor!.rnnoiseNode };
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
