// A page for the browser test of the voice room's microphone: the page's own LiveKit adapter joins
// a room, publishes the (fake) microphone and puts the page's microphone processor on it, as the
// voice client does. Every capture the page opens is kept, so the test can tell which still run.
import { MicGainProcessor } from '../../src/voice/audio/MicGainProcessor';
import { createLiveKitRoom } from '../../src/voice/livekitRoom';
import type { RoomEventHandlers, VoiceRoom } from '../../src/voice/room';

declare global {
  interface Window {
    __cspViolations: string[];
    __micRoom: typeof micRoom;
  }
}

window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));

const opened: MediaStreamTrack[] = [];
const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
navigator.mediaDevices.getUserMedia = async (constraints) => {
  const stream = await getUserMedia(constraints);
  opened.push(...stream.getAudioTracks());
  return stream;
};

const ignore = () => {};
const handlers: RoomEventHandlers = {
  participantConnected: ignore,
  participantDisconnected: ignore,
  trackMuted: ignore,
  trackUnmuted: ignore,
  attributesChanged: ignore,
  connectionStateChanged: ignore,
  trackSubscribed: ignore,
  trackUnsubscribed: ignore,
  activeSpeakersChanged: ignore,
  disconnected: ignore,
};

let room: VoiceRoom;
let processor: MicGainProcessor;

// A hold on what the room client asks of the connection's senders, so that an operation of its
// can be kept waiting after the capture is already heard.
let senderHold: Promise<void> | null = null;
let releaseSenders = () => {};
const replaceTrack = RTCRtpSender.prototype.replaceTrack;
RTCRtpSender.prototype.replaceTrack = async function (this: RTCRtpSender, track: MediaStreamTrack | null) {
  if (senderHold) await senderHold;
  return replaceTrack.call(this, track);
};

/** An enabling the test watches as the voice client would: shown on once it sends, or once it answers. */
let watched = { shown: 'muted', answer: 'none' };

/** An operation's outcome as the test reads it: "ok" or the error's message. */
const outcome = (p: Promise<unknown>) => p.then(
  () => 'ok',
  (e: unknown) => (e instanceof Error ? `${e.name}: ${e.message}` : String(e)),
);

const micRoom = {
  /** Joins, turns the microphone on and puts the processor (noise suppression on) on it. */
  async join(url: string, token: string) {
    room = createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });
    room.setHandlers(handlers);
    await room.connect(url, token);
    await room.localParticipant.setMicrophoneEnabled(true);
    processor = new MicGainProcessor(1, true);
    await room.localParticipant.micTrack()!.setProcessor(processor);
  },

  /** The microphones the page can choose from, without the platform's aliases. */
  async inputs() {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices.filter((d) => d.kind === 'audioinput' && d.deviceId !== 'default' && d.deviceId !== 'communications').map((d) => d.deviceId);
  },

  switchInput: (id: string, exact = true) => outcome(room.switchActiveDevice('audioinput', id, exact)),
  setMicrophone: (on: boolean) => outcome(room.localParticipant.setMicrophoneEnabled(on)),
  stopCapture: () => room.localParticipant.stopMicCapture(),

  holdSenders() {
    senderHold = new Promise((r) => (releaseSenders = r));
  },
  releaseSenders() {
    senderHold = null;
    releaseSenders();
  },
  /** Starts enabling the microphone, telling when it sends; `watched()` gives how it stands. */
  enableWatched() {
    const w = (watched = { shown: 'muted', answer: 'pending' });
    void outcome(room.localParticipant.setMicrophoneEnabled(true, () => (w.shown = 'live'))).then((answer) => {
      w.answer = answer;
      if (answer === 'ok') w.shown = 'live';
    });
  },
  watched: () => ({ ...watched }),

  /** The capture under the processor, what the processor sends, and the captures still running. */
  state() {
    return {
      device: processor.track?.getSettings().deviceId ?? null,
      capture: processor.track?.readyState ?? null,
      sent: processor.processedTrack?.readyState ?? null,
      liveCaptures: opened.filter((t) => t.readyState === 'live').map((t) => t.getSettings().deviceId),
    };
  },

  leave: () => room.disconnect(),
};

window.__micRoom = micRoom;
