// The proximity voice client: asks the service for a room ticket every few seconds, joins and
// leaves the room, retries on a schedule, decides who is heard by position, and carries the
// player's own controls. Framework-free: the hook in useVoice.ts publishes its state.
import type { DebugParticipant, Keybinds, VoiceToken } from '../types';
import type { AudioParts, MicProcessorLike, MixerLike, SpatialUpdatesLike } from './audioParts';
import { connectionTroubleMs, countdownStepMs, positionsDeadlineMs, positionsPollMs, voiceStorageKeys as keys, voiceTickMs } from './constants';
import { DebugLog } from './debugLog';
import {
  decideAudible,
  exemptIdentities,
  readPositions,
  snapshotOf,
  type PositionsSnapshot,
  type RemoteForProximity,
} from './proximity';
import { planNextTick, secondsUntil } from './retrySchedule';
import type { DisconnectReason, RemoteTrack, RoomConnectionState, RoomFactory, SpeakerInfo, VoiceRoom } from './room';
import { readStoredFlag, readStoredNumber, readStoredString, writeStorage, writeStoredFlag } from '../shared/storage';

export interface VoiceReconnecting {
  attempt: number;
  total: number;
  secondsLeft: number;
}

export interface VoiceState {
  connected: boolean;
  voiceAvailable: boolean;
  voiceEnabled: boolean;
  connectedCount: number;
  muted: boolean;
  deafened: boolean;
  inputDeviceId: string;
  outputDeviceId: string;
  connectionTrouble: boolean;
  reconnecting: VoiceReconnecting | null;
  otherClientActive: boolean;
  isSendingAudio: boolean;
  isReceivingAudio: boolean;
  outputVolume: number;
  micGain: number;
  spatialAudioEnabled: boolean;
  noiseSuppression: boolean;
  canUseVoiceDebug: boolean;
  listenToAll: boolean;
  broadcastAll: boolean;
  debugParticipants: DebugParticipant[];
  /** the player's last voice action that failed, as one short line for the voice panel, or null */
  actionFailure: string | null;
}

export type Unlisten = () => void;

/** The feedback sounds, page files under "/sounds/". */
export const voiceSounds = {
  mute: 'mute_sound.mp3',
  unmute: 'unmute_sound.mp3',
  deafen: 'deafen_sound.mp3',
  undeafen: 'undeafen_sound.mp3',
} as const;

export interface VoiceDeps extends AudioParts {
  voiceToken(): Promise<VoiceToken>;
  voicePositions(): Promise<unknown>;
  getKeybinds(): Promise<Keybinds>;
  onKeybindsChanged(handler: () => void): Unlisten;
  /** the page window's focus; gives the release */
  onWindowFocus(handler: () => void): Unlisten;
  createRoom: RoomFactory;
  playSound(file: string): void;
  /** where playback elements are kept (hidden) */
  elementHost(): HTMLElement | null;
}

/** The lines the voice panel shows for a failed action, and which control each belongs to. */
const failures = {
  micOn: { control: 'mic', line: "Couldn't turn on the microphone." },
  micOff: { control: 'mic', line: "Couldn't turn the microphone off." },
  micOffLeft: { control: 'mic', line: "Couldn't turn the microphone off — left voice chat." },
  input: { control: 'input', line: "Couldn't switch the microphone." },
  output: { control: 'output', line: "Couldn't switch the speaker." },
} as const;
type Failure = keyof typeof failures;
type Control = (typeof failures)[Failure]['control'];

/** what a positions call that missed its deadline gives */
const noAnswer = Symbol('no answer');

const attr = (on: boolean) => (on ? '1' : '0');
const fmt1 = (n: number) => n.toFixed(1);

export class VoiceClient {
  private state: VoiceState;
  private listeners = new Set<() => void>();
  private stopped = false;
  private started = false;

  private room: VoiceRoom | null = null;
  private joining = false;
  private audibleSet = new Set<string>();
  private positionsSnapshot: PositionsSnapshot | null = null;
  private canBroadcastAllById = new Map<string, boolean>();
  private positionsSeq = 0;
  private retryAttempt = 0;
  private reconnectDueMs = 0;
  /** identity → every audio track subscribed for it: a participant may publish more than one */
  private remoteAudioTracks = new Map<string, Set<RemoteTrack>>();
  /** each subscribed audio track's hidden playback element */
  private remoteAudioElements = new Map<RemoteTrack, HTMLMediaElement>();
  private speakingIdentities = new Set<string>();
  private micProcessor: MicProcessorLike | null = null;
  private mutedBeforeDeafen = false;
  private pushToTalkBound = false;
  /** false until a keybinds read succeeded: a join then starts muted */
  private keybindsKnown = false;
  private keybindsRead: Promise<void> = Promise.resolve();
  private readonly debugLog = new DebugLog();
  private mixer: MixerLike | null = null;
  private failedControl: Control | null = null;
  private spatial: SpatialUpdatesLike | null = null;

  private tickTimer: ReturnType<typeof setTimeout> | null = null;
  private proximityTimer: ReturnType<typeof setInterval> | null = null;
  private troubleTimer: ReturnType<typeof setTimeout> | null = null;
  private countdownTimer: ReturnType<typeof setInterval> | null = null;
  private releases: Unlisten[] = [];

  /** microphone requests run one after another, so the last one decides */
  private micChain: Promise<void> = Promise.resolve();
  /** proximity passes: one in flight, at most one waiting */
  private passRunning: Promise<void> | null = null;
  private passQueued: Promise<void> | null = null;

  constructor(private readonly deps: VoiceDeps) {
    this.state = {
      connected: false,
      voiceAvailable: false,
      voiceEnabled: false,
      connectedCount: 0,
      muted: false,
      deafened: false,
      inputDeviceId: readStoredString(keys.inputDevice, ''),
      outputDeviceId: readStoredString(keys.outputDevice, ''),
      connectionTrouble: false,
      reconnecting: null,
      otherClientActive: false,
      isSendingAudio: false,
      isReceivingAudio: false,
      outputVolume: readStoredNumber(keys.outputVolume, 1),
      micGain: readStoredNumber(keys.micGain, 1),
      spatialAudioEnabled: readStoredFlag(keys.spatialAudio, false),
      noiseSuppression: readStoredFlag(keys.noiseSuppression, true),
      canUseVoiceDebug: false,
      listenToAll: false,
      broadcastAll: false,
      debugParticipants: [],
      actionFailure: null,
    };
  }

  // ---- state publication ----

  getState = (): VoiceState => this.state;

  subscribe = (listener: () => void): Unlisten => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<VoiceState>): void {
    let changed = false;
    for (const k of Object.keys(patch) as (keyof VoiceState)[]) {
      if (!Object.is(this.state[k], patch[k])) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** Shows a failed action in the voice panel. */
  private fail(failure: Failure): void {
    this.failedControl = failures[failure].control;
    this.set({ actionFailure: failures[failure].line });
  }

  /** A control that worked takes away the line of its own earlier failure. */
  private recovered(control: Control): void {
    if (this.failedControl !== control) return;
    this.failedControl = null;
    this.set({ actionFailure: null });
  }

  dismissActionFailure = (): void => {
    this.failedControl = null;
    this.set({ actionFailure: null });
  };

  private setMuted(muted: boolean): void {
    if (this.state.muted === muted) return;
    this.set({ muted });
    this.refreshDebugParticipants();
  }

  // ---- life of the page ----

  /** Starts the client: a first tick at once, the focus listener and the keybinds reads. */
  start(): void {
    if (this.started || this.stopped) return;
    this.started = true;
    this.releases.push(
      this.deps.onWindowFocus(() => {
        if (this.state.otherClientActive) void this.voiceTick();
      }),
    );
    this.keybindsRead = this.readKeybinds();
    this.releases.push(this.deps.onKeybindsChanged(() => void this.readKeybinds()));
    void this.voiceTick();
  }

  /** Ends the client with its page: timers and listeners go, the room is left. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.tickTimer !== null) clearTimeout(this.tickTimer);
    this.tickTimer = null;
    this.stopCountdown();
    for (const off of this.releases.splice(0)) off();
    void this.leaveRoom();
  }

  // ---- token tick ----

  private scheduleTick(waitMs: number): void {
    if (this.tickTimer !== null) clearTimeout(this.tickTimer);
    this.tickTimer = setTimeout(() => {
      this.tickTimer = null;
      void this.voiceTick();
    }, waitMs);
  }

  async voiceTick(): Promise<void> {
    if (this.stopped) return;
    let answer: VoiceToken;
    try {
      answer = await this.deps.voiceToken();
    } catch (e) {
      console.error('[voice] voice_token request failed:', e);
      answer = { connected: false };
    }
    if (this.stopped) return;
    const connected = answer?.connected === true;
    const canUseVoiceDebug = connected && answer.canUseVoiceDebug === true;
    const debugChanged = canUseVoiceDebug !== this.state.canUseVoiceDebug;
    this.set({ voiceAvailable: connected, canUseVoiceDebug, ...(connected ? {} : { otherClientActive: false }) });
    if (debugChanged) this.refreshDebugParticipants();

    const s = this.state;
    if (connected && s.voiceEnabled && !this.room && !s.otherClientActive && !this.joining) {
      this.joining = true;
      try {
        await this.joinRoom(answer.url, answer.token);
      } catch (e) {
        console.error('[voice] failed to join the voice room:', e);
      } finally {
        this.joining = false;
      }
    } else if (!connected && this.room) {
      await this.leaveRoom();
    }
    if (this.stopped) return;

    const plan = planNextTick({
      hasRoom: this.room !== null,
      voiceEnabled: this.state.voiceEnabled,
      otherClientActive: this.state.otherClientActive,
      retryAttempt: this.retryAttempt,
    });
    this.retryAttempt = plan.retryAttempt;
    if (plan.kind === 'retry') {
      this.startCountdown(plan.attempt, plan.total, Date.now() + plan.waitMs);
    } else {
      if (plan.kind === 'giveUp') console.warn('[voice] gave up reconnecting after exhausting the retry schedule');
      this.stopCountdown();
      if (plan.kind === 'giveUp') this.set({ voiceEnabled: false });
    }
    this.scheduleTick(plan.waitMs);
  }

  private startCountdown(attempt: number, total: number, dueMs: number): void {
    this.reconnectDueMs = dueMs;
    const refresh = () => this.set({ reconnecting: { attempt, total, secondsLeft: secondsUntil(this.reconnectDueMs, Date.now()) } });
    refresh();
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.countdownTimer = setInterval(refresh, countdownStepMs);
  }

  private stopCountdown(): void {
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.countdownTimer = null;
    this.set({ reconnecting: null });
  }

  // ---- joining and leaving ----

  private armTrouble(): void {
    if (this.troubleTimer !== null) return;
    this.troubleTimer = setTimeout(() => {
      this.troubleTimer = null;
      this.set({ connectionTrouble: true });
    }, connectionTroubleMs);
  }

  private disarmTrouble(): void {
    if (this.troubleTimer !== null) clearTimeout(this.troubleTimer);
    this.troubleTimer = null;
  }

  private roomGone(room: VoiceRoom): boolean {
    return this.stopped || this.room !== room;
  }

  async joinRoom(url: unknown, token: unknown): Promise<void> {
    if (typeof url !== 'string' || url === '' || typeof token !== 'string' || token === '') {
      throw new Error('the voice ticket has no room address or token');
    }
    this.armTrouble();
    const devices = { inputDeviceId: this.state.inputDeviceId, outputDeviceId: this.state.outputDeviceId };
    const room = this.deps.createRoom(devices);
    this.room = room;
    this.updateConnectedCount();
    this.mixer = this.deps.createMixer();
    if (this.state.spatialAudioEnabled) this.startSpatial();
    room.setHandlers(this.roomHandlers(room));

    try {
      await room.connect(url, token);
    } catch (e) {
      await this.dropJoiningRoom(room);
      throw e;
    }
    if (this.roomGone(room)) {
      // the page went away, or the player disconnected while the connect was under way
      await this.dropJoiningRoom(room);
      return;
    }
    this.set({ otherClientActive: false, connected: true });
    this.updateConnectedCount();
    await this.switchDevicesChosenWhileJoining(room, devices);
    if (this.roomGone(room)) return;

    try {
      await room.localParticipant.setAttributes({
        voiceDeafened: attr(this.state.deafened),
        voiceBroadcastAll: attr(this.state.broadcastAll),
      });
    } catch (e) {
      console.error('[voice] failed to publish the voice attributes:', e);
    }
    this.refreshDebugParticipants();

    await this.keybindsRead;
    if (this.roomGone(room)) return;
    await this.withMic(async () => {
      if (this.roomGone(room)) return;
      // with push-to-talk bound (or the bindings unknown) a room starts muted
      if ((this.pushToTalkBound || !this.keybindsKnown) && !this.state.muted) this.setMuted(true);
      if (this.state.deafened) {
        this.mutedBeforeDeafen = this.state.muted;
        this.setMuted(true);
      }
      if (this.state.muted) {
        await room.localParticipant.setMicrophoneEnabled(false).catch((e) => console.error("[voice] couldn't mute the microphone:", e));
        return;
      }
      try {
        await room.localParticipant.setMicrophoneEnabled(true);
      } catch (e) {
        console.error("[voice] couldn't enable microphone (permission denied/blocked?):", e);
        this.setMuted(true);
        this.fail('micOn');
        return;
      }
      if (!(await this.applyProcessorRule(room, "[voice] couldn't enable microphone (permission denied/blocked?):"))) return;
      this.recovered('mic');
    });
    if (this.roomGone(room)) return;

    void this.applyProximityVolumes();
    this.proximityTimer = setInterval(() => void this.applyProximityVolumes(), positionsPollMs);
  }

  /**
   * Puts a new processor on the microphone track when it carries none of ours. A failure turns
   * the microphone off before anything shows it muted; when even that fails the room is left,
   * so a live microphone is never shown as muted. Gives whether the microphone may stay on.
   */
  private async applyProcessorRule(room: VoiceRoom, failureLine: string): Promise<boolean> {
    const track = room.localParticipant.micTrack();
    if (!track || (this.micProcessor !== null && track.processor === this.micProcessor)) return true;
    const processor = this.deps.createMicProcessor(this.state.micGain, this.state.noiseSuppression);
    this.micProcessor = processor;
    try {
      await track.setProcessor(processor);
      return true;
    } catch (e) {
      console.error(failureLine, e);
      if (this.micProcessor === processor) this.micProcessor = null;
    }
    try {
      await room.localParticipant.setMicrophoneEnabled(false);
      this.setMuted(true);
      this.fail('micOn');
    } catch (e) {
      console.error("[voice] couldn't turn the microphone off after its processor failed, leaving the room:", e);
      this.setMuted(true);
      this.fail('micOffLeft');
      if (this.room === room) await this.leaveRoom();
    }
    return false;
  }

  /**
   * The room was made with the devices chosen when the join began; a choice made while it
   * connected is switched to now, before the microphone comes on.
   */
  private async switchDevicesChosenWhileJoining(room: VoiceRoom, made: { inputDeviceId: string; outputDeviceId: string }): Promise<void> {
    const input = this.state.inputDeviceId;
    if (input !== made.inputDeviceId) {
      try {
        await room.switchActiveDevice('audioinput', input, input !== '');
      } catch (e) {
        console.error('[voice] failed to switch input device:', e);
        this.fail('input');
      }
    }
    const output = this.state.outputDeviceId;
    if (output !== made.outputDeviceId && !this.roomGone(room)) {
      try {
        await room.switchActiveDevice('audiooutput', output);
      } catch (e) {
        console.error('[voice] failed to switch output device:', e);
        this.fail('output');
      }
    }
  }

  /** Lets go of a room whose join did not complete; the count of players in it goes with it. */
  private async dropJoiningRoom(room: VoiceRoom): Promise<void> {
    if (this.room === room) {
      this.room = null;
      this.cleanupRoom();
      this.updateConnectedCount();
    }
    await room.disconnect().catch(() => {});
  }

  private updateConnectedCount(): void {
    this.set({ connectedCount: this.room ? this.room.remoteParticipants().length + 1 : 0 });
  }

  private roomHandlers(room: VoiceRoom) {
    const live = () => this.room === room && !this.stopped;
    return {
      participantConnected: () => {
        if (!live()) return;
        this.updateConnectedCount();
        this.refreshDebugParticipants();
      },
      participantDisconnected: () => {
        if (!live()) return;
        this.updateConnectedCount();
        this.refreshDebugParticipants();
      },
      trackMuted: () => live() && this.refreshDebugParticipants(),
      trackUnmuted: () => live() && this.refreshDebugParticipants(),
      attributesChanged: () => {
        if (!live()) return;
        this.refreshDebugParticipants();
        void this.applyProximityVolumes();
      },
      connectionStateChanged: (state: RoomConnectionState) => {
        if (!live()) return;
        if (state === 'connected') {
          this.disarmTrouble();
          this.set({ connectionTrouble: false });
        } else {
          this.armTrouble();
        }
      },
      trackSubscribed: (track: RemoteTrack, identity: string) => {
        if (!live()) return;
        if (track.kind === 'audio') this.holdRemoteAudio(track, identity);
        void this.applyProximityVolumes();
        this.updateConnectedCount();
      },
      trackUnsubscribed: (track: RemoteTrack, identity: string) => {
        if (!live() || track.kind !== 'audio') return;
        // only this track goes: a newer track of the same participant stays under the passes
        for (const el of track.detach()) el.remove();
        this.remoteAudioElements.get(track)?.remove();
        this.remoteAudioElements.delete(track);
        const own = this.remoteAudioTracks.get(identity);
        own?.delete(track);
        if (own?.size === 0) this.remoteAudioTracks.delete(identity);
        this.mixer?.remove(identity, track.mediaStreamTrack);
      },
      activeSpeakersChanged: (speakers: SpeakerInfo[]) => {
        if (!live()) return;
        this.speakingIdentities = new Set(speakers.map((s) => s.identity));
        this.set({
          isSendingAudio: speakers.some((s) => s.isLocal),
          isReceivingAudio: !this.state.deafened && speakers.some((s) => !s.isLocal && this.audibleSet.has(s.identity)),
        });
        this.refreshDebugParticipants();
      },
      disconnected: (reason: DisconnectReason) => {
        if (this.room !== room) return;
        this.room = null;
        this.cleanupRoom();
        if (reason === 'duplicateIdentity') this.set({ otherClientActive: true });
        this.set({ connected: false, connectedCount: 0, isSendingAudio: false, isReceivingAudio: false });
      },
    };
  }

  /** A newly subscribed remote voice: kept, attached to a hidden element, silent until a pass. */
  private holdRemoteAudio(track: RemoteTrack, identity: string): void {
    const spatialOn = this.state.spatialAudioEnabled;
    const log = (t: () => string) => this.appendDebugLog(t);
    let own = this.remoteAudioTracks.get(identity);
    if (!own) this.remoteAudioTracks.set(identity, (own = new Set()));
    own.add(track);
    log(() => `TrackSubscribed identity=${identity} kind=${track.kind} spatialOn=${spatialOn}`);
    if (spatialOn && this.mixer) {
      this.mixer.add(identity, track.mediaStreamTrack);
      const mixer = this.mixer;
      log(() => `mixer.add identity=${identity} nowHas=${mixer.has(identity)}`);
    }
    const before = this.firstElementOf(identity);
    const el = track.attach();
    // a recycled element may carry an earlier volume: every voice starts silent
    el.volume = 0;
    if (spatialOn) el.muted = true;
    el.hidden = true;
    el.style.display = 'none';
    this.deps.elementHost()?.appendChild(el);
    this.remoteAudioElements.set(track, el);
    log(() => `attach identity=${identity} reusedElement=${before === el} el.muted=${el.muted} el.volume=${el.volume} el.paused=${el.paused}`);
  }

  cleanupRoom(): void {
    if (this.proximityTimer !== null) clearInterval(this.proximityTimer);
    this.proximityTimer = null;
    this.disarmTrouble();
    this.audibleSet.clear();
    this.speakingIdentities.clear();
    this.set({ debugParticipants: [] });
    this.micProcessor = null;
    this.stopSpatial();
    this.positionsSnapshot = null;
    for (const el of this.remoteAudioElements.values()) {
      try {
        el.pause();
        el.srcObject = null;
      } catch {
        /* an element that cannot pause is removed all the same */
      }
      el.remove();
    }
    this.remoteAudioElements.clear();
    this.remoteAudioTracks.clear();
    const mixer = this.mixer;
    this.mixer = null;
    if (mixer) void mixer.close().catch(() => {});
  }

  async leaveRoom(): Promise<void> {
    const room = this.room;
    this.cleanupRoom();
    this.room = null;
    if (room) {
      try {
        await room.disconnect();
      } catch (e) {
        console.error('[voice] failed to leave the voice room:', e);
      }
    }
    this.set({ connected: false, connectedCount: 0, connectionTrouble: false, isSendingAudio: false, isReceivingAudio: false });
  }

  // ---- 3D audio ----

  private startSpatial(): void {
    if (!this.spatial) {
      this.spatial = this.deps.createSpatialUpdates(
        () => this.mixer,
        () => this.positionsSnapshot,
      );
    }
    this.spatial.start();
  }

  private stopSpatial(): void {
    this.spatial?.stop();
  }

  // ---- proximity ----

  private remotesForProximity(): RemoteForProximity[] {
    return this.room ? this.room.remoteParticipants() : [];
  }

  /** One proximity pass; passes started while one waits collapse into a single follow-up. */
  applyProximityVolumes(): Promise<void> {
    if (!this.room) {
      this.appendDebugLog(() => 'applyProximityVolumes bailed: roomRef.current is null');
      return Promise.resolve();
    }
    if (this.state.deafened) return Promise.resolve();
    if (!this.passRunning) {
      this.passRunning = this.onePass().finally(() => {
        this.passRunning = null;
      });
      return this.passRunning;
    }
    if (!this.passQueued) {
      this.passQueued = this.passRunning.then(() => {
        this.passQueued = null;
        return this.applyProximityVolumes();
      });
    }
    return this.passQueued;
  }

  private async onePass(): Promise<void> {
    const room = this.room;
    const seq = ++this.positionsSeq;
    const stale = () => seq !== this.positionsSeq || this.state.deafened || this.room !== room;
    let answer: unknown;
    // A call that hangs must not hold the volumes: past the deadline the pass is abandoned (its
    // late answer is dropped) and the next one may go out.
    let deadline: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<typeof noAnswer>((resolve) => {
      deadline = setTimeout(() => resolve(noAnswer), positionsDeadlineMs);
    });
    try {
      answer = await Promise.race([this.deps.voicePositions(), late]);
    } catch (e) {
      console.error('[voice] voice_positions request failed:', e);
      this.appendDebugLog(() => `voice_positions fetch threw: ${String(e)}`);
      if (!stale()) this.muteExceptExempt();
      return;
    } finally {
      clearTimeout(deadline);
    }
    if (answer === noAnswer) {
      console.warn('[voice] voice_positions gave no answer in time; muting all peers');
      this.appendDebugLog(() => `voice_positions gave no answer within ${positionsDeadlineMs} ms`);
      if (!stale()) this.muteExceptExempt();
      return;
    }
    if (stale()) {
      this.appendDebugLog(
        () =>
          `discarding stale positions response seq=${seq} newest=${this.positionsSeq} deafened=${this.state.deafened} roomChanged=${this.room !== room}`,
      );
      return;
    }
    const positions = readPositions(answer);
    if (!positions) {
      const saysConnected = typeof answer === 'object' && answer !== null && (answer as { connected?: unknown }).connected === true;
      if (saysConnected) console.warn('[voice] voice_positions answer without usable positions; muting all peers');
      else console.warn('[voice] voice_positions reported not connected; muting all peers');
      this.appendDebugLog(() => (saysConnected ? 'voice_positions answer unusable (self or peers missing or not finite)' : 'voice_positions reported connected:false'));
      this.muteExceptExempt();
      return;
    }
    this.positionsSnapshot = snapshotOf(positions);
    this.canBroadcastAllById = new Map(positions.peers.map((p) => [p.userId, p.canBroadcastAll]));
    const remotes = this.remotesForProximity();
    this.appendDebugLog(
      () =>
        `poll self=(${fmt1(positions.self.x)},${fmt1(positions.self.y)}) peersInResponse=${positions.peers.length} remoteParticipantsInRoom=${remotes.length}`,
    );
    const flags = { listenToAll: this.state.listenToAll, canUseVoiceDebug: this.state.canUseVoiceDebug };
    const audible = new Set<string>();
    for (const v of decideAudible(positions, remotes, flags)) {
      this.setRemoteVolume(v.identity, v.audible ? this.state.outputVolume : 0);
      if (v.audible) audible.add(v.identity);
      this.appendDebugLog(() => {
        const el = this.firstElementOf(v.identity);
        return (
          `peer identity=${v.identity} foundInResponse=${v.peer !== undefined} dist=${v.dist === null ? 'n/a' : fmt1(v.dist)}` +
          ` radius=${v.peer ? v.peer.audibleRadiusUnits : 'n/a'} inRange=${v.inRange} listenToAll=${flags.listenToAll}` +
          ` bcastAttr=${v.bcastAttr} bcastAuth=${v.bcastAuth} => audible=${v.audible}` +
          ` el.muted=${el?.muted} el.volume=${el?.volume} el.paused=${el?.paused}`
        );
      });
    }
    this.silenceUnlisted(remotes);
    this.audibleSet = audible;
  }

  /** The fail-closed path: everybody silent but the exempt. */
  muteExceptExempt(): void {
    if (!this.room) return;
    const remotes = this.remotesForProximity();
    this.appendDebugLog(() => `muteExceptExempt firing (fail-closed path) - room has ${remotes.length} remote participants`);
    const exempt = exemptIdentities(
      remotes,
      { listenToAll: this.state.listenToAll, canUseVoiceDebug: this.state.canUseVoiceDebug },
      this.canBroadcastAllById,
    );
    for (const r of remotes) this.setRemoteVolume(r.identity, exempt.has(r.identity) ? this.state.outputVolume : 0);
    this.silenceUnlisted(remotes);
    this.audibleSet = exempt;
  }

  /** The playback elements of every track held for the identity. */
  private elementsOf(identity: string): HTMLMediaElement[] {
    const out: HTMLMediaElement[] = [];
    for (const track of this.remoteAudioTracks.get(identity) ?? []) {
      const el = this.remoteAudioElements.get(track);
      if (el) out.push(el);
    }
    return out;
  }

  private firstElementOf(identity: string): HTMLMediaElement | undefined {
    return this.elementsOf(identity)[0];
  }

  /**
   * Sets one remote player's volume, on every track held for them, on the active path: the mixer
   * with 3D audio, else each track's playback element. The volume is clamped to [0, 1] on both
   * paths (anything else, a stored negative volume included, is no volume a voice may play at). A
   * voice that cannot take its volume is silenced, and the caller goes on with the others.
   */
  setRemoteVolume(identity: string, volume: number): void {
    const v = Number.isFinite(volume) ? Math.min(1, Math.max(0, volume)) : 0;
    const spatialOn = this.state.spatialAudioEnabled;
    const mixer = this.mixer;
    if (spatialOn && mixer?.has(identity)) {
      // only the mixer is heard: the room client may have unmuted the elements meanwhile
      for (const el of this.elementsOf(identity)) {
        el.muted = true;
        el.volume = 0;
      }
      try {
        mixer.setVolume(identity, v);
      } catch (e) {
        console.error('[voice] could not set a voice volume, silencing it:', e);
        try {
          mixer.setVolume(identity, 0);
        } catch {
          mixer.remove(identity);
        }
      }
      this.appendDebugLog(() => `setRemoteVolume identity=${identity} vol=${v} via=mixer`);
      return;
    }
    const tracks = this.remoteAudioTracks.get(identity);
    for (const track of tracks ?? []) {
      try {
        track.setVolume(v);
      } catch (e) {
        console.error('[voice] could not set a voice volume, silencing it:', e);
        this.silenceElement(track);
      }
    }
    this.appendDebugLog(
      () =>
        `setRemoteVolume identity=${identity} vol=${v} via=track trackFound=${tracks !== undefined} spatialOn=${spatialOn} mixerHas=${mixer?.has(identity) ?? false}`,
    );
  }

  /** Silences every track held for a player who is not a remote participant of the room (any more). */
  private silenceUnlisted(remotes: readonly RemoteForProximity[]): void {
    const listed = new Set(remotes.map((r) => r.identity));
    for (const identity of this.remoteAudioTracks.keys()) if (!listed.has(identity)) this.setRemoteVolume(identity, 0);
  }

  private silenceElement(track: RemoteTrack): void {
    try {
      track.setVolume(0);
    } catch {
      const el = this.remoteAudioElements.get(track);
      if (el) el.muted = true;
    }
  }

  // ---- debug participants and log ----

  refreshDebugParticipants(): void {
    const room = this.room;
    if (!this.state.canUseVoiceDebug || !room) {
      if (this.state.debugParticipants.length > 0) this.set({ debugParticipants: [] });
      return;
    }
    const local = room.localParticipant;
    const list: DebugParticipant[] = [
      {
        identity: local.identity,
        name: local.name || local.identity,
        isLocal: true,
        micMuted: this.state.muted,
        deafened: this.state.deafened,
        broadcastAll: this.state.broadcastAll,
        isSpeaking: this.speakingIdentities.has(local.identity),
        connectionQuality: local.connectionQuality,
      },
      ...room.remoteParticipants().map((p) => ({
        identity: p.identity,
        name: p.name || p.identity,
        isLocal: false,
        micMuted: p.micMuted,
        deafened: p.attributes.voiceDeafened === '1',
        broadcastAll: p.attributes.voiceBroadcastAll === '1',
        isSpeaking: this.speakingIdentities.has(p.identity),
        connectionQuality: p.connectionQuality,
      })),
    ];
    this.set({ debugParticipants: list });
  }

  appendDebugLog(text: () => string): void {
    this.debugLog.append(this.state.canUseVoiceDebug, text);
  }

  getDebugLog = (): string[] => this.debugLog.snapshot();

  // ---- the player's controls ----

  /** Runs one microphone request after the ones before it. */
  private withMic<T>(job: () => Promise<T>): Promise<T> {
    const result = this.micChain.then(job);
    this.micChain = result.then(
      () => {},
      () => {},
    );
    return result;
  }

  /** the room, once its connect step succeeded */
  private joinedRoom(): VoiceRoom | null {
    return this.room && this.state.connected ? this.room : null;
  }

  connectVoice = async (): Promise<void> => {
    this.dismissActionFailure();
    this.set({ voiceEnabled: true });
    await this.voiceTick();
  };

  disconnectVoice = async (): Promise<void> => {
    this.retryAttempt = 0;
    this.set({ voiceEnabled: false });
    this.stopCountdown();
    // back to the idle period, so a pending long retry wait does not hold the availability back
    if (!this.stopped) this.scheduleTick(voiceTickMs);
    await this.leaveRoom();
  };

  setMicMuted = (muted: boolean, sound = true): Promise<void> => this.withMic(() => this.changeMic(muted, sound));

  toggleMute = (): Promise<void> => this.withMic(() => this.changeMic(!this.state.muted, true));

  private async changeMic(muted: boolean, sound: boolean): Promise<void> {
    if (this.state.muted === muted) return;
    const room = this.joinedRoom();
    const play = () => sound && this.deps.playSound(muted ? voiceSounds.mute : voiceSounds.unmute);
    if (!room) {
      this.setMuted(muted);
      play();
      return;
    }
    const local = room.localParticipant;
    if (muted) {
      try {
        await local.setMicrophoneEnabled(false);
      } catch (e) {
        console.error("[voice] couldn't mute the microphone:", e);
        this.fail('micOff');
        return;
      }
      this.setMuted(true);
      this.recovered('mic');
      play();
      return;
    }
    try {
      await local.setMicrophoneEnabled(true);
    } catch (e) {
      console.error('[voice] unmute failed, falling back to the default input:', e);
      try {
        await room.switchActiveDevice('audioinput', '', false);
        this.set({ inputDeviceId: '' });
        writeStorage(keys.inputDevice, '');
        await local.setMicrophoneEnabled(true);
      } catch (e2) {
        console.error("[voice] default input didn't work either:", e2);
        this.fail('micOn');
        return;
      }
    }
    if (this.room !== room) return;
    if (!(await this.applyProcessorRule(room, "[voice] couldn't set up the microphone processor:"))) return;
    this.setMuted(false);
    this.recovered('mic');
    play();
  }

  toggleDeafen = async (): Promise<void> => {
    const deafened = !this.state.deafened;
    this.set({ deafened, ...(deafened ? { isReceivingAudio: false } : {}) });
    this.deps.playSound(deafened ? voiceSounds.deafen : voiceSounds.undeafen);
    if (deafened) {
      const remotes = this.remotesForProximity();
      for (const r of remotes) this.setRemoteVolume(r.identity, 0);
      this.silenceUnlisted(remotes);
      this.audibleSet.clear();
    }
    const room = this.joinedRoom();
    let failure: { error: unknown } | null = null;
    if (room && deafened) {
      await this.withMic(async () => {
        this.mutedBeforeDeafen = this.state.muted;
        if (this.state.muted) return;
        await room.localParticipant.setMicrophoneEnabled(false);
        this.setMuted(true);
      }).catch((error: unknown) => {
        failure = { error };
        this.fail('micOff');
      });
    } else if (room) {
      await this.withMic(async () => {
        if (this.mutedBeforeDeafen || !this.state.muted) return;
        try {
          await room.localParticipant.setMicrophoneEnabled(true);
        } catch (e) {
          console.error("[voice] couldn't restore the microphone after undeafening:", e);
          this.fail('micOn');
          return;
        }
        if (this.room !== room) return;
        if (await this.applyProcessorRule(room, "[voice] couldn't restore the microphone after undeafening:")) this.setMuted(false);
      });
      void this.applyProximityVolumes();
    }
    if (room) {
      try {
        await room.localParticipant.setAttributes({ voiceDeafened: attr(deafened) });
      } catch (e) {
        console.error('[voice] failed to sync deafened attribute:', e);
      }
    }
    this.refreshDebugParticipants();
    if (failure) throw (failure as { error: unknown }).error;
  };

  setInputDevice = async (id: string): Promise<void> => {
    this.set({ inputDeviceId: id });
    writeStorage(keys.inputDevice, id);
    const room = this.joinedRoom();
    if (!room) return;
    try {
      await room.switchActiveDevice('audioinput', id, id !== '');
      this.recovered('input');
    } catch (e) {
      console.error('[voice] failed to switch input device:', e);
      this.fail('input');
    }
  };

  setOutputDevice = async (id: string): Promise<void> => {
    this.set({ outputDeviceId: id });
    writeStorage(keys.outputDevice, id);
    const room = this.joinedRoom();
    if (!room) return;
    try {
      await room.switchActiveDevice('audiooutput', id);
    } catch (e) {
      this.fail('output');
      throw e;
    }
    this.recovered('output');
  };

  dismissConnectionTrouble = (): void => this.set({ connectionTrouble: false });

  setOutputVolume = (v: number): void => {
    this.set({ outputVolume: v });
    writeStorage(keys.outputVolume, String(v));
    if (!this.room) return;
    for (const id of this.audibleSet) this.setRemoteVolume(id, v);
  };

  setMicGain = (g: number): void => {
    this.set({ micGain: g });
    writeStorage(keys.micGain, String(g));
    this.micProcessor?.setGain(g);
  };

  setNoiseSuppression = (on: boolean): void => {
    this.set({ noiseSuppression: on });
    writeStoredFlag(keys.noiseSuppression, on);
    const p = this.micProcessor;
    if (!p) return;
    Promise.resolve()
      .then(() => p.setNoiseSuppression(on))
      .catch((e) => console.error('[voice] failed to change noise suppression:', e));
  };

  setSpatialAudioEnabled = (on: boolean): void => {
    this.set({ spatialAudioEnabled: on });
    writeStoredFlag(keys.spatialAudio, on);
    if (!this.room) return;
    const mixer = (this.mixer ??= this.deps.createMixer());
    for (const [identity, tracks] of this.remoteAudioTracks) {
      if (!on) mixer.remove(identity);
      for (const track of tracks) {
        const el = this.remoteAudioElements.get(track);
        if (el) el.volume = 0;
        if (el) el.muted = on;
        if (on) mixer.add(identity, track.mediaStreamTrack);
      }
    }
    if (on) this.startSpatial();
    else this.stopSpatial();
    void this.applyProximityVolumes();
  };

  toggleListenToAll = (): void => {
    if (!this.state.canUseVoiceDebug) return;
    this.set({ listenToAll: !this.state.listenToAll });
    void this.applyProximityVolumes();
  };

  toggleBroadcastAll = (): void => {
    if (!this.state.canUseVoiceDebug) return;
    const broadcastAll = !this.state.broadcastAll;
    this.set({ broadcastAll });
    const room = this.joinedRoom();
    if (room) {
      room.localParticipant
        .setAttributes({ voiceBroadcastAll: attr(broadcastAll) })
        .catch((e) => console.error('[voice] failed to sync broadcastAll attribute:', e));
    }
    this.refreshDebugParticipants();
  };

  // ---- push-to-talk binding ----

  private async readKeybinds(): Promise<void> {
    let keybinds: Keybinds;
    try {
      keybinds = await this.deps.getKeybinds();
    } catch (e) {
      console.error("[voice] couldn't read keybinds:", e);
      return;
    }
    if (this.stopped) return;
    this.keybindsKnown = true;
    const bound = typeof keybinds?.pushToTalk === 'string' && keybinds.pushToTalk.trim() !== '';
    const was = this.pushToTalkBound;
    this.pushToTalkBound = bound;
    if (was || !bound || this.state.muted) return;
    this.setMuted(true);
    const room = this.joinedRoom();
    if (!room) return;
    // muted must not stand over a live microphone: try once more, else leave the room
    await this.withMic(async () => {
      try {
        await room.localParticipant.setMicrophoneEnabled(false);
        return;
      } catch (e) {
        console.error("[voice] couldn't mute for push-to-talk:", e);
      }
      try {
        await room.localParticipant.setMicrophoneEnabled(false);
      } catch (e) {
        console.error("[voice] couldn't turn the microphone off for push-to-talk, leaving the room:", e);
        this.fail('micOffLeft');
        if (this.room === room) await this.leaveRoom();
      }
    });
  }
}
