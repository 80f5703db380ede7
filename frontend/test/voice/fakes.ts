// Fakes of the voice room, the audio pieces and the native calls, for the voice client's tests.
// Every room operation is recorded in one ordered journal, so tests can assert sequences.
import { vi } from 'vitest';
import type { Keybinds, VoiceToken } from '../../src/types';
import type { MicProcessorLike, MixerLike } from '../../src/voice/audioParts';
import type {
  ConnectionQuality,
  LocalMicTrack,
  RemoteParticipantInfo,
  RemoteTrack,
  RoomEventHandlers,
  VoiceRoom,
} from '../../src/voice/room';
import type { VoiceDeps } from '../../src/voice/VoiceClient';

/** A promise the test settles by hand. */
export function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A microphone capture (a MediaStreamTrack's `readyState` and `stop`) that records its stop in `journal`. */
export class FakeCapture {
  readyState: 'live' | 'ended' = 'live';
  constructor(
    readonly device: string,
    private readonly journal: string[],
  ) {}
  /** as a media track's: stopping an ended track does nothing (and is not recorded) */
  stop() {
    if (this.readyState === 'ended') return;
    this.journal.push(`stop ${this.device}`);
    this.readyState = 'ended';
  }
}

export class FakeElement {
  volume = 1;
  muted = false;
  paused = false;
  hidden = false;
  srcObject: unknown = 'stream';
  style: Record<string, string> = {};
  removed = false;
  /** set to make every volume write throw, as an element does for values outside [0, 1] */
  rejectVolume = false;
  pause() {
    this.paused = true;
  }
  remove() {
    this.removed = true;
  }
}

export class FakeTrack implements RemoteTrack {
  readonly mediaStreamTrack = { id: Math.random().toString(36) } as unknown as MediaStreamTrack;
  elements: FakeElement[] = [];
  volumes: number[] = [];
  throwOnVolume: (v: number) => boolean = () => false;
  constructor(
    readonly kind: string = 'audio',
    /** an element to hand out again, as a recycled one */
    public recycled: FakeElement | null = null,
  ) {}
  attach(): HTMLMediaElement {
    const el = this.recycled ?? new FakeElement();
    if (!this.elements.includes(el)) this.elements.push(el);
    return el as unknown as HTMLMediaElement;
  }
  detach(): HTMLMediaElement[] {
    const all = this.elements;
    this.elements = [];
    return all as unknown as HTMLMediaElement[];
  }
  setVolume(v: number): void {
    if (this.throwOnVolume(v) || v < 0 || v > 1) throw new RangeError(`volume ${v} outside [0, 1]`);
    this.volumes.push(v);
    for (const el of this.elements) el.volume = v;
  }
  get volume(): number | undefined {
    return this.volumes.at(-1);
  }
}

export interface FakeRemote {
  identity: string;
  name: string;
  attributes: Record<string, string>;
  connectionQuality: ConnectionQuality;
  micMuted: boolean;
}

type Deferred = ReturnType<typeof deferred<void>>;
/**
 * An outcome of a room call: it succeeds, fails, waits for a deferred, or (`takesEffect`) does
 * what it does at once and then answers only when the deferred settles.
 */
type Outcome = 'ok' | Error | Deferred | { takesEffect: Deferred };

/** Waits as the outcome says: `effect` runs before the wait for `takesEffect`, after it otherwise. */
async function play(outcome: Outcome, effect: () => void): Promise<void> {
  if (outcome instanceof Error) throw outcome;
  if (outcome === 'ok') return effect();
  if ('takesEffect' in outcome) {
    effect();
    return outcome.takesEffect.promise;
  }
  await outcome.promise;
  effect();
}

export class FakeRoom implements VoiceRoom {
  handlers: RoomEventHandlers | null = null;
  journal: string[];
  remotes: FakeRemote[] = [];
  /** false: connect waits for connectResult */
  autoConnect = true;
  connectResult = deferred<void>();
  disconnected = false;
  micTrackExists = false;
  micEnabled = false;
  processor: unknown = undefined;
  /** the next outcomes of setMicrophoneEnabled, in order; afterwards every call succeeds */
  micOutcomes: Outcome[] = [];
  processorOutcomes: Outcome[] = [];
  /** the next outcomes of switchActiveDevice; a deferred settles as the test says */
  switchOutcomes: Outcome[] = [];
  attributeOutcomes: Outcome[] = [];
  attributes: Record<string, string> = {};
  /** the input a capture opened now would use */
  defaultInput: string;
  /** the microphone capture, once one was opened */
  capture: { device: string; stopped: boolean } | null = null;
  /** the next outcomes of stopping the capture; afterwards every stop succeeds */
  stopOutcomes: ('ok' | 'fails')[] = [];
  /**
   * true: the microphone calls and input switches wait for the ones before them to answer, as the
   * room client's locks on its track make them do; stopping the capture never waits
   */
  serialised = false;
  private lock: Promise<void> = Promise.resolve();

  /** Runs a microphone call, after the ones before it when the room is serialised. */
  async inTurn(call: () => Promise<void>): Promise<void> {
    if (!this.serialised) return call();
    const before = this.lock;
    let release!: () => void;
    this.lock = new Promise((r) => (release = r));
    await before;
    try {
      await call();
    } finally {
      release();
    }
  }

  constructor(
    readonly devices: { inputDeviceId: string; outputDeviceId: string },
    journal: string[],
  ) {
    this.journal = journal;
    this.defaultInput = devices.inputDeviceId;
  }

  /** the other players can hear the microphone */
  get micLive(): boolean {
    return this.micEnabled && this.capture !== null && !this.capture.stopped && !this.disconnected;
  }

  setHandlers(h: RoomEventHandlers): void {
    this.journal.push('handlers');
    this.handlers = h;
  }
  connect(url: string, token: string): Promise<void> {
    this.journal.push(`connect ${url} ${token}`);
    const done = this.autoConnect ? Promise.resolve() : this.connectResult.promise;
    // the room reports the connected state as it comes up, as the room client does
    return done.then(() => this.handlers?.connectionStateChanged('connected'));
  }
  async disconnect(): Promise<void> {
    this.journal.push('disconnect');
    this.disconnected = true;
  }
  get localParticipant() {
    return this.local(this);
  }
  private local(room: FakeRoom) {
    return {
      identity: 'me',
      name: 'Me',
      connectionQuality: 'excellent' as ConnectionQuality,
      async setAttributes(attributes: Record<string, string>) {
        room.journal.push(`attributes ${JSON.stringify(attributes)}`);
        await play(room.attributeOutcomes.shift() ?? 'ok', () => Object.assign(room.attributes, attributes));
      },
      setMicrophoneEnabled(enabled: boolean, sending?: () => void) {
        return room.inTurn(() => this.micEnabledNow(enabled, sending));
      },
      async micEnabledNow(enabled: boolean, sending?: () => void) {
        room.journal.push(`mic ${enabled ? 'on' : 'off'}`);
        // a capture opened by this call uses the input chosen when the call began
        const device = room.defaultInput;
        await play(room.micOutcomes.shift() ?? 'ok', () => {
          if (enabled) room.micTrackExists = true;
          if (enabled && !room.capture) room.capture = { device, stopped: false };
          else if (enabled && room.capture) room.capture.stopped = false;
          if (enabled || room.micTrackExists) room.micEnabled = enabled;
          // told the moment the microphone sends, which may be long before the call answers
          if (enabled && room.micLive) sending?.();
        });
        room.journal.push(`mic ${enabled ? 'on' : 'off'} done`);
      },
      stopMicCapture(): boolean {
        room.journal.push('stop capture');
        if ((room.stopOutcomes.shift() ?? 'ok') === 'fails') return false;
        if (room.capture) room.capture.stopped = true;
        return true;
      },
      micTrack(): LocalMicTrack | null {
        if (!room.micTrackExists) return null;
        return {
          processor: room.processor,
          async setProcessor(p) {
            room.journal.push(`processor ${p.name}`);
            await play(room.processorOutcomes.shift() ?? 'ok', () => (room.processor = p));
          },
        };
      },
    };
  }
  remoteParticipants(): RemoteParticipantInfo[] {
    return this.remotes.map((r) => ({ ...r }));
  }
  switchActiveDevice(kind: 'audioinput' | 'audiooutput', deviceId: string, exact?: boolean): Promise<void> {
    return kind === 'audioinput' ? this.inTurn(() => this.switchNow(kind, deviceId, exact)) : this.switchNow(kind, deviceId, exact);
  }
  private async switchNow(kind: 'audioinput' | 'audiooutput', deviceId: string, exact?: boolean): Promise<void> {
    this.journal.push(`switch ${kind} "${deviceId}" exact=${exact ?? false}`);
    await play(this.switchOutcomes.shift() ?? 'ok', () => {
      if (kind !== 'audioinput') return;
      if (this.capture) this.capture.device = deviceId;
      else this.defaultInput = deviceId;
    });
  }

  // ---- driving the room from a test ----
  addRemote(identity: string, attributes: Record<string, string> = {}): FakeRemote {
    const r: FakeRemote = { identity, name: identity.toUpperCase(), attributes, connectionQuality: 'good', micMuted: false };
    this.remotes.push(r);
    this.handlers?.participantConnected();
    return r;
  }
  subscribe(identity: string, track = new FakeTrack()): FakeTrack {
    this.handlers!.trackSubscribed(track, identity);
    return track;
  }
  unsubscribe(identity: string, track: FakeTrack): void {
    this.handlers!.trackUnsubscribed(track, identity);
  }
}

export class FakeMixer implements MixerLike {
  /** identity → one gain per track it carries */
  chains = new Map<string, Map<MediaStreamTrack, number>>();
  closed = false;
  add(identity: string, track: MediaStreamTrack): void {
    let own = this.chains.get(identity);
    if (!own) this.chains.set(identity, (own = new Map()));
    if (!own.has(track)) own.set(track, 0);
  }
  remove(identity: string, track?: MediaStreamTrack): void {
    const own = this.chains.get(identity);
    if (!own) return;
    if (track) own.delete(track);
    if (!track || own.size === 0) this.chains.delete(identity);
  }
  has(identity: string): boolean {
    return this.chains.has(identity);
  }
  setVolume(identity: string, volume: number): void {
    const own = this.chains.get(identity);
    if (own) for (const track of own.keys()) own.set(track, volume);
  }
  /** the gain of the chain that carries the track, or undefined without one */
  gainOf(track: FakeTrack): number | undefined {
    for (const own of this.chains.values()) if (own.has(track.mediaStreamTrack)) return own.get(track.mediaStreamTrack);
    return undefined;
  }
  /** each identity's gain, when all its chains agree */
  get gains(): Map<string, number> {
    const out = new Map<string, number>();
    for (const [id, own] of this.chains) {
      const values = new Set(own.values());
      if (values.size === 1) out.set(id, [...values][0]);
    }
    return out;
  }
  async close(): Promise<void> {
    this.closed = true;
  }
}

export class FakeProcessor implements MicProcessorLike {
  readonly name = 'isle-tanr-mic-gain';
  gains: number[] = [];
  suppression: boolean[] = [];
  constructor(
    public gain: number,
    public noiseSuppression: boolean,
  ) {}
  setGain(g: number): void {
    this.gains.push(g);
  }
  setNoiseSuppression(on: boolean): void {
    this.suppression.push(on);
  }
}

export const connectedToken: VoiceToken = { connected: true, url: 'wss://voice.test', token: 'tok', canUseVoiceDebug: true };
export const noPushToTalk: Keybinds = { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };

/** Everything the voice client is given, as fakes the test can steer. */
export function fakeDeps() {
  const journal: string[] = [];
  const rooms: FakeRoom[] = [];
  const mixers: FakeMixer[] = [];
  const processors: FakeProcessor[] = [];
  const sounds: string[] = [];
  const spatial = { running: false, starts: 0 };
  const focus = new Set<() => void>();
  const keybindsChanged = new Set<() => void>();
  const host = { children: [] as unknown[], appendChild: (el: unknown) => host.children.push(el) };
  const t = {
    journal,
    rooms,
    mixers,
    processors,
    sounds,
    spatial,
    host,
    token: vi.fn<() => Promise<VoiceToken>>(async () => connectedToken),
    positions: vi.fn<() => Promise<unknown>>(async () => ({ connected: true, self: { x: 0, y: 0, yaw: 0 }, peers: [] })),
    keybinds: vi.fn<() => Promise<Keybinds>>(async () => noPushToTalk),
    /** the room the next join creates; by default its connect succeeds at once */
    nextRoom: null as FakeRoom | null,
    focus: () => [...focus].forEach((h) => h()),
    keybindsChanged: () => [...keybindsChanged].forEach((h) => h()),
    get room(): FakeRoom {
      return rooms.at(-1)!;
    },
    deps: null as unknown as VoiceDeps,
  };
  t.deps = {
    voiceToken: () => t.token(),
    voicePositions: () => t.positions(),
    getKeybinds: () => t.keybinds(),
    onKeybindsChanged: (h) => {
      keybindsChanged.add(h);
      return () => keybindsChanged.delete(h);
    },
    onWindowFocus: (h) => {
      focus.add(h);
      return () => focus.delete(h);
    },
    createRoom: (devices) => {
      const room = t.nextRoom ?? new FakeRoom(devices, journal);
      t.nextRoom = null;
      journal.push(`create in="${devices.inputDeviceId}" out="${devices.outputDeviceId}"`);
      rooms.push(room);
      return room;
    },
    createMixer: () => {
      const m = new FakeMixer();
      mixers.push(m);
      journal.push('mixer');
      return m;
    },
    createSpatialUpdates: () => ({
      start: () => {
        spatial.running = true;
        spatial.starts++;
      },
      stop: () => {
        spatial.running = false;
      },
    }),
    createMicProcessor: (gain, ns) => {
      const p = new FakeProcessor(gain, ns);
      processors.push(p);
      return p;
    },
    playSound: (file) => sounds.push(file),
    elementHost: () => host as unknown as HTMLElement,
  };
  return t;
}

/** Makes the next join's connect wait for the test (room.connectResult). */
export function holdNextConnect(t: ReturnType<typeof fakeDeps>): FakeRoom {
  const room = new FakeRoom({ inputDeviceId: '', outputDeviceId: '' }, t.journal);
  room.autoConnect = false;
  t.nextRoom = room;
  return room;
}
