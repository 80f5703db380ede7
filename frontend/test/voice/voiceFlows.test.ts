// Two asynchronous flows of the voice client meeting: each case holds one step on a deferred,
// lets the other flow run, then settles the held step and checks that nothing of the old flow
// reaches the new state.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { micOffDeadlineMs, roomCallDeadlineMs, positionsDeadlineMs, positionsPollMs, voiceTickMs, voiceTokenDeadlineMs } from '../../src/voice/constants';
import { decideAudible, readPositions } from '../../src/voice/proximity';
import type { VoiceClient } from '../../src/voice/VoiceClient';
import { connectedToken, deferred, FakeRoom, FakeTrack, holdNextConnect, noPushToTalk } from './fakes';
import { advance, joined, peer, positions, settle, start, type T } from './harness';

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

const never = () => new Promise<never>(() => {});

// A pass whose call never answers, then a leave and a join; bob speaks in the new room.
async function rejoinedWhileAPassHangs() {
  const { t, c } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
  t.positions.mockImplementationOnce(never);
  void c.applyProximityVolumes();
  await settle();
  await c.disconnectVoice();
  await c.connectVoice();
  await settle();
  t.room.addRemote('bob');
  return { t, c, bob: t.room.subscribe('bob') };
}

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

  it("a call of the old room left hanging does not hold the passes the next room's events ask for", async () => {
    const { t, c, bob } = await rejoinedWhileAPassHangs();
    await settle();
    expect(bob.volume).toBe(1);
    // nor, once given up, the ones asked for after it
    await advance(positionsDeadlineMs);
    const n = t.positions.mock.calls.length;
    void c.applyProximityVolumes();
    await settle();
    expect(t.positions.mock.calls.length).toBe(n + 1);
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


/** records every published state that shows "Muted" over a microphone the other players can hear */
function watchMutedOverLive(c: VoiceClient, t: T) {
  const seen: string[] = [];
  c.subscribe(() => {
    const s = c.getState();
    if (s.connected && s.muted && t.room.micLive) seen.push(JSON.stringify({ muted: s.muted, deafened: s.deafened }));
  });
  return seen;
}

/** records every change of `muted` and of the failure line */
function watchMicState(c: VoiceClient) {
  const states: object[] = [];
  let last = JSON.stringify({ muted: c.getState().muted, actionFailure: c.getState().actionFailure });
  c.subscribe(() => {
    const now = JSON.stringify({ muted: c.getState().muted, actionFailure: c.getState().actionFailure });
    if (now !== last) states.push(JSON.parse(now));
    last = now;
  });
  return states;
}

/** whether the call answers without any more time passing than a few turns of the event loop */
async function answersAtOnce(call: Promise<unknown>) {
  let answered = false;
  void call.then(
    () => (answered = true),
    () => (answered = true),
  );
  await settle();
  return answered;
}

describe('a mute or a deafen acts at once, whatever microphone request still waits', () => {
  const pending = {
    'an input switch': async (c: VoiceClient, room: FakeRoom, held: Held) => {
      room.switchOutcomes = [held];
      void c.setInputDevice('usb-mic');
    },
    'an unmute': async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.setMicMuted(true, false);
      room.micOutcomes = [held];
      void c.setMicMuted(false, false);
    },
    'an unmute whose capture is already live': async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.setMicMuted(true, false);
      room.micOutcomes = [{ takesEffect: held }];
      void c.setMicMuted(false, false);
    },
    "an unmute's processor": async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.setMicMuted(true, false);
      room.processor = undefined;
      room.processorOutcomes = [held];
      void c.setMicMuted(false, false);
    },
    'an undeafen': async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.toggleDeafen();
      room.micOutcomes = [held];
      void c.toggleDeafen();
    },
  };
  const acts = {
    mute: (c: VoiceClient) => c.setMicMuted(true, false),
    'push-to-talk released': (c: VoiceClient) => c.setMicMuted(true, false),
    deafen: (c: VoiceClient) => (c.getState().deafened ? Promise.resolve() : c.toggleDeafen()),
  };
  const cases = Object.keys(pending).flatMap((p) =>
    (Object.keys(acts) as (keyof typeof acts)[]).flatMap((act) =>
      (['answers late', 'fails late', 'never answers'] as const).flatMap((late) =>
        [false, true].map((serialised) => ({ pending: p as keyof typeof pending, act, late, serialised })),
      ),
    ),
  );
  it.each(cases)('$act while $pending hangs ($late; calls serialised by the room: $serialised)', async ({ pending: p, act, late, serialised }) => {
    const { t, c, room } = await joined();
    room.serialised = serialised;
    const held = deferred();
    await pending[p](c, room, held);
    await settle();
    const shown = watchMutedOverLive(c, t);

    expect(await answersAtOnce(acts[act](c))).toBe(true);
    expect(room.micLive).toBe(false);
    expect(c.getState()).toMatchObject({ connected: true, muted: true });

    if (late === 'answers late') held.resolve();
    if (late === 'fails late') held.reject(new Error('failed late'));
    await advance(3 * roomCallDeadlineMs);
    // the request that was overtaken turns nothing back on when it ends, nor shows a failure of
    // its own; a switch that did not happen still says so
    const switchFailed = p === 'an input switch' && late !== 'answers late';
    expect(room.micLive).toBe(false);
    expect(c.getState()).toMatchObject({ connected: true, muted: true, actionFailure: switchFailed ? 'Switch failed; old mic on.' : null });
    expect(shown).toEqual([]);
    // and the microphone answers the next request at once, or when the room client never will,
    // within the deadline, with the microphone off
    const unmuting = c.setMicMuted(false, false);
    // a processor being set holds no lock of the room client's
    if (serialised && late === 'never answers' && p !== "an unmute's processor") {
      await advance(roomCallDeadlineMs + micOffDeadlineMs);
      expect(await answersAtOnce(unmuting)).toBe(true);
      expect(c.getState()).toMatchObject({ muted: true, actionFailure: "Couldn't turn on the mic." });
      expect(room.micLive).toBe(false);
    } else {
      expect(await answersAtOnce(unmuting)).toBe(true);
      expect(c.getState().muted).toBe(!room.micLive);
    }
  });
});

describe('a microphone call that never answers fails within seconds, with the microphone off', () => {
  const cases = [
    { step: 'an unmute', live: false },
    { step: 'an unmute', live: true },
    { step: 'the join', live: false },
    { step: 'the join', live: true },
  ];
  it.each(cases)('$step whose enable hangs (capture live: $live)', async ({ step, live }) => {
    const { t, c } = await start();
    const held = deferred();
    const hang = live ? { takesEffect: held } : held;
    const room = holdNextConnect(t);
    room.autoConnect = true;
    if (step === 'the join') {
      room.micOutcomes = [hang];
      void c.connectVoice();
    } else {
      await c.setMicMuted(true, false);
      await c.connectVoice();
      await settle();
      room.micOutcomes = [hang];
      void c.setMicMuted(false, false);
    }
    await settle();
    const shown = watchMutedOverLive(c, t);
    await advance(roomCallDeadlineMs + micOffDeadlineMs);
    expect(c.getState()).toMatchObject({ connected: true, muted: true, actionFailure: "Couldn't turn on the mic." });
    expect(room.micLive).toBe(false);
    expect(shown).toEqual([]);
    // every later request is answered, and the enable answering at last turns nothing on
    expect(await answersAtOnce(c.toggleDeafen())).toBe(true);
    expect(await answersAtOnce(c.toggleDeafen())).toBe(true);
    held.resolve();
    await settle();
    expect(room.micLive).toBe(false);
    expect(c.getState().muted).toBe(true);
    // the room can be left and another joined, and its microphone comes on
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    expect(t.room).not.toBe(room);
    expect(c.getState().connected).toBe(true);
    await c.setMicMuted(false, false);
    expect(t.room.micLive).toBe(true);
  });

  it.each(['an unmute', 'an undeafen'])('%s given up at its deadline shows nothing when the microphone sends afterwards, which is turned off again', async (step) => {
    const { c, room } = await joined();
    await (step === 'an unmute' ? c.setMicMuted(true, false) : c.toggleDeafen());
    const held = deferred();
    room.micOutcomes = [held];
    void (step === 'an unmute' ? c.setMicMuted(false, false) : c.toggleDeafen());
    await advance(roomCallDeadlineMs + micOffDeadlineMs);
    expect(c.getState()).toMatchObject({ connected: true, muted: true, actionFailure: "Couldn't turn on the mic." });
    const states = watchMicState(c);
    held.resolve();
    await settle();
    expect(states).toEqual([]);
    expect(room.micLive).toBe(false);
  });

  it.each(['an unmute', 'the join'])('%s whose processor never answers', async (step) => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    room.autoConnect = true;
    if (step === 'the join') {
      room.processorOutcomes = [deferred()];
      void c.connectVoice();
    } else {
      await c.setMicMuted(true, false);
      await c.connectVoice();
      await settle();
      room.processorOutcomes = [deferred()];
      void c.setMicMuted(false, false);
    }
    await advance(roomCallDeadlineMs + micOffDeadlineMs);
    expect(c.getState()).toMatchObject({ connected: true, muted: true, actionFailure: "Couldn't turn on the mic." });
    expect(room.micLive).toBe(false);
    expect(await answersAtOnce(c.toggleDeafen())).toBe(true);
  });

  it.each([
    { held: 'the attributes publish', setup: (t: T) => (holdNextConnect(t).attributeOutcomes = [deferred()]) },
    { held: 'the first keybinds read', setup: (t: T) => t.keybinds.mockImplementation(never) },
  ])('a join goes on when $held never answers', async ({ setup }) => {
    const { t, c } = await start(setup);
    if (t.nextRoom) t.nextRoom.autoConnect = true;
    void c.connectVoice();
    await advance(roomCallDeadlineMs);
    await advance(positionsPollMs);
    expect(c.getState().connected).toBe(true);
    expect(t.positions).toHaveBeenCalled();
    // with the bindings unknown the room starts muted, as with push-to-talk bound
    expect(t.room.micLive).toBe(!c.getState().muted);
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    expect(t.rooms).toHaveLength(2);
  });

  it('a room dropped after a join whose enable hung is joined again at the next tick', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    room.autoConnect = true;
    room.micOutcomes = [deferred()];
    void c.connectVoice();
    await advance(roomCallDeadlineMs + micOffDeadlineMs);
    room.handlers!.disconnected('other');
    await advance(voiceTickMs);
    expect(t.rooms).toHaveLength(2);
    expect(c.getState()).toMatchObject({ connected: true, reconnecting: null });
  });
});

type Held = ReturnType<typeof deferred<void>>;

describe('the panel shows the microphone live from the moment it sends, while its request still waits', () => {
  const steps = {
    "an unmute's enable": async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.setMicMuted(true, false);
      room.micOutcomes = [{ takesEffect: held }];
      void c.toggleMute();
    },
    "an unmute's processor": async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.setMicMuted(true, false);
      room.processor = undefined;
      room.processorOutcomes = [held];
      void c.toggleMute();
    },
    "an undeafen's enable": async (c: VoiceClient, room: FakeRoom, held: Held) => {
      await c.toggleDeafen();
      room.micOutcomes = [{ takesEffect: held }];
      void c.toggleDeafen();
    },
  };
  // what the player sees in the end: a failed unmute falls back to the default input, which works
  const shownAfter = (step: keyof typeof steps, late: 'answers late' | 'fails late' | 'never answers') =>
    late === 'answers late' || (late === 'fails late' && step === "an unmute's enable")
      ? { muted: false, actionFailure: null }
      : { muted: true, actionFailure: "Couldn't turn on the mic." };
  const cases = (Object.keys(steps) as (keyof typeof steps)[]).flatMap((step) =>
    (['answers late', 'fails late', 'never answers'] as const).map((late) => ({ step, late })),
  );
  it.each(cases)('$step hangs with the microphone sending, then $late', async ({ step, late }) => {
    const { t, c, room } = await joined();
    const held = deferred();
    const overLive = watchMutedOverLive(c, t);
    const sounds = t.sounds.length;
    await steps[step](c, room, held);
    await settle();
    // heard, and shown so, while the request still waits
    expect(room.micLive).toBe(true);
    expect(c.getState().muted).toBe(false);
    await advance(roomCallDeadlineMs / 2);
    expect(c.getState().muted).toBe(!room.micLive);

    if (late === 'answers late') held.resolve();
    if (late === 'fails late') held.reject(new Error('failed late'));
    await advance(3 * roomCallDeadlineMs);
    expect(c.getState()).toMatchObject({ connected: true, ...shownAfter(step, late) });
    expect(room.micLive).toBe(!c.getState().muted);
    expect(overLive).toEqual([]);
    // the unmute sounds once, when the microphone comes on
    const unmuteSounds = t.sounds.slice(sounds).filter((s) => s === 'unmute_sound.mp3');
    expect(unmuteSounds).toHaveLength(step.startsWith('an unmute') ? 1 : 0);
  });
});

describe('a late step of a room that was left changes nothing in the next one', () => {
  const steps = {
    "an unmute's enable": {
      before: (c: VoiceClient) => c.setMicMuted(true, false),
      hold: (room: FakeRoom, held: Held) => (room.micOutcomes = [held]),
      act: (c: VoiceClient) => c.setMicMuted(false, false),
      next: { muted: true, live: false },
    },
    "an unmute's processor": {
      before: (c: VoiceClient) => c.setMicMuted(true, false),
      hold: (room: FakeRoom, held: Held) => (room.processorOutcomes = [held]),
      act: (c: VoiceClient) => c.setMicMuted(false, false),
      // the microphone was sent, and so shown on, before the processor was asked for
      next: { muted: false, live: true },
    },
    "an undeafen's enable": {
      before: (c: VoiceClient) => c.toggleDeafen(),
      hold: (room: FakeRoom, held: Held) => (room.micOutcomes = [held]),
      act: (c: VoiceClient) => c.toggleDeafen(),
      next: { muted: true, live: false },
    },
    "an undeafen's processor": {
      before: (c: VoiceClient) => c.toggleDeafen(),
      hold: (room: FakeRoom, held: Held) => (room.processorOutcomes = [held]),
      act: (c: VoiceClient) => c.toggleDeafen(),
      // the microphone was sent, and so shown on, before the processor was asked for
      next: { muted: false, live: true },
    },
    "a mute's turn-off": {
      before: async () => {},
      hold: (room: FakeRoom, held: Held) => (room.micOutcomes = [held]),
      act: (c: VoiceClient) => c.setMicMuted(true, false),
      next: { muted: false, live: true },
    },
    "a deafen's turn-off, undeafened in the next room": {
      before: async () => {},
      hold: (room: FakeRoom, held: Held) => (room.micOutcomes = [held]),
      act: (c: VoiceClient) => c.toggleDeafen(),
      inNext: (c: VoiceClient) => c.toggleDeafen(),
      next: { muted: false, live: true },
    },
  } as Record<string, { before: (c: VoiceClient) => Promise<void>; hold: (room: FakeRoom, held: Held) => void; act: (c: VoiceClient) => Promise<void>; inNext?: (c: VoiceClient) => Promise<void>; next: { muted: boolean; live: boolean } }>;
  const cases = (Object.keys(steps) as (keyof typeof steps)[]).flatMap((step) =>
    (['answers', 'never answers'] as const).map((late) => ({ step, late })),
  );
  it.each(cases)('$step held over a leave and a join, then it $late', async ({ step, late }) => {
    const s = steps[step];
    const { t, c } = await start();
    await s.before(c);
    await c.connectVoice();
    await settle();
    const old = t.room;
    const held = deferred();
    s.hold(old, held);
    void s.act(c).catch(() => {});
    await settle();
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    const next = t.room;
    expect(next).not.toBe(old);
    await s.inNext?.(c);
    expect({ muted: c.getState().muted, live: next.micLive }).toEqual(s.next);
    const shown = watchMutedOverLive(c, t);
    const states = watchMicState(c);
    const processors = t.processors.length;
    if (late === 'answers') held.resolve();
    await advance(3 * roomCallDeadlineMs);
    expect(states).toEqual([]);
    expect({ muted: c.getState().muted, live: next.micLive }).toEqual(s.next);
    expect(shown).toEqual([]);
    // nothing more is made for the room that was left
    expect(t.processors.length).toBe(processors);
  });

  const joinSteps = {
    enable: (room: FakeRoom, held: Held) => (room.micOutcomes = [held]),
    processor: (room: FakeRoom, held: Held) => (room.processorOutcomes = [held]),
  };
  const joinCases = (Object.keys(joinSteps) as (keyof typeof joinSteps)[]).flatMap((step) =>
    (['answers', 'fails'] as const).flatMap((outcome) =>
      (['comes on', "can't come on"] as const).map((nextMic) => ({ step, outcome, nextMic })),
    ),
  );
  it.each(joinCases)("the join's $step held over a leave, then it $outcome: the next room's microphone $nextMic and keeps its state", async ({ step, outcome, nextMic }) => {
    const { t, c } = await start();
    const first = holdNextConnect(t);
    first.autoConnect = true;
    const held = deferred();
    joinSteps[step](first, held);
    void c.connectVoice();
    await settle();
    await c.disconnectVoice();
    const second = holdNextConnect(t);
    second.autoConnect = true;
    if (nextMic === "can't come on") second.micOutcomes = [new Error('NotAllowedError')];
    await c.connectVoice();
    await settle();
    const expected = nextMic === 'comes on' ? { muted: false, actionFailure: null } : { muted: true, actionFailure: "Couldn't turn on the mic." };
    expect(c.getState()).toMatchObject({ connected: true, ...expected });
    const processors = t.processors.length;
    const states = watchMicState(c);
    if (outcome === 'answers') held.resolve();
    else held.reject(new Error('failed late'));
    await advance(3 * roomCallDeadlineMs);
    expect(states).toEqual([]);
    expect(second.micLive).toBe(nextMic === 'comes on');
    // nothing more is made for the room that was left
    expect(t.processors.length).toBe(processors);
  });

  it.each([
    { held: 'the attributes publish', hold: (room: FakeRoom, d: Held) => (room.attributeOutcomes = [d]) },
    { held: "the microphone's enable", hold: (room: FakeRoom, d: Held) => (room.micOutcomes = [d]) },
  ])('the rest of a join that was left while $held waited starts no proximity passes', async ({ hold }) => {
    const { t, c } = await start();
    const first = holdNextConnect(t);
    first.autoConnect = true;
    const held = deferred();
    hold(first, held);
    void c.connectVoice();
    await settle();
    await c.disconnectVoice();
    const calls = t.positions.mock.calls.length;
    held.resolve();
    await advance(3 * roomCallDeadlineMs);
    expect(t.positions.mock.calls.length).toBe(calls);
    expect(first.micLive).toBe(false);
  });

  it("a track the room that was left subscribes is neither held nor played", async () => {
    const { c, room } = await joined(['bob']);
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    const late = new FakeTrack();
    room.handlers!.trackSubscribed(late, 'bob');
    await settle();
    expect(late.elements).toEqual([]);
    expect(late.volumes).toEqual([]);
  });

  it("a pass of the room that was left silences nobody in the next one when its call never answers", async () => {
    const { bob } = await rejoinedWhileAPassHangs();
    await advance(positionsPollMs);
    expect(bob.volume).toBe(1);
    const from = bob.volumes.length;
    // the old room's call is given up here
    await advance(positionsDeadlineMs - positionsPollMs);
    expect(bob.volumes.slice(from)).not.toContain(0);
  });

  it('a connect that answers after the player left and joined again is disconnected and changes nothing', async () => {
    const { t, c } = await start();
    const first = holdNextConnect(t);
    void c.connectVoice();
    await settle();
    await c.disconnectVoice();
    const reconnecting: unknown[] = [];
    c.subscribe(() => c.getState().reconnecting && reconnecting.push(c.getState().reconnecting));
    // joins again at once, without a retry countdown
    await c.connectVoice();
    await settle();
    expect(reconnecting).toEqual([]);
    expect(t.rooms).toHaveLength(2);
    expect(c.getState()).toMatchObject({ connected: true, reconnecting: null });
    const next = t.room;
    first.connectResult.resolve();
    await settle();
    expect(first.disconnected).toBe(true);
    expect(first.micLive).toBe(false);
    expect(t.room).toBe(next);
    expect(c.getState()).toMatchObject({ connected: true, connectedCount: 1 });
  });
});

describe('input devices chosen one after another', () => {
  it.each(['answers in time', 'answers after its deadline'] as const)(
    'a choice made while the join switches to an earlier one is the one captured; the earlier switch %s',
    async (late) => {
      const { t, c } = await start();
      const room = holdNextConnect(t);
      void c.connectVoice();
      await settle();
      await c.setInputDevice('mic-a');
      const switching = deferred();
      room.switchOutcomes = [switching];
      room.connectResult.resolve();
      await settle();
      const chosen = c.setInputDevice('mic-b');
      await settle();
      if (late === 'answers after its deadline') await advance(roomCallDeadlineMs);
      switching.resolve();
      await chosen;
      await advance(roomCallDeadlineMs);
      expect(c.getState().inputDeviceId).toBe('mic-b');
      expect(room.capture?.device).toBe('mic-b');
    },
  );

  it('a choice replaced before its turn is never switched to', async () => {
    const { c, room } = await joined();
    const switching = deferred();
    room.switchOutcomes = [switching];
    void c.setInputDevice('mic-a');
    await settle();
    void c.setInputDevice('mic-b');
    void c.setInputDevice('mic-c');
    await settle();
    switching.resolve();
    await settle();
    expect(room.journal.filter((l) => l.startsWith('switch audioinput'))).toEqual([
      'switch audioinput "mic-a" exact=true',
      'switch audioinput "mic-c" exact=true',
    ]);
    expect(room.capture?.device).toBe('mic-c');
  });
});

describe('the token tick', () => {
  it('a voice_token call that never answers does not stop the ticks after it', async () => {
    const { t } = await start();
    t.token.mockImplementationOnce(never);
    await advance(voiceTickMs);
    const n = t.token.mock.calls.length;
    await advance(60000);
    expect(t.token.mock.calls.length - n).toBeGreaterThanOrEqual(60000 / (voiceTickMs + voiceTokenDeadlineMs));
  });

  it('an answer that comes after its deadline changes nothing', async () => {
    const { t, c } = await start();
    const held = deferred<typeof connectedToken>();
    t.token.mockReturnValueOnce(held.promise);
    t.token.mockResolvedValue({ connected: false });
    await advance(voiceTickMs + voiceTokenDeadlineMs);
    expect(c.getState().voiceAvailable).toBe(false);
    held.resolve({ ...connectedToken });
    await settle();
    expect(c.getState().voiceAvailable).toBe(false);
  });
});
