// A voice client over the fakes, started and joined the way the page does it, and stopped after each test.
import { afterEach, vi } from 'vitest';
import { VoiceClient } from '../../src/voice/VoiceClient';
import { fakeDeps, type FakeTrack } from './fakes';

export type T = ReturnType<typeof fakeDeps>;

export const settle = async () => {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
};
export const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

const clients: VoiceClient[] = [];
afterEach(() => {
  for (const c of clients.splice(0)) c.stop();
});

/** `c`, stopped after the test */
export function stopAfterTest(c: VoiceClient) {
  clients.push(c);
  return c;
}

export async function start(setup: (t: T) => void = () => {}) {
  const t = fakeDeps();
  setup(t);
  const c = stopAfterTest(new VoiceClient(t.deps));
  c.start();
  await settle();
  return { t, c };
}

/** a client joined to a room with the given remote participants, their audio subscribed */
export async function joined(remotes: string[] = [], setup: (t: T) => void = () => {}) {
  const { t, c } = await start(setup);
  await c.connectVoice();
  await settle();
  const room = t.room;
  const tracks: Record<string, FakeTrack> = {};
  for (const id of remotes) {
    room.addRemote(id);
    tracks[id] = room.subscribe(id);
  }
  await settle();
  return { t, c, room, tracks };
}

export const positions = (peers: object[], self = { x: 0, y: 0, yaw: 0 }) => ({ connected: true, self, peers });
export const peer = (userId: string, x: number, radius = 100, canBroadcastAll = false) => ({ userId, x, y: 0, audibleRadiusUnits: radius, canBroadcastAll });
