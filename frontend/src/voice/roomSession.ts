// The room session: the token tick, joining and leaving, the retry schedule with its countdown,
// the trouble timer and the room's events. Each room has a generation of its own; a step that
// finds a newer generation has lost its room and changes nothing.
import type { VoiceToken } from '../types';
import { connectionTroubleMs, countdownStepMs, voiceTickMs, voiceTokenDeadlineMs } from './constants';
import { planNextTick, secondsUntil } from './retrySchedule';
import type { DisconnectReason, RemoteTrack, RoomConnectionState, RoomEventHandlers, SpeakerInfo, VoiceRoom } from './room';
import { NoAnswer, noAnswer, withDeadline, type VoiceDeps, type VoiceStore } from './voiceState';

/** A room together with the generation it was joined in. */
export interface RoomRef {
  readonly room: VoiceRoom;
  readonly generation: number;
}

/** What the rest of the client does at the session's turns. */
export interface SessionHooks {
  /** a room was made: before its connect */
  opened(): void;
  /** the room is over: its voices, passes and processor go */
  closed(): void;
  /** the connect succeeded: devices, attributes, microphone, then the passes */
  connected(ref: RoomRef, made: { inputDeviceId: string; outputDeviceId: string }): Promise<void>;
  participantsChanged(): void;
  debugRightsChanged(): void;
  attributesChanged(): void;
  trackSubscribed(track: RemoteTrack, identity: string): void;
  trackUnsubscribed(track: RemoteTrack, identity: string): void;
  speakersChanged(speakers: SpeakerInfo[]): void;
}

export class RoomSession {
  private room: VoiceRoom | null = null;
  private generation = 0;
  /** the join under way, until it ends or its room is let go of */
  private joining: object | null = null;
  private stopped = false;
  private retryAttempt = 0;
  private tickTimer: ReturnType<typeof setTimeout> | null = null;
  private troubleTimer: ReturnType<typeof setTimeout> | null = null;
  private countdownTimer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly deps: VoiceDeps,
    private readonly store: VoiceStore,
    private readonly hooks: SessionHooks,
  ) {}

  /** the room, joined or joining */
  currentRoom(): VoiceRoom | null {
    return this.room;
  }

  /** the room, once its connect step succeeded */
  joined(): RoomRef | null {
    return this.room && this.store.get().connected ? { room: this.room, generation: this.generation } : null;
  }

  current(ref: RoomRef): boolean {
    return !this.stopped && this.room === ref.room && this.generation === ref.generation;
  }

  isStopped(): boolean {
    return this.stopped;
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.tickTimer !== null) clearTimeout(this.tickTimer);
    this.tickTimer = null;
    this.stopCountdown();
    void this.leave();
  }

  // ---- token tick ----

  private scheduleTick(waitMs: number): void {
    if (this.tickTimer !== null) clearTimeout(this.tickTimer);
    this.tickTimer = setTimeout(() => {
      this.tickTimer = null;
      void this.tick();
    }, waitMs);
  }

  async tick(): Promise<void> {
    if (this.stopped) return;
    let answer: VoiceToken;
    try {
      // a call that never answers must not end the ticks: it counts as a failed one
      const answered = await withDeadline(this.deps.voiceToken(), voiceTokenDeadlineMs);
      if (answered === noAnswer) throw new NoAnswer(voiceTokenDeadlineMs);
      answer = answered;
    } catch (e) {
      console.error('[voice] voice_token request failed:', e);
      answer = { connected: false };
    }
    if (this.stopped) return;
    const connected = answer?.connected === true;
    const canUseVoiceDebug = connected && answer.canUseVoiceDebug === true;
    const debugChanged = canUseVoiceDebug !== this.store.get().canUseVoiceDebug;
    this.store.set({ voiceAvailable: connected, canUseVoiceDebug, ...(connected ? {} : { otherClientActive: false }) });
    if (debugChanged) this.hooks.debugRightsChanged();

    const s = this.store.get();
    if (connected && s.voiceEnabled && !this.room && !s.otherClientActive && !this.joining) {
      const join = {};
      this.joining = join;
      try {
        await this.join(answer.url, answer.token);
      } catch (e) {
        console.error('[voice] failed to join the voice room:', e);
      } finally {
        if (this.joining === join) this.joining = null;
      }
    } else if (!connected && this.room) {
      await this.leave();
    }
    if (this.stopped) return;

    const plan = planNextTick({
      hasRoom: this.room !== null,
      voiceEnabled: this.store.get().voiceEnabled,
      otherClientActive: this.store.get().otherClientActive,
      retryAttempt: this.retryAttempt,
    });
    this.retryAttempt = plan.retryAttempt;
    if (plan.kind === 'retry') {
      this.startCountdown(plan.attempt, plan.total, Date.now() + plan.waitMs);
    } else {
      if (plan.kind === 'giveUp') console.warn('[voice] gave up reconnecting after exhausting the retry schedule');
      this.stopCountdown();
      if (plan.kind === 'giveUp') this.store.set({ voiceEnabled: false });
    }
    this.scheduleTick(plan.waitMs);
  }

  private startCountdown(attempt: number, total: number, dueMs: number): void {
    const refresh = () => this.store.set({ reconnecting: { attempt, total, secondsLeft: secondsUntil(dueMs, Date.now()) } });
    refresh();
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.countdownTimer = setInterval(refresh, countdownStepMs);
  }

  private stopCountdown(): void {
    if (this.countdownTimer !== null) clearInterval(this.countdownTimer);
    this.countdownTimer = null;
    this.store.set({ reconnecting: null });
  }

  /** The player disconnects: the countdown stops, the idle period starts over, the room is left. */
  async disconnect(): Promise<void> {
    this.retryAttempt = 0;
    this.store.set({ voiceEnabled: false });
    this.stopCountdown();
    // back to the idle period, so a pending long retry wait does not hold the availability back
    if (!this.stopped) this.scheduleTick(voiceTickMs);
    await this.leave();
  }

  // ---- joining and leaving ----

  private armTrouble(): void {
    if (this.troubleTimer !== null) return;
    this.troubleTimer = setTimeout(() => {
      this.troubleTimer = null;
      this.store.set({ connectionTrouble: true });
    }, connectionTroubleMs);
  }

  private disarmTrouble(): void {
    if (this.troubleTimer !== null) clearTimeout(this.troubleTimer);
    this.troubleTimer = null;
  }

  private async join(url: unknown, token: unknown): Promise<void> {
    if (typeof url !== 'string' || url === '' || typeof token !== 'string' || token === '') {
      throw new Error('the voice ticket has no room address or token');
    }
    this.armTrouble();
    const s = this.store.get();
    const made = { inputDeviceId: s.inputDeviceId, outputDeviceId: s.outputDeviceId };
    const room = this.deps.createRoom(made);
    this.room = room;
    const ref: RoomRef = { room, generation: ++this.generation };
    this.updateCount();
    this.hooks.opened();
    room.setHandlers(this.handlers(ref));
    try {
      await room.connect(url, token);
    } catch (e) {
      await this.drop(ref);
      throw e;
    }
    if (!this.current(ref)) {
      // the page went away, or the player disconnected while the connect was under way
      await this.drop(ref);
      return;
    }
    this.store.set({ otherClientActive: false, connected: true });
    this.updateCount();
    await this.hooks.connected(ref, made);
  }

  /** Lets go of a room whose join did not complete; the count of players in it goes with it. */
  private async drop(ref: RoomRef): Promise<void> {
    if (this.room === ref.room) this.forget();
    await ref.room.disconnect().catch(() => {});
  }

  /** The room is no longer ours: a new generation, and everything of the room cleaned up. */
  private forget(): void {
    this.room = null;
    // a join whose room is let go of no longer holds the next one back
    this.joining = null;
    this.generation++;
    this.disarmTrouble();
    this.hooks.closed();
    this.updateCount();
  }

  updateCount(): void {
    this.store.set({ connectedCount: this.room ? this.room.remoteParticipants().length + 1 : 0 });
  }

  async leave(): Promise<void> {
    const room = this.room;
    this.forget();
    if (room) {
      try {
        await room.disconnect();
      } catch (e) {
        console.error('[voice] failed to leave the voice room:', e);
      }
    }
    this.store.set({ connected: false, connectedCount: 0, connectionTrouble: false, isSendingAudio: false, isReceivingAudio: false });
  }

  private handlers(ref: RoomRef): RoomEventHandlers {
    const live = () => this.current(ref);
    const h = this.hooks;
    const participants = () => {
      if (!live()) return;
      this.updateCount();
      h.participantsChanged();
    };
    return {
      participantConnected: participants,
      participantDisconnected: participants,
      trackMuted: () => live() && h.participantsChanged(),
      trackUnmuted: () => live() && h.participantsChanged(),
      attributesChanged: () => live() && h.attributesChanged(),
      connectionStateChanged: (state: RoomConnectionState) => {
        if (!live()) return;
        if (state === 'connected') {
          this.disarmTrouble();
          this.store.set({ connectionTrouble: false });
        } else {
          this.armTrouble();
        }
      },
      trackSubscribed: (track: RemoteTrack, identity: string) => {
        if (!live()) return;
        h.trackSubscribed(track, identity);
        this.updateCount();
      },
      trackUnsubscribed: (track: RemoteTrack, identity: string) => {
        if (live() && track.kind === 'audio') h.trackUnsubscribed(track, identity);
      },
      activeSpeakersChanged: (speakers: SpeakerInfo[]) => live() && h.speakersChanged(speakers),
      disconnected: (reason: DisconnectReason) => {
        if (!live()) return;
        this.forget();
        if (reason === 'duplicateIdentity') this.store.set({ otherClientActive: true });
        this.store.set({ connected: false, connectedCount: 0, isSendingAudio: false, isReceivingAudio: false });
      },
    };
  }
}
