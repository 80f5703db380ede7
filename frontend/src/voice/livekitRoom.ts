// The voice room over livekit-client: only the operations the voice client uses.
import {
  ConnectionState,
  DisconnectReason,
  ParticipantEvent,
  Room,
  RoomEvent,
  Track,
  type LocalAudioTrack,
  type Participant,
  type RemoteParticipant,
  type RemoteTrack as LkRemoteTrack,
  type RoomOptions,
  type TrackProcessor,
} from 'livekit-client';
import { switchCapture } from './captureSwitch';
import { roomCallDeadlineMs } from './constants';
import type {
  ConnectionQuality,
  LocalMicTrack,
  RemoteParticipantInfo,
  RemoteTrack,
  RoomConnectionState,
  RoomEventHandlers,
  RoomFactory,
  VoiceRoom,
} from './room';

const connectionStates: Record<string, RoomConnectionState> = {
  [ConnectionState.Connected]: 'connected',
  [ConnectionState.Connecting]: 'connecting',
  [ConnectionState.Reconnecting]: 'reconnecting',
  [ConnectionState.SignalReconnecting]: 'signalReconnecting',
  [ConnectionState.Disconnected]: 'disconnected',
};

const qualities = new Set<string>(['excellent', 'good', 'poor', 'lost', 'unknown']);
const quality = (p: Participant): ConnectionQuality =>
  qualities.has(p.connectionQuality) ? (p.connectionQuality as ConnectionQuality) : 'unknown';

/** The system default device, asked for as a preference. */
const systemDefault = 'default';

/**
 * How often an enabling of the microphone looks whether it sends yet: the room client may still
 * be at work (a restart, a publish, a processor) well after the capture is heard.
 */
const sendingCheckMs = 50;

/**
 * The capture: the input track the browser opened for the microphone. The room client keeps it
 * apart from what it sends: under a processor its `mediaStreamTrack` is the processor's output,
 * which stays the same across captures and must never be stopped, or nothing is sent any more.
 */
function captureOf(track: LocalAudioTrack): MediaStreamTrack {
  return (track as unknown as { _mediaStreamTrack: MediaStreamTrack })._mediaStreamTrack;
}

/** What the room sends of the microphone: the processor's output, or the capture without one. */
const sentOf = (track: LocalAudioTrack): MediaStreamTrack => track.mediaStreamTrack;

/**
 * The capture that feeds what is sent. A processor that names its input (ours does) may run on a
 * new capture while the room client, still restarting the track, names the old one.
 */
function feedOf(track: LocalAudioTrack): MediaStreamTrack {
  const input = (track.getProcessor() as { track?: MediaStreamTrack } | undefined)?.track;
  return input ?? captureOf(track);
}

function remoteTrack(track: LkRemoteTrack): RemoteTrack {
  return {
    kind: track.kind,
    mediaStreamTrack: track.mediaStreamTrack,
    attach: () => track.attach(),
    detach: () => track.detach(),
    setVolume: (v) => {
      if (track.kind !== Track.Kind.Audio) return;
      (track as unknown as { setVolume(v: number): void }).setVolume(v);
    },
  };
}

function remoteInfo(p: RemoteParticipant): RemoteParticipantInfo {
  const mic = p.getTrackPublication(Track.Source.Microphone);
  return {
    identity: p.identity,
    name: p.name ?? '',
    attributes: p.attributes,
    connectionQuality: quality(p),
    micMuted: mic ? mic.isMuted : false,
  };
}

class LiveKitVoiceRoom implements VoiceRoom {
  private readonly room: Room;
  // the wrapper handed out for each remote track, so subscribe and unsubscribe name the same one
  private readonly wrapped = new WeakMap<LkRemoteTrack, RemoteTrack>();

  constructor(devices: { inputDeviceId: string; outputDeviceId: string }) {
    const options: RoomOptions = {};
    if (devices.inputDeviceId !== '') options.audioCaptureDefaults = { deviceId: { ideal: devices.inputDeviceId } };
    if (devices.outputDeviceId !== '') options.audioOutput = { deviceId: devices.outputDeviceId };
    this.room = new Room(options);
  }

  private wrap(track: LkRemoteTrack): RemoteTrack {
    let w = this.wrapped.get(track);
    if (!w) this.wrapped.set(track, (w = remoteTrack(track)));
    return w;
  }

  setHandlers(h: RoomEventHandlers): void {
    const r = this.room;
    r.on(RoomEvent.ParticipantConnected, () => h.participantConnected());
    r.on(RoomEvent.ParticipantDisconnected, () => h.participantDisconnected());
    r.on(RoomEvent.TrackMuted, () => h.trackMuted());
    r.on(RoomEvent.TrackUnmuted, () => h.trackUnmuted());
    r.on(RoomEvent.ParticipantAttributesChanged, () => h.attributesChanged());
    r.on(RoomEvent.ConnectionStateChanged, (s) => h.connectionStateChanged(connectionStates[s] ?? 'disconnected'));
    r.on(RoomEvent.TrackSubscribed, (track, _pub, participant) => h.trackSubscribed(this.wrap(track), participant.identity));
    r.on(RoomEvent.TrackUnsubscribed, (track, _pub, participant) => h.trackUnsubscribed(this.wrap(track), participant.identity));
    r.on(RoomEvent.ActiveSpeakersChanged, (speakers) =>
      h.activeSpeakersChanged(speakers.map((s) => ({ identity: s.identity, isLocal: s === r.localParticipant }))),
    );
    r.on(RoomEvent.Disconnected, (reason) => h.disconnected(reason === DisconnectReason.DUPLICATE_IDENTITY ? 'duplicateIdentity' : 'other'));
  }

  connect(url: string, token: string): Promise<void> {
    return this.room.connect(url, token, { autoSubscribe: false });
  }

  disconnect(): Promise<void> {
    return this.room.disconnect();
  }

  get localParticipant() {
    const lp = this.room.localParticipant;
    return {
      identity: lp.identity,
      name: lp.name ?? '',
      connectionQuality: quality(lp),
      setAttributes: (attributes: Record<string, string>) => lp.setAttributes(attributes),
      setMicrophoneEnabled: async (enabled: boolean, sending?: () => void) => {
        const stopWatching = enabled && sending ? this.watchSending(sending) : () => {};
        try {
          const track = this.micTrack();
          if (enabled && track && !track.isMuted && captureOf(track).readyState === 'ended') {
            // the capture was stopped because turning the microphone off did not complete: the
            // room client takes the track for unmuted and would not open a new capture itself; a
            // restart opens one and puts it under the processor
            await track.restartTrack();
          } else {
            await lp.setMicrophoneEnabled(enabled);
          }
        } finally {
          stopWatching();
        }
        if (enabled) this.checkSending();
      },
      stopMicCapture: (): boolean => {
        const track = this.micTrack();
        if (!track) return true;
        const capture = captureOf(track);
        capture.stop();
        return capture.readyState === 'ended';
      },
      micTrack: (): LocalMicTrack | null => {
        const track = this.micTrack();
        if (!track) return null;
        return {
          processor: track.getProcessor(),
          setProcessor: (p) => track.setProcessor(p as unknown as TrackProcessor<Track.Kind.Audio>),
        };
      },
    };
  }

  private micTrack(): LocalAudioTrack | undefined {
    return this.room.localParticipant.getTrackPublication(Track.Source.Microphone)?.track as LocalAudioTrack | undefined;
  }

  /**
   * Whether the microphone is heard: the track is unmuted (the room forwards nothing of a muted
   * one), the capture that feeds what is sent runs and is enabled, and what is sent runs.
   */
  private sends(): boolean {
    const track = this.micTrack();
    if (!track || track.isMuted) return false;
    const [feed, sent] = [feedOf(track), sentOf(track)];
    return feed.readyState === 'live' && feed.enabled && sent.readyState === 'live' && sent.enabled;
  }

  /**
   * Calls `sending` once the microphone sends: when the room client reports it unmuted or
   * published, or at the latest at the next look. Gives the function that stops watching; a call
   * that never answers is watched no longer than anyone waits for it.
   */
  private watchSending(sending: () => void): () => void {
    const lp = this.room.localParticipant;
    const look = () => {
      if (!this.sends()) return;
      stop();
      sending();
    };
    const timer = setInterval(look, sendingCheckMs);
    const giveUp = setTimeout(() => stop(), roomCallDeadlineMs);
    lp.on(ParticipantEvent.TrackUnmuted, look);
    lp.on(ParticipantEvent.LocalTrackPublished, look);
    const stop = () => {
      clearInterval(timer);
      clearTimeout(giveUp);
      lp.off(ParticipantEvent.TrackUnmuted, look);
      lp.off(ParticipantEvent.LocalTrackPublished, look);
    };
    look();
    return stop;
  }

  /** An enabled microphone must have a running capture and send a running track. */
  private checkSending(): void {
    const track = this.micTrack();
    if (!track) throw new Error('the microphone has no track');
    const [capture, sent] = [captureOf(track).readyState, sentOf(track).readyState];
    if (capture !== 'live' || sent !== 'live') throw new Error(`the microphone sends nothing (capture ${capture}, sent track ${sent})`);
  }

  remoteParticipants(): RemoteParticipantInfo[] {
    return [...this.room.remoteParticipants.values()].map(remoteInfo);
  }

  async switchActiveDevice(kind: 'audioinput' | 'audiooutput', deviceId: string, exact = false): Promise<void> {
    const id = deviceId === '' ? systemDefault : deviceId;
    exact = deviceId === '' ? false : exact;
    const track = this.micTrack();
    const deviceConstraint = exact ? { exact: id } : id;
    if (kind === 'audioinput' && track && captureOf(track).readyState === 'ended') {
      // A capture stopped to silence the microphone is not opened again here (the room client
      // would restart it): the next enabling restarts the track with these constraints.
      track.constraints.deviceId = deviceConstraint;
      this.room.options.audioCaptureDefaults = { ...this.room.options.audioCaptureDefaults, deviceId: deviceConstraint };
      return;
    }
    if (kind === 'audioinput' && track && !track.isMuted && captureOf(track).readyState === 'live') {
      // The room client would stop the running capture before opening the new one. Replacing the
      // capture restarts the processor on the new one and sends its output; as a capture of its
      // own (not the caller's) the room client then stops the old one, and restarts it later.
      await switchCapture(
        { current: () => captureOf(track), swap: async (next) => void (await track.replaceTrack(next, false)) },
        async () => {
          const stream = await navigator.mediaDevices.getUserMedia({ audio: { ...track.constraints, deviceId: deviceConstraint } });
          return stream.getAudioTracks()[0];
        },
      );
      this.room.options.audioCaptureDefaults = { ...this.room.options.audioCaptureDefaults, deviceId: deviceConstraint };
      return;
    }
    await this.room.switchActiveDevice(kind, id, exact);
  }
}

export const createLiveKitRoom: RoomFactory = (devices) => new LiveKitVoiceRoom(devices);
