import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FakeAnalyser,
  FakeAudioContext,
  FakeDestination,
  FakeGain,
  FakeRnnoiseNode,
  FakeTrack,
  emptyWasmModule,
  installFakeAudio,
  installFakeXhr,
  pathFrom,
} from './fakeAudio';
import { runningReportUrl, workletScriptUrl } from '../src/voice/audio/rnnoise';

// The fake context makes the node, so that the mock needs nothing from outside its factory.
vi.mock('@sapphi-red/web-noise-suppressor', () => ({
  RnnoiseWorkletNode: function (ctx: { createRnnoise(options: unknown): unknown }, options: unknown) {
    return ctx.createRnnoise(options);
  },
}));

type Module = typeof import('../src/voice/audio/MicGainProcessor');
let MicGainProcessor: Module['MicGainProcessor'];
let wasm: { status: number; body: ArrayBuffer | null };
let requests: string[];
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(async () => {
  // the module's bytes are loaded once per page: every test is a new page
  vi.resetModules();
  installFakeAudio();
  wasm = { status: 200, body: emptyWasmModule() };
  requests = installFakeXhr((url) => (url.endsWith('.wasm') ? wasm : { status: 404, body: null }));
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  ({ MicGainProcessor } = await import('../src/voice/audio/MicGainProcessor'));
});

const asTrack = (t: FakeTrack) => t as unknown as MediaStreamTrack;
const asContext = (c: FakeAudioContext) => c as unknown as AudioContext;

async function started(gain: number, noiseSuppression: boolean) {
  const ctx = new FakeAudioContext();
  const capture = new FakeTrack('capture');
  const processor = new MicGainProcessor(gain, noiseSuppression);
  await processor.init({ track: asTrack(capture), audioContext: asContext(ctx), kind: 'audio' });
  return { ctx, capture, processor };
}

const path = (p: InstanceType<Module['MicGainProcessor']>) => pathFrom(p.sourceNode as never);

/** A processor whose `init` (noise suppression on) waits at the worklet addition until released. */
async function initHeldAtTheWorklet() {
  const ctx = new FakeAudioContext();
  let release!: () => void;
  ctx.audioWorklet.addModule.mockImplementationOnce(() => new Promise<void>((r) => (release = r)));
  const processor = new MicGainProcessor(1, true);
  const init = processor.init({ track: asTrack(new FakeTrack()), audioContext: asContext(ctx) });
  await vi.waitFor(() => expect(release).toBeTypeOf('function'));
  return { ctx, processor, init, release };
}
// the script that makes the suppressor report that it runs goes in first, then the suppressor
const bothScripts = [runningReportUrl, workletScriptUrl];
const scriptsAdded = (ctx: FakeAudioContext) => ctx.audioWorklet.addModule.mock.calls.map((c) => c[0]);
const rnnoiseLine = '[voice] RNNoise failed to load, continuing without noise suppression:';

describe('MicGainProcessor graph', () => {
  it.each([
    [true, ['source', 'rnnoise', 'gain', 'destination']],
    [false, ['source', 'gain', 'destination']],
  ])('noise suppression %s builds %j, sending the destination’s track', async (on, kinds) => {
    const { ctx, capture, processor } = await started(1.5, on);
    expect(processor.name).toBe('isle-tanr-mic-gain');
    expect(path(processor)).toEqual(kinds);
    expect((processor.sourceNode as never as { mediaStream: { tracks: unknown[] } }).mediaStream.tracks).toEqual([capture]);
    expect((processor.gainNode as never as FakeGain).gain.value).toBe(1.5);
    const dest = ctx.nodes('destination')[0] as FakeDestination;
    expect(processor.processedTrack).toBe(dest.stream.tracks[0]);
    if (on) {
      const node = ctx.nodes('rnnoise')[0] as FakeRnnoiseNode;
      expect(node.options.maxChannels).toBe(2);
      expect(node.options.wasmBinary.byteLength).toBe(8);
      expect(scriptsAdded(ctx)).toEqual(bothScripts);
    } else {
      expect(requests).toEqual([]); // nothing is loaded for a graph without RNNoise
    }
  });

  it('applies the mic volume to the live gain node, without a rebuild, whatever its value', async () => {
    const { ctx, processor } = await started(1, true);
    const gain = processor.gainNode;
    for (const g of [0, 2, 5]) {
      processor.setGain(g);
      expect(processor.gainNode).toBe(gain);
      expect((gain as never as FakeGain).gain.value).toBe(g);
    }
    expect(ctx.nodes('gain')).toHaveLength(1);
  });

  it('noise suppression off and on again keeps sending the same track; only the RNNoise stage goes and comes back', async () => {
    const { ctx, processor } = await started(0.8, true);
    const sent = processor.processedTrack;
    // a new source node sends silence until the capture reaches it: the standing one is kept
    const source = processor.sourceNode;
    const gain = processor.gainNode;
    const first = ctx.nodes('rnnoise')[0] as FakeRnnoiseNode;
    await processor.setNoiseSuppression(false);
    expect(path(processor)).toEqual(['source', 'gain', 'destination']);
    expect(first.destroyed).toBe(true);
    expect(first.connections.size).toBe(0);
    await processor.setNoiseSuppression(true);
    expect(path(processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
    expect(processor.sourceNode).toBe(source);
    expect(processor.gainNode).toBe(gain);
    expect(ctx.nodes('source')).toHaveLength(1);
    expect(processor.processedTrack).toBe(sent);
    expect(ctx.nodes('destination')).toHaveLength(1);
    expect((processor.gainNode as never as FakeGain).gain.value).toBe(0.8);
    expect(scriptsAdded(ctx)).toEqual(bothScripts); // once per context
    expect(requests.filter((u) => u.endsWith('.wasm'))).toHaveLength(1); // once per page
    await processor.setNoiseSuppression(true); // unchanged: nothing happens
    expect(ctx.nodes('rnnoise')).toHaveLength(2);
  });

  it('keeps the direct path sending until the new RNNoise stage reports that it runs, however long that takes', async () => {
    const { ctx, processor } = await started(1, false);
    const source = processor.sourceNode as never as { connections: Set<{ kind: string }> };
    vi.useFakeTimers();
    FakeRnnoiseNode.autoRun = false;
    // whatever its output sounds like, only the node's own report counts
    FakeAnalyser.level = 0.01;
    let done = false;
    const rebuilt = processor.setNoiseSuppression(true).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(60000);
    expect([...source.connections].map((n) => n.kind).sort()).toEqual(['gain', 'rnnoise']);
    expect(processor.rnnoiseNode).toBeUndefined();
    expect(done).toBe(false);
    (ctx.nodes('rnnoise')[0] as FakeRnnoiseNode).reportRunning();
    await rebuilt;
    expect(path(processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
    expect(processor.sourceNode).toBe(source);
    // whatever kept the new stage processing while it started is gone again
    expect(ctx.nodes('analyser').every((a) => ![...ctx.nodes('rnnoise')[0].connections].includes(a))).toBe(true);
  });

  it('a switch overtaken while its RNNoise stage starts leaves one stage and nothing dangling', async () => {
    const { ctx, processor } = await started(1, false);
    const source = processor.sourceNode as never as { connections: Set<unknown> };
    vi.useFakeTimers();
    FakeRnnoiseNode.autoRun = false;
    const on = processor.setNoiseSuppression(true);
    await vi.advanceTimersByTimeAsync(20);
    const off = processor.setNoiseSuppression(false);
    const again = processor.setNoiseSuppression(true);
    await vi.advanceTimersByTimeAsync(20);
    for (const node of ctx.nodes('rnnoise') as FakeRnnoiseNode[]) node.reportRunning();
    await vi.advanceTimersByTimeAsync(20);
    await Promise.all([on, off, again]);
    expect(path(processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
    const nodes = ctx.nodes('rnnoise') as FakeRnnoiseNode[];
    expect(nodes).toHaveLength(2);
    const [dropped, kept] = nodes;
    expect(processor.rnnoiseNode).toBe(kept);
    expect(dropped.destroyed && !kept.destroyed).toBe(true);
    expect(dropped.connections.size).toBe(0);
    expect([...source.connections]).toEqual([kept]);
  });

  it('changing noise suppression before the first build only keeps the value', async () => {
    const processor = new MicGainProcessor(1, false);
    await processor.setNoiseSuppression(true);
    expect(processor.noiseSuppression).toBe(true);
    expect(processor.sourceNode).toBeUndefined();
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  it('restart rebuilds on the new capture in the context it already holds', async () => {
    const { ctx, processor } = await started(1, true);
    const sent = processor.processedTrack;
    const oldSource = processor.sourceNode;
    const next = new FakeTrack('new device');
    await processor.restart({ track: asTrack(next), kind: 'audio' });
    expect(processor.track).toBe(next);
    expect(processor.audioContext).toBe(ctx);
    expect((processor.sourceNode as never as { mediaStream: { tracks: unknown[] } }).mediaStream.tracks).toEqual([next]);
    expect((oldSource as never as { connections: Set<unknown> }).connections.size).toBe(0);
    expect(processor.processedTrack).toBe(sent);
    expect(path(processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
  });

  it('restart into another audio context moves the whole graph there', async () => {
    const { processor } = await started(1, false);
    const other = new FakeAudioContext();
    await processor.restart({ track: asTrack(new FakeTrack()), audioContext: asContext(other) });
    expect(processor.destNode?.context).toBe(other);
    expect(processor.processedTrack).toBe((other.nodes('destination')[0] as FakeDestination).stream.tracks[0]);
  });

  it('destroy takes the graph down and leaves the processed track to the client', async () => {
    const { processor } = await started(1, true);
    const node = processor.rnnoiseNode as never as FakeRnnoiseNode;
    const dest = processor.destNode as never as FakeDestination;
    const source = processor.sourceNode as never as { connections: Set<unknown> };
    const sent = processor.processedTrack as never as FakeTrack;
    await processor.destroy();
    expect(node.destroyed).toBe(true);
    expect(source.connections.size).toBe(0);
    expect(dest.disconnects).toBeGreaterThan(0);
    expect(sent.stop).not.toHaveBeenCalled();
  });

  it('destroy during a build drops what the build made', async () => {
    const { ctx, processor, init, release } = await initHeldAtTheWorklet();
    await processor.destroy();
    release();
    await init;
    expect((ctx.nodes('rnnoise')[0] as FakeRnnoiseNode).destroyed).toBe(true);
    expect(ctx.nodes('source')[0].connections.size).toBe(0);
    expect(processor.sourceNode).toBeUndefined();
  });

  it('init resolves with the graph of a noise-suppression change made while it was building', async () => {
    const { processor, init, release } = await initHeldAtTheWorklet();
    const change = processor.setNoiseSuppression(false);
    release();
    await init;
    expect(processor.processedTrack).toBeDefined();
    expect(path(processor)).toEqual(['source', 'gain', 'destination']);
    await change;
  });
});

describe('RNNoise that cannot be loaded', () => {
  it.each([
    ['the module is missing', () => (wasm = { status: 404, body: null })],
    ['the module is not WebAssembly', () => (wasm = { status: 200, body: new TextEncoder().encode('<html>').buffer })],
    ['the request fails', () => (wasm = { status: -1, body: null })],
  ])('%s: gain only, one console line per build, the module is not asked for again', async (_name, arrange) => {
    arrange();
    const { processor } = await started(2, true);
    expect(path(processor)).toEqual(['source', 'gain', 'destination']);
    expect((processor.gainNode as never as FakeGain).gain.value).toBe(2);
    expect(processor.noiseSuppression).toBe(true);
    expect(processor.processedTrack).toBeDefined();
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError.mock.calls[0][0]).toBe(rnnoiseLine);
    const other = await started(1, true); // a later build, even in another context
    expect(path(other.processor)).toEqual(['source', 'gain', 'destination']);
    expect(consoleError).toHaveBeenCalledTimes(2);
    expect(requests.filter((u) => u.endsWith('.wasm'))).toHaveLength(1);
  });

  it('a failed worklet addition is tried again at the next build in that context', async () => {
    const ctx = new FakeAudioContext();
    ctx.audioWorklet.addModule.mockRejectedValueOnce(new Error('refused by policy'));
    const processor = new MicGainProcessor(1, true);
    await processor.init({ track: asTrack(new FakeTrack()), audioContext: asContext(ctx) });
    expect(path(processor)).toEqual(['source', 'gain', 'destination']);
    expect(consoleError).toHaveBeenCalledWith(rnnoiseLine, expect.any(Error));
    await processor.setNoiseSuppression(false);
    await processor.setNoiseSuppression(true);
    expect(scriptsAdded(ctx)).toEqual([runningReportUrl, ...bothScripts]);
    expect(path(processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
  });

  it('concurrent builds in two contexts share one download', async () => {
    const [a, b] = await Promise.all([started(1, true), started(1, true)]);
    expect(requests.filter((u) => u.endsWith('.wasm'))).toHaveLength(1);
    expect(scriptsAdded(a.ctx)).toEqual(bothScripts);
    expect(scriptsAdded(b.ctx)).toEqual(bothScripts);
    expect(consoleError.mock.calls).toEqual([]);
    expect(path(b.processor)).toEqual(['source', 'rnnoise', 'gain', 'destination']);
  });
});

describe('a capture restart and noise-suppression changes that overlap', () => {
  type Step = 'restart' | 'restart again' | 'ns off' | 'ns on';
  // Each case starts from a running graph, runs the steps one after another without waiting for
  // them (every RNNoise stage waits for its first sound meanwhile), then lets them all finish.
  it.each([
    { name: 'the box unticked during a restart: the restart’s capture, without RNNoise', ns: true, steps: ['restart', 'ns off'], capture: 'new', rnnoise: false },
    { name: 'unticked and ticked again during a restart', ns: true, steps: ['restart', 'ns off', 'ns on'], capture: 'new', rnnoise: true },
    { name: 'the box ticked during a restart', ns: false, steps: ['restart', 'ns on'], capture: 'new', rnnoise: true },
    { name: 'a restart while RNNoise is being added', ns: false, steps: ['ns on', 'restart'], capture: 'new', rnnoise: true },
    { name: 'a restart while RNNoise is being removed', ns: true, steps: ['ns off', 'restart'], capture: 'new', rnnoise: false },
    { name: 'two restarts and a change between them', ns: true, steps: ['restart', 'ns off', 'restart again'], capture: 'newer', rnnoise: false },
  ] as { name: string; ns: boolean; steps: Step[]; capture: string; rnnoise: boolean }[])('$name', async ({ ns, steps, capture, rnnoise }) => {
    const { ctx, capture: first, processor } = await started(1, ns);
    const sent = processor.processedTrack;
    vi.useFakeTimers();
    FakeAnalyser.level = 0; // new RNNoise stages stay silent until the steps are all under way
    const captures: Record<string, FakeTrack> = { new: new FakeTrack('new'), newer: new FakeTrack('newer') };
    const running = steps.map((step) => {
      if (step === 'restart') return processor.restart({ track: asTrack(captures.new), kind: 'audio' });
      if (step === 'restart again') return processor.restart({ track: asTrack(captures.newer), kind: 'audio' });
      return processor.setNoiseSuppression(step === 'ns on');
    });
    await vi.advanceTimersByTimeAsync(20);
    FakeAnalyser.level = 0.01;
    await vi.advanceTimersByTimeAsync(20);
    await Promise.all(running);
    vi.useRealTimers();

    // what is sent reads the last capture, through the stage the box asks for, on the same track
    expect(processor.track).toBe(captures[capture]);
    expect((processor.sourceNode as never as { mediaStream: { tracks: unknown[] } }).mediaStream.tracks).toEqual([captures[capture]]);
    expect(path(processor)).toEqual(rnnoise ? ['source', 'rnnoise', 'gain', 'destination'] : ['source', 'gain', 'destination']);
    expect(processor.processedTrack).toBe(sent);
    // nothing is left reading the old capture, and every RNNoise node but the one in use is freed
    const live = ctx.nodes('source').filter((s) => s.connections.size > 0);
    expect(live).toEqual([processor.sourceNode]);
    expect(live.some((s) => (s as never as { mediaStream: { tracks: unknown[] } }).mediaStream.tracks.includes(first))).toBe(false);
    const spare = (ctx.nodes('rnnoise') as FakeRnnoiseNode[]).filter((n) => n !== (processor.rnnoiseNode as never));
    expect(spare.every((n) => n.destroyed && n.connections.size === 0)).toBe(true);
  });

  it('after destroy a noise-suppression change builds nothing', async () => {
    const { ctx, processor } = await started(1, true);
    await processor.destroy();
    await processor.setNoiseSuppression(false);
    expect(ctx.nodes('source').every((s) => s.connections.size === 0)).toBe(true);
    expect(processor.sourceNode).toBeUndefined();
  });
});
