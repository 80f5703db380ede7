// A small stand-in for Web Audio and media capture: nodes remember what they are connected to, so a
// test can read the graph a piece of code built.
import { vi } from 'vitest';

export class FakeParam {
  constructor(public value: number) {}
}

export class FakeNode {
  readonly connections = new Set<FakeNode>();
  disconnects = 0;
  constructor(
    readonly context: FakeAudioContext,
    readonly kind: string,
  ) {
    context.created.push(this);
  }
  connect<T extends FakeNode>(node: T): T {
    this.connections.add(node);
    return node;
  }
  disconnect(node?: FakeNode): void {
    if (node) this.connections.delete(node);
    else this.connections.clear();
    this.disconnects++;
  }
}

export class FakeTrack {
  readyState = 'live';
  stop = vi.fn(() => {
    this.readyState = 'ended';
  });
  constructor(readonly label = 'track') {}
}

export class FakeMediaStream {
  readonly tracks: FakeTrack[];
  constructor(tracks: FakeTrack[] = []) {
    this.tracks = [...tracks];
  }
  getAudioTracks() {
    return this.tracks;
  }
  getTracks() {
    return this.tracks;
  }
}

export class FakeGain extends FakeNode {
  gain = new FakeParam(1);
  constructor(ctx: FakeAudioContext) {
    super(ctx, 'gain');
  }
}

export class FakeSource extends FakeNode {
  constructor(
    ctx: FakeAudioContext,
    readonly mediaStream: FakeMediaStream,
  ) {
    super(ctx, 'source');
  }
}

export class FakeDestination extends FakeNode {
  readonly stream = new FakeMediaStream([new FakeTrack('processed')]);
  constructor(ctx: FakeAudioContext) {
    super(ctx, 'destination');
  }
}

export class FakeAnalyser extends FakeNode {
  fftSize = 2048;
  /** What the analysed signal reads: digital silence until a test says otherwise. */
  static level = 0.1;
  constructor(ctx: FakeAudioContext) {
    super(ctx, 'analyser');
  }
  getFloatTimeDomainData(out: Float32Array) {
    out.fill(FakeAnalyser.level);
  }
}

export class FakePanner extends FakeNode {
  positionX = new FakeParam(0);
  positionY = new FakeParam(0);
  positionZ = new FakeParam(0);
  constructor(
    ctx: FakeAudioContext,
    readonly options: Record<string, unknown>,
  ) {
    super(ctx, 'panner');
  }
}

export class FakeRnnoiseNode extends FakeNode {
  /** false: a node reports that it runs only when a test calls `reportRunning` */
  static autoRun = true;
  destroyed = false;
  private listener: ((e: { data: unknown }) => void) | null = null;
  /** the node's message port, as the worklet's messages reach the page */
  readonly port = {
    addEventListener: (_type: 'message', l: (e: { data: unknown }) => void) => {
      this.listener = l;
      if (FakeRnnoiseNode.autoRun) queueMicrotask(() => this.reportRunning());
    },
    removeEventListener: () => {
      this.listener = null;
    },
    start: () => {},
  };
  constructor(
    ctx: FakeAudioContext,
    readonly options: { maxChannels: number; wasmBinary: ArrayBuffer },
  ) {
    super(ctx, 'rnnoise');
  }
  /** the worklet's message after its first processed block */
  reportRunning() {
    this.listener?.({ data: 'running' });
  }
  destroy() {
    this.destroyed = true;
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  readonly created: FakeNode[] = [];
  state: 'running' | 'suspended' | 'closed' = 'running';
  readonly destination: FakeNode;
  readonly audioWorklet = { addModule: vi.fn<(url: string) => Promise<void>>(async () => {}) };
  resume = vi.fn(async () => {
    this.state = 'running';
  });
  close = vi.fn(async () => {
    this.state = 'closed';
  });
  constructor(readonly options?: AudioContextOptions) {
    this.destination = new FakeNode(this, 'output');
    FakeAudioContext.instances.push(this);
  }
  createGain() {
    return new FakeGain(this);
  }
  createMediaStreamSource(stream: FakeMediaStream) {
    return new FakeSource(this, stream);
  }
  createMediaStreamDestination() {
    return new FakeDestination(this);
  }
  createAnalyser() {
    return new FakeAnalyser(this);
  }
  /** What the noise suppressor's node class makes in this context. */
  createRnnoise(options: { maxChannels: number; wasmBinary: ArrayBuffer }) {
    return new FakeRnnoiseNode(this, options);
  }
  nodes(kind: string) {
    return this.created.filter((n) => n.kind === kind);
  }
}

/** The kinds along the single path that starts at `node`, e.g. source → gain → destination. */
export function pathFrom(node: FakeNode): string[] {
  const kinds = [node.kind];
  let at = node;
  while (at.connections.size > 0) {
    const next = [...at.connections].filter((n) => n.kind !== 'analyser');
    if (next.length !== 1) throw new Error(`${at.kind} fans out to ${next.map((n) => n.kind).join(', ')}`);
    at = next[0];
    kinds.push(at.kind);
  }
  return kinds;
}

/** Installs the fakes as the page's globals. */
export function installFakeAudio() {
  FakeAudioContext.instances = [];
  FakeAnalyser.level = 0.1;
  FakeRnnoiseNode.autoRun = true;
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.stubGlobal('MediaStream', FakeMediaStream);
  vi.stubGlobal(
    'PannerNode',
    class extends FakePanner {
      constructor(ctx: FakeAudioContext, options: Record<string, unknown>) {
        super(ctx, options);
      }
    },
  );
}

/** The page's files as XMLHttpRequest reads them: each URL answers a status and a body. */
export function installFakeXhr(answer: (url: string) => { status: number; body: ArrayBuffer | null }) {
  const requests: string[] = [];
  class FakeXhr {
    status = 0;
    response: ArrayBuffer | null = null;
    responseType = '';
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    private url = '';
    open(_method: string, url: string) {
      this.url = url;
    }
    send() {
      requests.push(this.url);
      const { status, body } = answer(this.url);
      queueMicrotask(() => {
        if (status < 0) return this.onerror?.();
        this.status = status;
        this.response = body;
        this.onload?.();
      });
    }
  }
  vi.stubGlobal('XMLHttpRequest', FakeXhr);
  return requests;
}

/** The smallest valid WebAssembly module: the header alone. */
export const emptyWasmModule = () => new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]).buffer;
