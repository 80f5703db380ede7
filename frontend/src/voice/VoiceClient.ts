// The proximity voice client: the room session, the proximity passes, the remote voices and the
// local microphone, behind the state and the actions the panels use. Framework-free: the store in
// data/voice.ts publishes its state.
import type { DebugParticipant } from '../types';
import { voiceStorageKeys as keys, roomCallDeadlineMs } from './constants';
import { DebugLog } from './debugLog';
import { LocalMic } from './localMic';
import { ProximityPasses } from './proximityPasses';
import { RemoteVoices } from './remoteVoices';
import type { SpeakerInfo } from './room';
import { RoomSession, type RoomRef } from './roomSession';
import { NoAnswer, noAnswer, voiceSounds, VoiceStore, withDeadline, type Unlisten, type VoiceDeps, type VoiceState } from './voiceState';
import { writeStorage, writeStoredFlag } from '../shared/storage';

export type { Unlisten, VoiceDeps, VoiceReconnecting, VoiceState } from './voiceState';
export { voiceSounds } from './voiceState';

const attr = (on: boolean) => (on ? '1' : '0');

export class VoiceClient {
  private readonly store = new VoiceStore();
  private readonly debugLog = new DebugLog();
  private readonly voices: RemoteVoices;
  private readonly passes: ProximityPasses;
  private readonly session: RoomSession;
  private readonly mic: LocalMic;
  private speakingIdentities = new Set<string>();
  private started = false;
  private releases: Unlisten[] = [];

  constructor(private readonly deps: VoiceDeps) {
    const state = () => this.store.get();
    const log = (text: () => string) => this.appendDebugLog(text);
    this.voices = new RemoteVoices(deps, { spatialOn: () => state().spatialAudioEnabled, snapshot: () => this.passes.snapshot, log });
    this.passes = new ProximityPasses(
      {
        inRoom: () => this.session.currentRoom() !== null,
        remotes: () => this.session.currentRoom()?.remoteParticipants() ?? [],
        deafened: () => state().deafened,
        flags: () => ({ listenToAll: state().listenToAll, canUseVoiceDebug: state().canUseVoiceDebug }),
        outputVolume: () => state().outputVolume,
        voicePositions: () => deps.voicePositions(),
        log,
      },
      this.voices,
    );
    this.session = new RoomSession(deps, this.store, {
      opened: () => this.voices.openRoom(),
      closed: () => {
        this.passes.stopRoom();
        this.speakingIdentities.clear();
        this.store.set({ debugParticipants: [] });
        this.mic.roomClosed();
        this.voices.closeRoom();
      },
      connected: (ref, made) => this.afterConnect(ref, made),
      participantsChanged: () => this.refreshDebugParticipants(),
      debugRightsChanged: () => this.refreshDebugParticipants(),
      attributesChanged: () => {
        this.refreshDebugParticipants();
        void this.passes.request();
      },
      trackSubscribed: (track, identity) => {
        if (track.kind === 'audio') this.voices.hold(track, identity);
        void this.passes.request();
      },
      trackUnsubscribed: (track, identity) => this.voices.release(track, identity),
      speakersChanged: (speakers) => this.speakersChanged(speakers),
    });
    this.mic = new LocalMic(deps, this.store, {
      joined: () => this.session.joined(),
      current: (ref) => this.session.current(ref),
      leave: () => this.session.disconnect(),
    });
    this.store.onMutedChange = () => this.refreshDebugParticipants();
  }

  // ---- state publication ----

  getState = (): VoiceState => this.store.get();

  subscribe = (listener: () => void): Unlisten => this.store.subscribe(listener);

  dismissActionFailure = (): void => this.store.dismiss();

  // ---- life of the page ----

  /** Starts the client: a first tick at once, the focus listener and the keybinds reads. */
  start(): void {
    if (this.started || this.session.isStopped()) return;
    this.started = true;
    this.releases.push(
      this.deps.onWindowFocus(() => {
        if (this.store.get().otherClientActive) void this.voiceTick();
      }),
    );
    const stopped = () => this.session.isStopped();
    this.mic.keybindsRead = this.mic.readKeybinds(stopped);
    this.releases.push(this.deps.onKeybindsChanged(() => void this.mic.readKeybinds(stopped)));
    void this.voiceTick();
  }

  /** Ends the client with its page: timers and listeners go, the room is left. */
  stop(): void {
    if (this.session.isStopped()) return;
    for (const off of this.releases.splice(0)) off();
    this.session.stop();
  }

  voiceTick = (): Promise<void> => this.session.tick();

  /** The rest of a join, once the connect succeeded. Each call of it has a deadline. */
  private async afterConnect(ref: RoomRef, made: { inputDeviceId: string; outputDeviceId: string }): Promise<void> {
    // a device chosen while the room connected is switched to now, before the microphone comes on
    await this.mic.switchToChosen(ref, made.inputDeviceId);
    const output = this.store.get().outputDeviceId;
    if (output !== made.outputDeviceId && this.session.current(ref)) {
      try {
        await this.withRoomDeadline(ref.room.switchActiveDevice('audiooutput', output));
      } catch (e) {
        console.error('[voice] failed to switch output device:', e);
        if (this.session.current(ref)) this.store.fail('output');
      }
    }
    if (!this.session.current(ref)) return;
    try {
      await this.withRoomDeadline(
        ref.room.localParticipant.setAttributes({
          voiceDeafened: attr(this.store.get().deafened),
          voiceBroadcastAll: attr(this.store.get().broadcastAll),
        }),
      );
    } catch (e) {
      console.error('[voice] failed to publish the voice attributes:', e);
    }
    if (!this.session.current(ref)) return;
    this.refreshDebugParticipants();
    await this.mic.join(ref);
    if (!this.session.current(ref)) return;
    this.passes.startRoom();
  }

  /** The call's answer; a call that has not answered within its deadline fails. */
  private async withRoomDeadline(call: Promise<void>): Promise<void> {
    if ((await withDeadline(call, roomCallDeadlineMs)) === noAnswer) throw new NoAnswer(roomCallDeadlineMs);
  }

  private speakersChanged(speakers: SpeakerInfo[]): void {
    this.speakingIdentities = new Set(speakers.map((s) => s.identity));
    const audible = this.passes.audibleSet;
    this.store.set({
      isSendingAudio: speakers.some((s) => s.isLocal),
      isReceivingAudio: !this.store.get().deafened && speakers.some((s) => !s.isLocal && audible.has(s.identity)),
    });
    this.refreshDebugParticipants();
  }

  // ---- proximity, as the debug view and the tests drive it ----

  applyProximityVolumes = (): Promise<void> => this.passes.request();

  muteExceptExempt = (): void => this.passes.muteExceptExempt();

  setRemoteVolume = (identity: string, volume: number): void => this.voices.setVolume(identity, volume);

  // ---- debug participants and log ----

  refreshDebugParticipants(): void {
    const s = this.store.get();
    const room = this.session.currentRoom();
    if (!s.canUseVoiceDebug || !room) {
      if (s.debugParticipants.length > 0) this.store.set({ debugParticipants: [] });
      return;
    }
    const local = room.localParticipant;
    const list: DebugParticipant[] = [
      {
        identity: local.identity,
        name: local.name || local.identity,
        isLocal: true,
        micMuted: s.muted,
        deafened: s.deafened,
        broadcastAll: s.broadcastAll,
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
    this.store.set({ debugParticipants: list });
  }

  appendDebugLog(text: () => string): void {
    this.debugLog.append(this.store.get().canUseVoiceDebug, text);
  }

  getDebugLog = (): string[] => this.debugLog.snapshot();

  // ---- the player's controls ----

  connectVoice = async (): Promise<void> => {
    this.store.dismiss();
    this.store.set({ voiceEnabled: true });
    await this.voiceTick();
  };

  disconnectVoice = (): Promise<void> => this.session.disconnect();

  setMicMuted = (muted: boolean, sound = true): Promise<void> => this.mic.setMuted(muted, sound);

  toggleMute = (): Promise<void> => this.mic.toggle();

  toggleDeafen = async (): Promise<void> => {
    const deafened = !this.store.get().deafened;
    const ref = this.session.joined();
    let failure: { error: unknown } | null = null;
    // the microphone starts going off before anything shows the player deafened
    const off = ref && deafened ? this.mic.deafen(ref).catch((error: unknown) => (failure = { error })) : null;
    this.store.set({ deafened, ...(deafened ? { isReceivingAudio: false } : {}) });
    this.deps.playSound(deafened ? voiceSounds.deafen : voiceSounds.undeafen);
    // no positions answer fetched before this change may decide who is heard after it
    this.passes.newEpoch();
    if (deafened) this.passes.silenceAll();
    if (off) {
      await off;
    } else if (ref) {
      await this.mic.undeafen(ref);
      if (this.session.current(ref)) void this.passes.request();
    }
    if (ref && this.session.current(ref)) {
      try {
        await ref.room.localParticipant.setAttributes({ voiceDeafened: attr(deafened) });
      } catch (e) {
        console.error('[voice] failed to sync deafened attribute:', e);
      }
    }
    this.refreshDebugParticipants();
    if (failure) throw (failure as { error: unknown }).error;
  };

  setInputDevice = (id: string): Promise<void> => this.mic.setInputDevice(id);

  setOutputDevice = async (id: string): Promise<void> => {
    this.store.set({ outputDeviceId: id });
    writeStorage(keys.outputDevice, id);
    const ref = this.session.joined();
    if (!ref) return;
    try {
      await ref.room.switchActiveDevice('audiooutput', id);
    } catch (e) {
      if (this.session.current(ref)) this.store.fail('output');
      throw e;
    }
    if (this.session.current(ref)) this.store.recovered('output');
  };

  dismissConnectionTrouble = (): void => this.store.set({ connectionTrouble: false });

  setOutputVolume = (v: number): void => {
    this.store.set({ outputVolume: v });
    writeStorage(keys.outputVolume, String(v));
    if (!this.session.currentRoom()) return;
    for (const id of this.passes.audibleSet) this.voices.setVolume(id, v);
  };

  setMicGain = (g: number): void => {
    this.store.set({ micGain: g });
    writeStorage(keys.micGain, String(g));
    this.mic.setGain(g);
  };

  setNoiseSuppression = (on: boolean): void => {
    this.store.set({ noiseSuppression: on });
    writeStoredFlag(keys.noiseSuppression, on);
    this.mic.setNoiseSuppression(on);
  };

  setSpatialAudioEnabled = (on: boolean): void => {
    this.store.set({ spatialAudioEnabled: on });
    writeStoredFlag(keys.spatialAudio, on);
    if (!this.session.currentRoom()) return;
    this.voices.setSpatial(on);
    void this.passes.request();
  };

  toggleListenToAll = (): void => {
    if (!this.store.get().canUseVoiceDebug) return;
    this.store.set({ listenToAll: !this.store.get().listenToAll });
    void this.passes.request();
  };

  toggleBroadcastAll = (): void => {
    if (!this.store.get().canUseVoiceDebug) return;
    const broadcastAll = !this.store.get().broadcastAll;
    this.store.set({ broadcastAll });
    const ref = this.session.joined();
    if (ref) {
      ref.room.localParticipant
        .setAttributes({ voiceBroadcastAll: attr(broadcastAll) })
        .catch((e) => console.error('[voice] failed to sync broadcastAll attribute:', e));
    }
    this.refreshDebugParticipants();
  };
}
