// What the voice client needs of a voice room, and nothing more. The LiveKit adapter
// (livekitRoom.ts) serves it in the page; tests serve it with a fake.

/** Only "connected" is told apart from the others. */
export type RoomConnectionState = 'connected' | 'connecting' | 'reconnecting' | 'signalReconnecting' | 'disconnected';

export type ConnectionQuality = 'excellent' | 'good' | 'poor' | 'lost' | 'unknown';

/** Why the server ended the connection: only a second client with the same identity is told apart. */
export type DisconnectReason = 'duplicateIdentity' | 'other';

/** A subscribed remote track. */
export interface RemoteTrack {
  readonly kind: 'audio' | 'video' | string;
  readonly mediaStreamTrack: MediaStreamTrack;
  /** a playback element (new or recycled) that plays the track at once */
  attach(): HTMLMediaElement;
  /** gives back every element the track was attached to */
  detach(): HTMLMediaElement[];
  /** sets the volume of the elements the track is attached to (0 to 1) */
  setVolume(volume: number): void;
}

export interface RemoteParticipantInfo {
  readonly identity: string;
  readonly name: string;
  readonly attributes: Readonly<Record<string, string>>;
  readonly connectionQuality: ConnectionQuality;
  /** whether its microphone publication is muted (false without one) */
  readonly micMuted: boolean;
}

export interface SpeakerInfo {
  identity: string;
  isLocal: boolean;
}

/** The microphone processor as the room sees it (a track processor of the room client). */
export interface TrackProcessorLike {
  readonly name: string;
}

/** The local microphone track. */
export interface LocalMicTrack {
  /** the processor the track carries, if any */
  readonly processor: unknown;
  setProcessor(processor: TrackProcessorLike): Promise<void>;
}

export interface LocalParticipantApi {
  readonly identity: string;
  readonly name: string;
  readonly connectionQuality: ConnectionQuality;
  /** updates the named attributes alone */
  setAttributes(attributes: Record<string, string>): Promise<void>;
  /**
   * enabling creates and publishes the track when there is none, else unmutes it, and fails when
   * the microphone then sends nothing; disabling mutes it. While enabling, `sending` is called
   * once the microphone sends (its capture running and enabled, and what is sent running), which
   * may be well before the call answers.
   */
  setMicrophoneEnabled(enabled: boolean, sending?: () => void): Promise<void>;
  /**
   * Stops the microphone capture's own track (never what is sent, which the next capture goes
   * on), so nothing more is heard from it; enabling the microphone opens a new capture. Gives
   * whether the capture has ended; true without one.
   */
  stopMicCapture(): boolean;
  /** the microphone publication's track, if one exists */
  micTrack(): LocalMicTrack | null;
}

export interface RoomEventHandlers {
  participantConnected(): void;
  participantDisconnected(): void;
  trackMuted(): void;
  trackUnmuted(): void;
  attributesChanged(): void;
  connectionStateChanged(state: RoomConnectionState): void;
  trackSubscribed(track: RemoteTrack, identity: string): void;
  trackUnsubscribed(track: RemoteTrack, identity: string): void;
  activeSpeakersChanged(speakers: SpeakerInfo[]): void;
  disconnected(reason: DisconnectReason): void;
}

export interface VoiceRoom {
  /** sets the event handlers; called once, before connect */
  setHandlers(handlers: RoomEventHandlers): void;
  /** joins with automatic subscription off */
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void>;
  readonly localParticipant: LocalParticipantApi;
  /** the remote participants, in the room's order */
  remoteParticipants(): RemoteParticipantInfo[];
  /** switches the microphone (exactly, or as a preference) or the speaker */
  switchActiveDevice(kind: 'audioinput' | 'audiooutput', deviceId: string, exact?: boolean): Promise<void>;
}

/** A room is made for each join with the stored devices (empty: the system default). */
export type RoomFactory = (devices: { inputDeviceId: string; outputDeviceId: string }) => VoiceRoom;
