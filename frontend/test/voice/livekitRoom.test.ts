// The LiveKit adapter's microphone: which capture runs, and what is sent, after a switch, a stop or
// an enabling, over a fake room client that records what it is asked. The fake track keeps the
// room client's two tracks apart as it does: the capture (`_mediaStreamTrack`) and, under a
// processor, the processor's output, which `mediaStreamTrack` gives and the room sends. Replacing
// or restarting the capture restarts the processor on the new one, and the processor's output
// stays the same track. (The browser test e2e/micRoom.mjs runs the adapter on the real client.)
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCapture } from './fakes';

/** The room client's microphone track, as far as the adapter reaches into it. */
class FakeMicTrack {
  isMuted = false;
  providedByUser = false;
  constraints: Record<string, unknown> = { deviceId: 'built-in', echoCancellation: true };
  processor: { processedTrack: FakeCapture } | undefined;
  constructor(
    public _mediaStreamTrack: FakeCapture,
    private readonly journal: string[],
  ) {}

  get mediaStreamTrack() {
    return this.processor?.processedTrack ?? this._mediaStreamTrack;
  }

  getProcessor() {
    return this.processor;
  }

  /** as the client's setMediaStreamTrack: processor on the new capture, sent, then the old one stopped */
  private adopt(next: FakeCapture) {
    if (this.processor) this.journal.push(`processor on ${next.device}`);
    const old = this._mediaStreamTrack;
    if (!this.providedByUser && old !== next) old.stop();
    this._mediaStreamTrack = next;
  }

  async replaceTrack(next: FakeCapture, userProvided?: boolean) {
    this.providedByUser = userProvided ?? true;
    this.adopt(next);
    return this;
  }

  /** as the client's restart: the old capture is stopped before the new one is opened */
  async restartTrack() {
    this._mediaStreamTrack.stop();
    const device = (this.constraints.deviceId as { exact?: string }).exact ?? String(this.constraints.deviceId);
    this.journal.push(`reopen ${device}`);
    this.adopt(new FakeCapture(device, this.journal));
  }
}

const lk = vi.hoisted(() => ({
  journal: [] as string[],
  track: null as null | FakeMicTrack,
  room: null as null | { options: { audioCaptureDefaults: Record<string, unknown> }; switchActiveDevice: ReturnType<typeof vi.fn> },
}));

vi.mock('livekit-client', () => {
  class Room {
    options = { audioCaptureDefaults: {} as Record<string, unknown> };
    remoteParticipants = new Map();
    switchActiveDevice = vi.fn(async (kind: string, id: string, exact: boolean) => {
      lk.journal.push(`room switch ${kind} ${id} exact=${exact}`);
      return true;
    });
    localParticipant = {
      identity: 'me',
      getTrackPublication: () => (lk.track ? { track: lk.track } : undefined),
      // muting keeps the capture; unmuting a track whose capture ended opens a new one
      setMicrophoneEnabled: async (on: boolean) => {
        lk.journal.push(`room mic ${on ? 'on' : 'off'}`);
        const track = lk.track;
        if (!track || track.isMuted === !on) return;
        if (on && track._mediaStreamTrack.readyState === 'ended') await track.restartTrack();
        track.isMuted = !on;
      },
    };
    constructor() {
      lk.room = this;
    }
    on() {}
  }
  return {
    Room,
    ConnectionState: {},
    DisconnectReason: { DUPLICATE_IDENTITY: 'duplicate' },
    RoomEvent: {},
    Track: { Source: { Microphone: 'microphone' }, Kind: { Audio: 'audio' } },
  };
});

const { createLiveKitRoom } = await import('../../src/voice/livekitRoom');

let opens: ('ok' | Error)[] = [];
let processed: FakeCapture;
beforeEach(() => {
  lk.journal = [];
  opens = [];
  lk.track = new FakeMicTrack(new FakeCapture('built-in', lk.journal), lk.journal);
  processed = new FakeCapture('processed', lk.journal);
  lk.track.processor = { processedTrack: processed };
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: async ({ audio }: { audio: { deviceId: unknown } }) => {
        lk.journal.push(`open ${JSON.stringify(audio.deviceId)}`);
        const outcome = opens.shift() ?? 'ok';
        if (outcome !== 'ok') throw outcome;
        const device = typeof audio.deviceId === 'string' ? audio.deviceId : (audio.deviceId as { exact: string }).exact;
        return { getAudioTracks: () => [new FakeCapture(device, lk.journal)] };
      },
    },
  });
});

const capture = () => lk.track!._mediaStreamTrack;
const newRoom = () => createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });

describe('the LiveKit room’s microphone', () => {
  it('a switch opens the new input, puts it under the processor and only then stops the old capture; what is sent runs on', async () => {
    const room = newRoom();
    await room.switchActiveDevice('audioinput', 'usb', true);
    expect(lk.journal).toEqual(['open {"exact":"usb"}', 'processor on usb', 'stop built-in']);
    expect(capture()).toMatchObject({ device: 'usb', readyState: 'live' });
    expect(processed.readyState).toBe('live');
    expect(lk.room!.options.audioCaptureDefaults.deviceId).toEqual({ exact: 'usb' });
  });

  it('a switch to an input that cannot be opened keeps the running capture', async () => {
    const room = newRoom();
    opens = [new Error('NotFoundError')];
    await expect(room.switchActiveDevice('audioinput', 'gone', true)).rejects.toThrow('NotFoundError');
    expect(capture()).toMatchObject({ device: 'built-in', readyState: 'live' });
    expect(lk.journal).toEqual(['open {"exact":"gone"}']);
  });

  it.each([
    { name: 'turning off never answered', muted: false, enabling: ['reopen usb', 'processor on usb'] },
    { name: 'turning off answered late', muted: true, enabling: ['room mic on', 'reopen usb', 'processor on usb'] },
  ])('a stop ends the capture, never what is sent ($name); a switch waits for the next enabling', async ({ muted, enabling }) => {
    const room = newRoom();
    lk.track!.isMuted = muted;
    expect(room.localParticipant.stopMicCapture()).toBe(true);
    expect(lk.journal).toEqual(['stop built-in']);
    expect(processed.readyState).toBe('live');
    lk.journal.length = 0;
    await room.switchActiveDevice('audioinput', 'usb', true);
    expect(lk.journal).toEqual([]);
    expect(capture().readyState).toBe('ended');
    expect(lk.track!.constraints).toEqual({ deviceId: { exact: 'usb' }, echoCancellation: true });
    expect(lk.room!.options.audioCaptureDefaults.deviceId).toEqual({ exact: 'usb' });
    await room.localParticipant.setMicrophoneEnabled(true);
    expect(lk.journal).toEqual(enabling);
    expect(capture()).toMatchObject({ device: 'usb', readyState: 'live' });
    expect(processed.readyState).toBe('live');
  });

  it('a stop that leaves the capture running does not report it ended', () => {
    const room = newRoom();
    capture().stop = () => lk.journal.push('stop ignored');
    expect(room.localParticipant.stopMicCapture()).toBe(false);
  });

  it.each([
    { name: 'what is sent has ended', broken: () => processed.stop() },
    { name: 'the capture stays ended', broken: () => ((lk.track!.restartTrack = async () => {}), capture().stop()) },
  ])('an enabling after which the microphone sends nothing fails: $name', async ({ broken }) => {
    const room = newRoom();
    broken();
    await expect(room.localParticipant.setMicrophoneEnabled(true)).rejects.toThrow('the microphone sends nothing');
  });

  it.each([
    { name: 'without a microphone track', muted: false, track: false },
    { name: 'with the microphone muted', muted: true, track: true },
  ])('$name the room client keeps the choice for the capture it opens later', async ({ muted, track }) => {
    if (!track) lk.track = null;
    else lk.track!.isMuted = muted;
    const room = newRoom();
    await room.switchActiveDevice('audioinput', '', true);
    expect(lk.journal).toEqual(['room switch audioinput default exact=false']);
  });
});
