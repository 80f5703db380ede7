// The microphone processor that the voice-room client runs on the microphone track: the raw
// capture, then RNNoise (when noise suppression is on and RNNoise could be loaded), then the
// player's mic volume. What the other players hear is `processedTrack`.
import { createRnnoiseNode, runningMessage, type RnnoiseNode } from './rnnoise';

export const micProcessorName = 'isle-tanr-mic-gain';

/**
 * Resolves once the RNNoise node reports from its worklet that its output carries its input (or
 * that its input has been silent for longer than its start-up, as a muted capture is), or when
 * `abandon` is called. A new node sends silence until then, however long its module takes to start
 * on a loaded machine and its frames take to fill; the node is kept processing meanwhile by an
 * analyser, which pulls it.
 */
function reportsRunning(ctx: BaseAudioContext, node: RnnoiseNode): { running: Promise<void>; abandon: () => void } {
  const analyser = ctx.createAnalyser();
  node.connect(analyser);
  let abandon!: () => void;
  const running = new Promise<void>((resolve) => {
    const onMessage = (e: MessageEvent) => {
      if (e.data === runningMessage) done();
    };
    const done = () => {
      node.port.removeEventListener('message', onMessage);
      disconnectFrom(node, analyser);
      resolve();
    };
    abandon = done;
    node.port.addEventListener('message', onMessage);
    node.port.start();
  });
  return { running, abandon };
}

/** What the voice-room client hands to `init` and `restart`. */
export interface MicProcessorOptions {
  track: MediaStreamTrack;
  audioContext?: AudioContext;
  kind?: string;
  element?: HTMLMediaElement;
  localTrack?: unknown;
}

export class MicGainProcessor {
  readonly name = micProcessorName;
  gain: number;
  noiseSuppression: boolean;
  audioContext?: AudioContext;
  track?: MediaStreamTrack;
  sourceNode?: MediaStreamAudioSourceNode;
  rnnoiseNode?: RnnoiseNode;
  gainNode?: GainNode;
  destNode?: MediaStreamAudioDestinationNode;
  processedTrack?: MediaStreamTrack;
  // Every build and tear-down takes the next number; a build that finds a newer one when its
  // RNNoise stage is ready has been overtaken and drops what it made.
  private generation = 0;
  // The newest build: `init`, `restart` and `setNoiseSuppression` resolve once the newest build
  // is done, so that the client always reads the `processedTrack` of the graph that stands.
  private latest: Promise<void> = Promise.resolve();
  // The capture and context the newest build is for. `audioContext` and `track` describe the graph
  // that stands and change only when a build wins; a change of noise suppression made while a
  // restart is under way must build on the restart's capture, not on the one being replaced.
  private target?: { ctx: AudioContext; track: MediaStreamTrack };
  // Ends the wait of a build for its RNNoise stage to run, once a newer build overtakes it.
  private abandonWait: () => void = () => {};

  constructor(gain: number, noiseSuppression: boolean) {
    this.gain = gain;
    this.noiseSuppression = noiseSuppression;
  }

  /** Builds the graph on the capture, in the voice-room client's audio context. */
  async init(opts: MicProcessorOptions): Promise<void> {
    const ctx = opts.audioContext ?? this.target?.ctx;
    if (!ctx) throw new Error('the microphone processor needs an audio context');
    await this.rebuild(ctx, opts.track);
  }

  /** Rebuilds the graph on a new capture, in the context held since `init`. */
  async restart(opts: MicProcessorOptions): Promise<void> {
    const ctx = opts.audioContext ?? this.target?.ctx;
    if (!ctx) throw new Error('the microphone processor was restarted before it was initialised');
    await this.rebuild(ctx, opts.track);
  }

  async destroy(): Promise<void> {
    this.generation++;
    this.abandonWait();
    this.latest = Promise.resolve();
    this.target = undefined;
    this.tearDown();
    this.destNode?.disconnect();
    this.destNode = undefined;
  }

  /** The new mic volume, applied to the live graph at once. */
  setGain(gain: number): void {
    this.gain = gain;
    if (this.gainNode) this.gainNode.gain.value = gain;
  }

  /** Adds or removes the RNNoise stage; what is sent goes on through the change. */
  async setNoiseSuppression(on: boolean): Promise<void> {
    if (on === this.noiseSuppression) return;
    this.noiseSuppression = on;
    const target = this.target;
    if (target) await this.rebuild(target.ctx, target.track);
  }

  private async rebuild(ctx: AudioContext, track: MediaStreamTrack): Promise<void> {
    this.target = { ctx, track };
    this.latest = this.build(ctx, track);
    for (;;) {
      const newest = this.latest;
      await newest;
      if (newest === this.latest) return;
    }
  }

  /**
   * Makes the graph match the capture, the context and the noise-suppression setting. On the same
   * capture in the same context only the RNNoise stage changes: the source node stays, because a
   * new source node sends silence until the capture's first buffers reach it, which a player
   * would hear as a gap each time they switch noise suppression.
   */
  private build(ctx: AudioContext, track: MediaStreamTrack): Promise<void> {
    const generation = ++this.generation;
    this.abandonWait();
    if (this.sourceNode && this.gainNode && this.audioContext === ctx && this.track === track) {
      return this.switchNoiseStage(generation, this.sourceNode, this.gainNode);
    }
    return this.buildChain(generation, ctx, track);
  }

  /** Takes the RNNoise stage out or puts a new one in, between the standing source and gain. */
  private async switchNoiseStage(generation: number, source: MediaStreamAudioSourceNode, gain: GainNode): Promise<void> {
    if (!this.noiseSuppression) {
      if (!this.rnnoiseNode) return;
      source.connect(gain);
      disconnectFrom(source, this.rnnoiseNode);
      discard(this.rnnoiseNode);
      this.rnnoiseNode = undefined;
      return;
    }
    if (this.rnnoiseNode) return;
    const rnnoiseNode = await this.loadNoiseStage(source.context as AudioContext);
    if (!rnnoiseNode) return;
    // A new RNNoise node sends silence until its module is running: the direct path goes on
    // feeding the gain until the new stage reports that it runs.
    if (generation === this.generation) {
      source.connect(rnnoiseNode);
      await this.untilRunning(source.context, rnnoiseNode);
    }
    if (generation !== this.generation) {
      disconnectFrom(source, rnnoiseNode);
      discard(rnnoiseNode);
      return;
    }
    rnnoiseNode.connect(gain);
    disconnectFrom(source, gain);
    this.rnnoiseNode = rnnoiseNode;
  }

  /**
   * Builds a whole new chain on a new capture (or in a new context) beside the old one, and only
   * once it is complete swaps it in: the old chain goes on feeding the destination meanwhile. The
   * destination (and so `processedTrack`) stays for as long as the context does, so that a rebuild
   * never changes the track being sent.
   */
  private async buildChain(generation: number, ctx: AudioContext, track: MediaStreamTrack): Promise<void> {
    const sourceNode = ctx.createMediaStreamSource(new MediaStream([track]));
    const gainNode = ctx.createGain();
    const rnnoiseNode = this.noiseSuppression ? await this.loadNoiseStage(ctx) : undefined;
    if (rnnoiseNode && this.gainNode && generation === this.generation) {
      sourceNode.connect(rnnoiseNode);
      await this.untilRunning(ctx, rnnoiseNode);
    }
    if (generation !== this.generation) {
      sourceNode.disconnect();
      if (rnnoiseNode) discard(rnnoiseNode);
      return;
    }
    this.tearDown();
    this.audioContext = ctx;
    this.track = track;
    if (!this.destNode || this.destNode.context !== ctx) {
      this.destNode?.disconnect();
      this.destNode = ctx.createMediaStreamDestination();
    }
    gainNode.gain.value = this.gain;
    if (rnnoiseNode) {
      sourceNode.connect(rnnoiseNode);
      rnnoiseNode.connect(gainNode);
    } else {
      sourceNode.connect(gainNode);
    }
    gainNode.connect(this.destNode);
    this.sourceNode = sourceNode;
    this.rnnoiseNode = rnnoiseNode;
    this.gainNode = gainNode;
    this.processedTrack = this.destNode.stream.getAudioTracks()[0];
  }

  private untilRunning(ctx: BaseAudioContext, node: RnnoiseNode): Promise<void> {
    const wait = reportsRunning(ctx, node);
    this.abandonWait = wait.abandon;
    return wait.running;
  }

  /** A new RNNoise node, or none (with a console line) when RNNoise cannot be loaded. */
  private async loadNoiseStage(ctx: AudioContext): Promise<RnnoiseNode | undefined> {
    try {
      return await createRnnoiseNode(ctx);
    } catch (error) {
      console.error('[voice] RNNoise failed to load, continuing without noise suppression:', error);
      return undefined;
    }
  }

  /** Takes the chain apart; the destination and the processed track stay. */
  private tearDown(): void {
    this.sourceNode?.disconnect();
    if (this.rnnoiseNode) discard(this.rnnoiseNode);
    this.gainNode?.disconnect();
    this.sourceNode = undefined;
    this.rnnoiseNode = undefined;
    this.gainNode = undefined;
  }
}

/** Disconnects one connection that may already be gone (Web Audio throws for a missing one). */
function disconnectFrom(from: AudioNode, to: AudioNode): void {
  try {
    from.disconnect(to);
  } catch {
    // not connected: nothing to undo
  }
}

/** Takes an RNNoise node out of the graph for good. */
function discard(node: RnnoiseNode): void {
  node.disconnect();
  node.destroy();
}
