// Two asynchronous flows of the voice client meeting: each case holds one step on a deferred,
// lets the other flow run, then settles the held step and checks that nothing of the old flow
// reaches the new state.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { decideAudible, readPositions } from '../../src/voice/proximity';
import type { VoiceClient } from '../../src/voice/VoiceClient';
import { deferred, FakeRoom, FakeTrack, holdNextConnect, noPushToTalk } from './fakes';
import { advance, joined, peer, positions, settle, start, type T } from './harness';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

const never = () => new Promise<never>(() => {});

describe('turning the microphone off fails closed', () => {
  const turnOffs = {
    mute: (c: VoiceClient) => c.setMicMuted(true),
    toggleMic: (c: VoiceClient) => c.toggleMute(),
    deafen: (c: VoiceClient) => c.toggleDeafen(),
    'binding push-to-talk': async (_c: VoiceClient, t: T) => {
      t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' });
      t.keybindsChanged();
    },
  };
  const cases = Object.keys(turnOffs).flatMap((op) =>
    (['hangs', 'fails'] as const).flatMap((turnOff) =>
      (['ok', 'fails'] as const).map((stop) => ({ op: op as keyof typeof turnOffs, turnOff, stop })),
    ),
  );
  it.each(cases)('$op: the turn-off $turnOff, stopping the capture $stop', async ({ op, turnOff, stop }) => {
    const { t, c, room } = await joined();
    expect(room.micLive).toBe(true);
    room.micOutcomes = [turnOff === 'hangs' ? deferred() : new Error('busy')];
    room.stopOutcomes = [stop];
    const shownOverLive: string[] = [];
    c.subscribe(() => {
      const s = c.getState();
      if (s.muted && s.connected && room.micLive) shownOverLive.push(JSON.stringify(s));
    });
    void turnOffs[op](c, t).catch(() => {});
    await advance(5000);

    expect(shownOverLive).toEqual([]);
    expect(room.micLive).toBe(false);
    expect(c.getState().muted).toBe(true);
    expect(room.disconnected).toBe(stop === 'fails');
    expect(c.getState().connected).toBe(stop !== 'fails');
    if (stop === 'fails') expect(c.getState().actionFailure).toBe("Mic stuck on; left voice.");
    // nothing stays queued behind the call that never answered
    let answered = false;
    void c.toggleMute().then(() => (answered = true));
    await advance(5000);
    expect(answered).toBe(true);
  });
});

describe('a step of a room that was left changes nothing in the next room', () => {
  const drops = {
    'the player disconnects': (c: VoiceClient) => c.disconnectVoice(),
    'the room drops': async (_c: VoiceClient, room: FakeRoom) => room.handlers!.disconnected('other'),
  };
  const cases = Object.keys(drops).flatMap((drop) =>
    (['fails', 'succeeds'] as const).map((enable) => ({ drop: drop as keyof typeof drops, enable })),
  );
  it.each(cases)('$drop while the join enables the microphone, which then $enable', async ({ drop, enable }) => {
    const { t, c } = await start();
    const first = holdNextConnect(t);
    first.autoConnect = true;
    const enabling = deferred();
    first.micOutcomes = [enabling];
    void c.connectVoice();
    await settle();
    expect(c.getState().connected).toBe(true);
    await drops[drop](c, first);
    if (enable === 'fails') enabling.reject(new Error('NotAllowedError'));
    else enabling.resolve();
    await settle();
    await c.connectVoice();
    await settle();
    const next = t.room;
    expect(next).not.toBe(first);
    expect(c.getState()).toMatchObject({ connected: true, muted: false, actionFailure: null });
    expect(next.micLive).toBe(true);
  });

  it.each([
    { device: 'input', choose: (c: VoiceClient) => c.setInputDevice('usb-mic') },
    { device: 'output', choose: (c: VoiceClient) => c.setOutputDevice('headset') },
  ])('an $device switch of a room that was left fails without a line in the next room', async ({ choose }) => {
    const { c, room } = await joined();
    const switching = deferred();
    room.switchOutcomes = [switching];
    const chosen = choose(c).catch(() => {});
    await settle();
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    switching.reject(new Error('NotFoundError'));
    await chosen;
    await settle();
    expect(c.getState()).toMatchObject({ connected: true, actionFailure: null });
  });

  it('a microphone chosen while the join is still creating the capture is the one captured', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    room.autoConnect = true;
    const creating = deferred();
    room.micOutcomes = [creating];
    void c.connectVoice();
    await settle();
    expect(c.getState().connected).toBe(true);
    const chosen = c.setInputDevice('usb-mic');
    await settle();
    creating.resolve();
    await chosen;
    await settle();
    expect(room.capture).toEqual({ device: 'usb-mic', stopped: false });
    expect(c.getState()).toMatchObject({ inputDeviceId: 'usb-mic', actionFailure: null, muted: false });
  });
});

describe('positions answers fetched before a change of who may be heard', () => {
  const changes = {
    'a deafen and an undeafen': async (c: VoiceClient) => {
      await c.toggleDeafen();
      await c.toggleDeafen();
    },
    'a leave and a new join': async (c: VoiceClient) => {
      await c.disconnectVoice();
      await c.connectVoice();
    },
    'the room dropping and a new join': async (c: VoiceClient, t: T) => {
      t.room.handlers!.disconnected('other');
      await c.connectVoice();
    },
  };
  it.each(Object.keys(changes) as (keyof typeof changes)[])('%s: the older answer changes nothing', async (change) => {
    // the service places bob out of range, except in the answer held back
    const { t, c, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 500)])));
    const held = deferred<unknown>();
    t.positions.mockReturnValueOnce(held.promise);
    void c.applyProximityVolumes();
    await settle();
    await changes[change](c, t);
    await settle();
    const bobs: FakeTrack[] = [tracks.bob];
    if (t.room.remotes.length === 0) {
      t.room.addRemote('bob');
      bobs.push(t.room.subscribe('bob'));
      await settle();
    }
    const setsBefore = bobs.map((b) => b.volumes.length);
    held.resolve(positions([peer('bob', 1)]));
    await settle();
    expect(bobs.map((b, i) => b.volumes.slice(setsBefore[i]).filter((v) => v > 0))).toEqual(bobs.map(() => []));
    expect(bobs.at(-1)!.volume ?? 0).toBe(0);
  });
});

describe('the pass schedule', () => {
  it('passes go out every 2 s while calls hang, and an abandoned call still silences at its deadline', async () => {
    const { t, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
    expect(tracks.bob.volume).toBe(1);
    t.positions.mockImplementation(never);
    const n = t.positions.mock.calls.length;
    const counts: number[] = [];
    for (let i = 0; i < 4; i++) {
      await advance(2000);
      counts.push(t.positions.mock.calls.length - n);
    }
    expect(counts).toEqual([1, 2, 3, 4]);
    expect(tracks.bob.volume).toBe(0);
  });

  it('a call of the old room left hanging does not hold the first pass of the next room', async () => {
    const { t, c } = await joined(['bob']);
    t.positions.mockImplementationOnce(never);
    void c.applyProximityVolumes();
    await settle();
    const n = t.positions.mock.calls.length;
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    expect(t.positions.mock.calls.length).toBe(n + 1);
  });
});

describe('one player listed more than once in a positions answer', () => {
  const far = peer('bob', 500, 100);
  const near = peer('bob', 5, 100);
  it.each([
    { entries: [far, near], attr: '0', audible: false },
    { entries: [near, far], attr: '0', audible: false },
    { entries: [near, near], attr: '0', audible: true },
    { entries: [{ ...far, canBroadcastAll: true }, far], attr: '1', audible: false },
    { entries: [far, { ...far, canBroadcastAll: true }], attr: '1', audible: false },
    { entries: [{ ...far, canBroadcastAll: true }, { ...far, canBroadcastAll: true }], attr: '1', audible: true },
  ])('entries $entries with broadcast attribute $attr: audible $audible', async ({ entries, attr, audible }) => {
    const answer = readPositions(positions(entries))!;
    const remotes = [{ identity: 'bob', attributes: { voiceBroadcastAll: attr } }];
    expect(decideAudible(answer, remotes, { listenToAll: false, canUseVoiceDebug: false })[0].audible).toBe(audible);

    const { c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions(entries)));
    room.remotes[0].attributes = { voiceBroadcastAll: attr };
    await c.applyProximityVolumes();
    expect(tracks.bob.volume).toBe(audible ? 1 : 0);
  });
});

