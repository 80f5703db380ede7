// The LiveKit adapter's microphone: which capture runs after a switch or a stop, over a fake
// room client that records what it is asked.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCapture } from './fakes';

const lk = vi.hoisted(() => ({
  journal: [] as string[],
  track: null as null | {
    mediaStreamTrack: unknown;
    isMuted: boolean;
    constraints: Record<string, unknown>;
    replaceTrack(t: unknown): Promise<unknown>;
    restartTrack(): Promise<void>;
  },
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
      setMicrophoneEnabled: async (on: boolean) => {
        lk.journal.push(`room mic ${on ? 'on' : 'off'}`);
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
beforeEach(() => {
  lk.journal = [];
  opens = [];
  const builtIn = new FakeCapture('built-in', lk.journal);
  lk.track = {
    mediaStreamTrack: builtIn,
    isMuted: false,
    constraints: { deviceId: 'built-in', echoCancellation: true },
    async restartTrack() {
      const device = (this.constraints.deviceId as { exact?: string }).exact ?? String(this.constraints.deviceId);
      lk.journal.push(`restart ${device}`);
      this.mediaStreamTrack = new FakeCapture(device, lk.journal);
    },
    async replaceTrack(next) {
      lk.journal.push(`swap ${(next as FakeCapture).device}`);
      this.mediaStreamTrack = next;
      return this;
    },
  };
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

const capture = () => lk.track!.mediaStreamTrack as FakeCapture;

describe('the LiveKit room’s microphone', () => {
  it('a switch opens the new input before the running capture stops', async () => {
    const room = createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });
    await room.switchActiveDevice('audioinput', 'usb', true);
    expect(lk.journal).toEqual(['open {"exact":"usb"}', 'swap usb', 'stop built-in']);
    expect(capture()).toMatchObject({ device: 'usb', readyState: 'live' });
    expect(lk.room!.options.audioCaptureDefaults.deviceId).toEqual({ exact: 'usb' });
  });

  it('a switch to an input that cannot be opened keeps the running capture', async () => {
    const room = createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });
    opens = [new Error('NotFoundError')];
    await expect(room.switchActiveDevice('audioinput', 'gone', true)).rejects.toThrow('NotFoundError');
    expect(capture()).toMatchObject({ device: 'built-in', readyState: 'live' });
    expect(lk.journal).toEqual(['open {"exact":"gone"}']);
  });

  it('a capture stopped to silence the microphone stays stopped through a switch; the choice waits for the next enabling', async () => {
    const room = createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });
    expect(room.localParticipant.stopMicCapture()).toBe(true);
    lk.journal.length = 0;
    await room.switchActiveDevice('audioinput', 'usb', true);
    expect(lk.journal).toEqual([]);
    expect(capture().readyState).toBe('ended');
    expect(lk.track!.constraints).toEqual({ deviceId: { exact: 'usb' }, echoCancellation: true });
    expect(lk.room!.options.audioCaptureDefaults.deviceId).toEqual({ exact: 'usb' });
    // the room client takes its track for unmuted (turning it off never completed): enabling
    // opens a new capture on the chosen input itself
    await room.localParticipant.setMicrophoneEnabled(true);
    expect(lk.journal).toEqual(['restart usb']);
    expect(capture()).toMatchObject({ device: 'usb', readyState: 'live' });
  });

  it.each([
    { name: 'without a microphone track', muted: false, track: false },
    { name: 'with the microphone muted', muted: true, track: true },
  ])('$name the room client keeps the choice for the capture it opens later', async ({ muted, track }) => {
    if (!track) lk.track = null;
    else lk.track!.isMuted = muted;
    const room = createLiveKitRoom({ inputDeviceId: '', outputDeviceId: '' });
    await room.switchActiveDevice('audioinput', '', true);
    expect(lk.journal).toEqual(['room switch audioinput default exact=false']);
  });
});
