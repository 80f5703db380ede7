import { beforeEach, describe, expect, it, vi } from 'vitest';
import { planNextTick } from '../../src/voice/retrySchedule';
import { readStoredFlag, readStoredNumber, readStoredString } from '../../src/shared/storage';
import { VoiceClient } from '../../src/voice/VoiceClient';
import { connectedToken, deferred, FakeElement, fakeDeps, FakeRoom, FakeTrack, holdNextConnect, noPushToTalk } from './fakes';
import { advance, joined, peer, positions, settle, start, stopAfterTest, type T } from './harness';

let errors: ReturnType<typeof vi.spyOn>;
let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('the retry schedule', () => {
  it.each([
    [{ hasRoom: true, voiceEnabled: true, otherClientActive: false, retryAttempt: 3 }, { kind: 'steady', waitMs: 5000, retryAttempt: 0 }],
    [{ hasRoom: false, voiceEnabled: false, otherClientActive: false, retryAttempt: 2 }, { kind: 'steady', waitMs: 5000, retryAttempt: 0 }],
    [{ hasRoom: false, voiceEnabled: true, otherClientActive: true, retryAttempt: 2 }, { kind: 'steady', waitMs: 5000, retryAttempt: 0 }],
    [{ hasRoom: false, voiceEnabled: true, otherClientActive: false, retryAttempt: 0 }, { kind: 'retry', waitMs: 5000, attempt: 1, total: 5 }],
    [{ hasRoom: false, voiceEnabled: true, otherClientActive: false, retryAttempt: 2 }, { kind: 'retry', waitMs: 30000, attempt: 3 }],
    [{ hasRoom: false, voiceEnabled: true, otherClientActive: false, retryAttempt: 4 }, { kind: 'retry', waitMs: 300000, attempt: 5 }],
    [{ hasRoom: false, voiceEnabled: true, otherClientActive: false, retryAttempt: 5 }, { kind: 'giveUp', waitMs: 5000, retryAttempt: 0 }],
  ])('%j plans %j', (facts, plan) => {
    expect(planNextTick(facts)).toMatchObject(plan);
  });

  it('a join that keeps failing retries 5, 10, 30, 60 and 300 s apart with a countdown, then gives up', async () => {
    const { t, c } = await start((t) => {
      t.deps.createRoom = (devices) => {
        const room = new FakeRoom(devices, t.journal);
        room.connect = async () => {
          throw new Error('no route');
        };
        t.rooms.push(room);
        return room;
      };
    });
    await c.connectVoice();
    await settle();
    expect(c.getState().reconnecting).toEqual({ attempt: 1, total: 5, secondsLeft: 5 });
    await advance(1000);
    expect(c.getState().reconnecting?.secondsLeft).toBe(4);
    expect(errors).toHaveBeenCalledWith('[voice] failed to join the voice room:', expect.any(Error));

    const joinsAt: number[] = [];
    const t0 = Date.now() - 1000;
    for (const wait of [4000, 10000, 30000, 60000, 300000]) {
      const before = t.rooms.length;
      await advance(wait - 1);
      expect(t.rooms.length).toBe(before);
      await advance(1);
      expect(t.rooms.length).toBe(before + 1);
      joinsAt.push(Date.now() - t0);
    }
    expect(joinsAt).toEqual([5000, 15000, 45000, 105000, 405000]);
    expect(warnings).toHaveBeenCalledWith('[voice] gave up reconnecting after exhausting the retry schedule');
    expect(c.getState()).toMatchObject({ voiceEnabled: false, reconnecting: null });
    const tokensBefore = t.token.mock.calls.length;
    await advance(15000);
    expect(t.token.mock.calls.length).toBe(tokensBefore + 3);
    expect(t.rooms).toHaveLength(6);
  });

  it('while the service does not report the player in the game, the retries count without joins', async () => {
    const { t, c } = await start((t) => t.token.mockResolvedValue({ connected: false }));
    await c.connectVoice();
    await settle();
    expect(c.getState()).toMatchObject({ voiceAvailable: false, reconnecting: { attempt: 1 } });
    t.token.mockResolvedValue(connectedToken);
    await advance(5000);
    expect(c.getState()).toMatchObject({ connected: true, reconnecting: null });
  });

  it('keeps one pending tick whatever starts ticks', async () => {
    const { t, c } = await start();
    // another client holds the identity: focus ticks at once, each replacing the pending one
    await c.connectVoice();
    await settle();
    t.room.handlers!.disconnected('duplicateIdentity');
    expect(c.getState().otherClientActive).toBe(true);
    const n = t.token.mock.calls.length;
    t.focus();
    t.focus();
    await settle();
    expect(t.token.mock.calls.length).toBe(n + 2);
    await advance(5000);
    expect(t.token.mock.calls.length).toBe(n + 3);
    expect(t.rooms).toHaveLength(1);
    // a token answer that says not connected ends the hold; the next connected one joins again
    t.token.mockResolvedValueOnce({ connected: false });
    await advance(5000);
    expect(c.getState().otherClientActive).toBe(false);
    await advance(5000);
    expect(t.rooms).toHaveLength(2);
    expect(c.getState().connected).toBe(true);
  });

  it('a rejected token counts as not connected and leaves the room', async () => {
    const { t, c, room } = await joined();
    t.token.mockRejectedValue('HTTP 500');
    await advance(5000);
    expect(errors).toHaveBeenCalledWith('[voice] voice_token request failed:', 'HTTP 500');
    expect(room.disconnected).toBe(true);
    expect(c.getState()).toMatchObject({ connected: false, voiceAvailable: false, canUseVoiceDebug: false, voiceEnabled: true });
  });

  it('disconnecting drops a pending retry and goes back to the idle period; answers after the page is gone change nothing', async () => {
    const { t, c } = await start((t) => t.token.mockResolvedValue({ connected: false }));
    await c.connectVoice();
    await settle();
    await advance(5000);
    expect(c.getState().reconnecting?.attempt).toBe(2);
    await c.disconnectVoice();
    expect(c.getState()).toMatchObject({ voiceEnabled: false, reconnecting: null });
    const n = t.token.mock.calls.length;
    await advance(5000);
    expect(t.token.mock.calls.length).toBe(n + 1);

    const held = deferred<never>();
    t.token.mockReturnValue(held.promise);
    await advance(5000);
    c.stop();
    held.resolve(connectedToken as never);
    await advance(60000);
    expect(c.getState().voiceAvailable).toBe(false);
    expect(t.token.mock.calls.length).toBe(n + 2);
  });
});

describe('the participant count', () => {
  it('counts the player while a join is under way and nobody once the connect fails', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    void c.connectVoice().catch(() => {});
    await advance(1);
    expect(c.getState().connectedCount).toBe(1);
    room.connectResult.reject(new Error('refused'));
    await advance(1);
    expect(c.getState().connected).toBe(false);
    expect(c.getState().connectedCount).toBe(0);
  });
});

describe('the trouble banner', () => {
  it.each([
    { name: 'a connect that hangs past 12 s raises it', after: 12000, outcome: 'hang', trouble: true },
    { name: 'a connect that fails within 12 s does not', after: 11000, outcome: 'fail', trouble: false },
    { name: 'a connect that succeeds within 12 s does not', after: 11000, outcome: 'ok', trouble: false },
  ])('$name', async ({ after, outcome, trouble }) => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    void c.connectVoice();
    await advance(after - 1);
    expect(c.getState().connectionTrouble).toBe(false);
    if (outcome === 'fail') room.connectResult.reject(new Error('refused'));
    if (outcome === 'ok') room.connectResult.resolve();
    await advance(1);
    await advance(20000);
    expect(c.getState().connectionTrouble).toBe(trouble);
  });

  it('a joined room out of the connected state for 12 s raises it; connected again, or dismissed, lowers it', async () => {
    const { c, room } = await joined();
    room.handlers!.connectionStateChanged('reconnecting');
    await advance(11999);
    expect(c.getState().connectionTrouble).toBe(false);
    await advance(1);
    expect(c.getState().connectionTrouble).toBe(true);
    room.handlers!.connectionStateChanged('connected');
    expect(c.getState().connectionTrouble).toBe(false);
    room.handlers!.connectionStateChanged('signalReconnecting');
    room.handlers!.connectionStateChanged('reconnecting');
    await advance(12000);
    c.dismissConnectionTrouble();
    expect(c.getState().connectionTrouble).toBe(false);
    // a disconnected room disarms the timer; the banner keeps its value
    room.handlers!.connectionStateChanged('reconnecting');
    room.handlers!.disconnected('other');
    await advance(20000);
    expect(c.getState().connectionTrouble).toBe(false);
  });
});

describe('joining', () => {
  const cases = [
    {
      name: 'unmuted: the microphone comes on with its processor, then the first pass',
      setup: async () => {},
      muted: false,
      steps: ['attributes {"voiceDeafened":"0","voiceBroadcastAll":"0"}', 'mic on', 'mic on done', 'processor isle-tanr-mic-gain'],
    },
    {
      name: 'push-to-talk bound: muted, no track, no processor',
      setup: async (t: T) => void t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' }),
      muted: true,
      steps: ['attributes {"voiceDeafened":"0","voiceBroadcastAll":"0"}', 'mic off', 'mic off done'],
    },
    {
      name: 'the first keybinds read failed: muted rather than open',
      setup: async (t: T) => void t.keybinds.mockRejectedValue('bridge down'),
      muted: true,
      steps: ['attributes {"voiceDeafened":"0","voiceBroadcastAll":"0"}', 'mic off', 'mic off done'],
    },
    {
      name: 'deafened before joining: the attribute says so and the microphone stays off',
      setup: async (_t: T, c: VoiceClient) => c.toggleDeafen(),
      muted: true,
      steps: ['attributes {"voiceDeafened":"1","voiceBroadcastAll":"0"}', 'mic off', 'mic off done'],
      // deafened: no positions request goes out
      passes: 0,
    },
  ];
  it.each(cases)('$name', async ({ setup, muted, steps, passes = 1 }) => {
    const t = fakeDeps();
    const c = stopAfterTest(new VoiceClient(t.deps));
    await setup(t, c);
    c.start();
    await settle();
    const positionsBefore = t.positions.mock.calls.length;
    await c.connectVoice();
    await settle();
    expect(t.journal).toEqual([
      'create in="" out=""',
      'mixer',
      'handlers',
      'connect wss://voice.test tok',
      ...steps,
    ]);
    expect(c.getState()).toMatchObject({ connected: true, connectedCount: 1, muted });
    expect(t.positions.mock.calls.length).toBe(positionsBefore + passes);
    await advance(2000);
    expect(t.positions.mock.calls.length).toBe(positionsBefore + 2 * passes);
  });

  it('creates the room with the stored devices and starts 3D audio when it is on', async () => {
    localStorage.setItem('voice:inputDevice', 'mic-2');
    localStorage.setItem('voice:outputDevice', 'spk-9');
    localStorage.setItem('voice:spatialAudio', '1');
    const { t } = await joined();
    expect(t.room.devices).toEqual({ inputDeviceId: 'mic-2', outputDeviceId: 'spk-9' });
    expect(t.spatial.running).toBe(true);
  });

  it('a microphone that cannot be enabled marks the player muted and the room goes on', async () => {
    const { t, c } = await start();
    holdNextConnect(t).micOutcomes = [new Error('NotAllowedError')];
    t.nextRoom!.autoConnect = true;
    await c.connectVoice();
    await settle();
    expect(errors).toHaveBeenCalledWith("[voice] couldn't enable microphone (permission denied/blocked?):", expect.any(Error));
    expect(c.getState()).toMatchObject({ connected: true, muted: true });
    expect(t.positions).toHaveBeenCalled();
  });

  it.each([
    { name: 'the microphone is turned off before the player shows muted', micOutcomes: [] as Error[], leaves: false },
    { name: 'when neither it nor its capture can be turned off, voice chat is left', micOutcomes: [new Error('stuck')], leaves: true },
  ])('a processor that fails on the live microphone: $name', async ({ micOutcomes, leaves }) => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    room.autoConnect = true;
    room.processorOutcomes = [new Error('worklet')];
    const seen: boolean[] = [];
    c.subscribe(() => seen.push(c.getState().muted && room.micEnabled));
    room.micOutcomes = ['ok', ...micOutcomes];
    if (leaves) room.stopOutcomes = ['fails'];
    await c.connectVoice();
    await settle();
    expect(room.journal.slice(-4)).toEqual(
      leaves
        ? ['processor isle-tanr-mic-gain', 'mic off', 'stop capture', 'disconnect']
        : ['mic on done', 'processor isle-tanr-mic-gain', 'mic off', 'mic off done'],
    );
    expect(c.getState().muted).toBe(true);
    expect(c.getState().connected).toBe(!leaves);
    // muted was never shown while the microphone was live, unless leaving took the microphone away
    if (!leaves) expect(seen).not.toContain(true);
  });

  it('a disconnect while the connect is under way leaves nothing joined', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    void c.connectVoice();
    await settle();
    await c.disconnectVoice();
    room.connectResult.resolve();
    await settle();
    expect(c.getState().connected).toBe(false);
    expect(room.journal.filter((l) => l === 'disconnect').length).toBeGreaterThanOrEqual(1);
    expect(room.journal).not.toContain('mic on');
  });

  it('the room is left when the service stops reporting the player in the game, and joined again later', async () => {
    const { t, c, room } = await joined(['bob']);
    t.token.mockResolvedValue({ connected: false });
    await advance(5000);
    expect(room.disconnected).toBe(true);
    expect(t.host.children).toHaveLength(1);
    expect(t.host.children.every((e) => (e as FakeElement).removed && (e as FakeElement).paused)).toBe(true);
    expect(t.mixers[0].closed).toBe(true);
    expect(c.getState()).toMatchObject({ connected: false, connectedCount: 0, debugParticipants: [] });
    t.token.mockResolvedValue(connectedToken);
    await advance(5000);
    expect(t.rooms).toHaveLength(2);
  });
});

describe('remote voices and proximity', () => {
  it('a newly subscribed voice is silent until a pass, even on a recycled element that was loud', async () => {
    const loud = new FakeElement();
    loud.volume = 0.8;
    const held = deferred<unknown>();
    const { c, room, t } = await joined([], (t) => t.positions.mockReturnValue(held.promise));
    room.addRemote('bob');
    const track = room.subscribe('bob', new FakeTrack('audio', loud));
    expect(loud.volume).toBe(0);
    expect(loud.hidden).toBe(true);
    expect(t.host.children).toContain(loud);
    held.resolve(positions([peer('bob', 10)]));
    await settle();
    await settle();
    expect(track.volume).toBe(1);
    expect(c.getState().connectedCount).toBe(2);
  });

  it.each([
    { name: 'inside the speaker radius', peers: [peer('bob', 50, 100)], audible: true },
    { name: 'exactly at the speaker radius', peers: [peer('bob', 100, 100)], audible: true },
    { name: 'beyond the speaker radius', peers: [peer('bob', 100.5, 100)], audible: false },
    { name: 'missing from the answer', peers: [peer('carl', 1)], audible: false },
    { name: 'broadcasting without the right', peers: [peer('bob', 1000, 10, false)], attrs: { voiceBroadcastAll: '1' }, audible: false },
    { name: 'broadcasting with the right', peers: [peer('bob', 1000, 10, true)], attrs: { voiceBroadcastAll: '1' }, audible: true },
    { name: 'allowed to broadcast but not broadcasting', peers: [peer('bob', 1000, 10, true)], audible: false },
  ])('a remote player $name: audible $audible', async ({ peers, attrs, audible }) => {
    const { t, c, room, tracks } = await joined(['bob']);
    room.remotes[0].attributes = attrs ?? {};
    t.positions.mockResolvedValue(positions(peers));
    await c.applyProximityVolumes();
    expect(tracks.bob.volume).toBe(audible ? 1 : 0);
  });

  it('listening to all needs debug rights; with them everybody is heard at the output volume', async () => {
    const { t, c, tracks } = await joined(['bob', 'carl'], (t) => t.token.mockResolvedValue({ ...connectedToken, canUseVoiceDebug: false }));
    t.positions.mockResolvedValue(positions([peer('bob', 500)]));
    c.toggleListenToAll();
    await settle();
    expect(c.getState().listenToAll).toBe(false);
    t.token.mockResolvedValue(connectedToken);
    await advance(5000);
    c.setOutputVolume(0.4);
    c.toggleListenToAll();
    await settle();
    expect([tracks.bob.volume, tracks.carl.volume]).toEqual([0.4, 0.4]);
  });

  const failClosed = [
    { name: 'a rejected call', answer: () => Promise.reject('HTTP 502') },
    { name: 'not connected', answer: async () => ({ connected: false }) },
    { name: 'connected without self', answer: async () => ({ connected: true, peers: [peer('bob', 1)] }) },
    { name: 'connected without peers', answer: async () => ({ connected: true, self: { x: 0, y: 0, yaw: 0 } }) },
    { name: 'a self position that is not finite', answer: async () => positions([peer('bob', 1)], { x: NaN, y: 0, yaw: 0 }) },
    { name: 'a radius that is not finite', answer: async () => positions([{ ...peer('bob', 1), audibleRadiusUnits: Infinity }]) },
    { name: 'a peer without an id', answer: async () => positions([{ ...peer('bob', 1), userId: 7 }]) },
  ];
  it.each(failClosed)('$name silences everybody but the broadcaster the last answer allowed', async ({ answer }) => {
    const { t, c, room, tracks } = await joined(['bob', 'dora']);
    room.remotes[1].attributes = { voiceBroadcastAll: '1' };
    t.positions.mockResolvedValue(positions([peer('bob', 1), peer('dora', 900, 10, true)]));
    await c.applyProximityVolumes();
    expect([tracks.bob.volume, tracks.dora.volume]).toEqual([1, 1]);
    t.positions.mockImplementation(answer);
    await c.applyProximityVolumes();
    expect([tracks.bob.volume, tracks.dora.volume]).toEqual([0, 1]);
  });

  it('an answer that arrives after a deafen or a new room changes nothing', async () => {
    const { t, c, tracks } = await joined(['bob']);
    const held = deferred<unknown>();
    t.positions.mockReturnValueOnce(held.promise);
    const pass = c.applyProximityVolumes();
    await c.toggleDeafen();
    held.resolve(positions([peer('bob', 1)]));
    await pass;
    expect(tracks.bob.volume).toBe(0);

    const held2 = deferred<unknown>();
    await c.toggleDeafen();
    await settle();
    t.positions.mockReturnValueOnce(held2.promise);
    const pass2 = c.applyProximityVolumes();
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    const newRoom = t.room;
    newRoom.addRemote('bob');
    const fresh = newRoom.subscribe('bob');
    await settle();
    held2.resolve(positions([peer('bob', 1)]));
    await pass2;
    expect(fresh.volumes.every((v) => v === 0)).toBe(true);
  });

  it('passes started while one waits collapse into one follow-up request', async () => {
    const { t, c, room } = await joined(['bob']);
    const held = deferred<unknown>();
    const n = t.positions.mock.calls.length;
    t.positions.mockReturnValueOnce(held.promise);
    void c.applyProximityVolumes();
    for (let i = 0; i < 50; i++) room.handlers!.attributesChanged();
    await settle();
    expect(t.positions.mock.calls.length).toBe(n + 1);
    held.resolve(positions([]));
    await settle();
    expect(t.positions.mock.calls.length).toBe(n + 2);
  });

  it('while deafened no positions request goes out and every voice is 0; undeafening runs a pass at once', async () => {
    const { t, c, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
    expect(tracks.bob.volume).toBe(1);
    await c.toggleDeafen();
    expect(tracks.bob.volume).toBe(0);
    const n = t.positions.mock.calls.length;
    await advance(6000);
    expect(t.positions.mock.calls.length).toBe(n);
    await c.toggleDeafen();
    await settle();
    expect(t.positions.mock.calls.length).toBe(n + 1);
    expect(tracks.bob.volume).toBe(1);
  });

  it('volumes outside what an element takes are clamped there; a voice that refuses its volume is silenced and the pass goes on', async () => {
    localStorage.setItem('voice:outputVolume', '1.5');
    const { t, c, tracks } = await joined(['bob', 'carl', 'dora']);
    tracks.carl.throwOnVolume = (v) => v > 0;
    t.positions.mockResolvedValue(positions([peer('bob', 1), peer('carl', 1), peer('dora', 1)]));
    await c.applyProximityVolumes();
    expect([tracks.bob.volume, tracks.carl.volume, tracks.dora.volume]).toEqual([1, 0, 1]);
    expect(c.getState().outputVolume).toBe(1.5);
  });

  it('with 3D audio the mixer carries the volume and the elements stay muted at 0; turning it off moves voices back', async () => {
    localStorage.setItem('voice:outputVolume', '1.5');
    const { t, c, room, tracks } = await joined([], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
    c.setSpatialAudioEnabled(true);
    room.addRemote('bob');
    tracks.bob = room.subscribe('bob');
    await settle();
    const mixer = t.mixers[0];
    const el = tracks.bob.elements[0];
    // the stored 1.5 stays the setting; a voice never plays above 1, on the mixer either
    expect(mixer.gains.get('bob')).toBe(1);
    expect([el.muted, el.volume]).toEqual([true, 0]);
    expect(t.spatial.running).toBe(true);
    // the room client unmutes its elements when playback starts; the next pass mutes them again
    el.muted = false;
    await c.applyProximityVolumes();
    expect([el.muted, el.volume]).toEqual([true, 0]);
    c.setSpatialAudioEnabled(false);
    await settle();
    expect(mixer.has('bob')).toBe(false);
    expect([el.muted, el.volume]).toEqual([false, 1]);
    expect(t.spatial.running).toBe(false);
    expect(localStorage.getItem('voice:spatialAudio')).toBe('0');
  });

  it('the output volume reaches the audible voices only', async () => {
    const { c, tracks } = await joined(['bob', 'carl'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1), peer('carl', 500)])));
    c.setOutputVolume(0.3);
    expect([tracks.bob.volume, tracks.carl.volume]).toEqual([0.3, 0]);
    expect(localStorage.getItem('voice:outputVolume')).toBe('0.3');
  });
});

describe('microphone, push-to-talk and deafen', () => {
  it('a push-to-talk release that arrives while the first press still publishes ends muted', async () => {
    const { t, c, room } = await joined([], (t) => t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' }));
    const publishing = deferred<void>();
    room.micOutcomes = [publishing];
    room.journal.length = 0;
    const press = c.setMicMuted(false, false);
    await settle();
    // the release goes ahead of the press: the capture is stopped at once, the microphone turned off
    const release = c.setMicMuted(true, false);
    expect(room.journal).toEqual(['mic on', 'stop capture', 'mic off']);
    await settle();
    publishing.resolve();
    await Promise.all([press, release]);
    await settle();
    // the press, answering after the release, is followed by turning the microphone off again
    expect(room.journal).toEqual(['mic on', 'stop capture', 'mic off', 'mic off done', 'mic on done', 'mic off', 'mic off done']);
    expect(c.getState().muted).toBe(true);
    expect(room.micEnabled).toBe(false);
    expect(t.sounds).toEqual([]);
    // the next press puts the processor on the track; later presses use the same track and processor
    await c.setMicMuted(false, false);
    expect(room.journal.slice(-3)).toEqual(['mic on', 'mic on done', 'processor isle-tanr-mic-gain']);
    await c.setMicMuted(true, false);
    await c.setMicMuted(false, false);
    expect(room.journal.slice(-2)).toEqual(['mic on', 'mic on done']);
    expect(t.processors).toHaveLength(1);
  });

  it('binding push-to-talk while unmuted mutes at once and silently; unbinding does not unmute', async () => {
    const { t, c, room } = await joined();
    expect(c.getState().muted).toBe(false);
    t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'Mouse4' });
    t.keybindsChanged();
    await settle();
    expect(c.getState().muted).toBe(true);
    expect(room.micEnabled).toBe(false);
    t.keybinds.mockResolvedValue(noPushToTalk);
    t.keybindsChanged();
    await settle();
    expect(c.getState().muted).toBe(true);
    expect(t.sounds).toEqual([]);
  });

  it('"toggleMic" sounds; asking for the state the microphone already has plays nothing', async () => {
    const { t, c } = await joined();
    await c.toggleMute();
    await c.toggleMute();
    await c.setMicMuted(false);
    expect(t.sounds).toEqual(['mute_sound.mp3', 'unmute_sound.mp3']);
  });

  it('an unmute that fails falls back to the system default input and stores the empty choice', async () => {
    localStorage.setItem('voice:inputDevice', 'gone-mic');
    const { c, room } = await joined([], (t) => t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' }));
    room.micOutcomes = [new Error('NotFoundError')];
    room.journal.length = 0;
    await c.setMicMuted(false);
    expect(room.journal).toEqual(['mic on', 'switch audioinput "" exact=false', 'mic on', 'mic on done', 'processor isle-tanr-mic-gain']);
    expect(c.getState()).toMatchObject({ muted: false, inputDeviceId: '' });
    expect(localStorage.getItem('voice:inputDevice')).toBe('');
  });

  it('a mute the room client cannot do stops the capture instead', async () => {
    const { t, c, room } = await joined();
    room.micOutcomes = [new Error('busy')];
    await c.toggleMute();
    expect(c.getState()).toMatchObject({ muted: true, connected: true, actionFailure: null });
    expect(room.micLive).toBe(false);
    expect(t.sounds).toEqual(['mute_sound.mp3']);
    expect(errors).toHaveBeenCalledWith("[voice] couldn't mute the microphone:", expect.any(Error));
  });

  it.each([
    { name: 'unmuted: deafen mutes, undeafen gives the microphone back', mutedBefore: false, mutedAfter: false },
    { name: 'muted: undeafening leaves the microphone muted', mutedBefore: true, mutedAfter: true },
  ])('in a room, $name', async ({ mutedBefore, mutedAfter }) => {
    const { t, c, room } = await joined();
    if (mutedBefore) await c.toggleMute();
    await c.toggleDeafen();
    expect(c.getState()).toMatchObject({ deafened: true, muted: true, isReceivingAudio: false });
    expect(room.attributes.voiceDeafened).toBe('1');
    expect(room.micEnabled).toBe(false);
    await c.toggleDeafen();
    await settle();
    expect(c.getState()).toMatchObject({ deafened: false, muted: mutedAfter });
    expect(room.micEnabled).toBe(!mutedAfter);
    expect(room.attributes.voiceDeafened).toBe('0');
    expect(t.sounds.filter((s) => s.includes('deafen'))).toEqual(['deafen_sound.mp3', 'undeafen_sound.mp3']);
  });

  it('outside a room deafen changes only its state and plays its sound; the next join takes it over', async () => {
    const { t, c } = await start();
    await c.toggleDeafen();
    expect(c.getState()).toMatchObject({ deafened: true, muted: false });
    expect(t.sounds).toEqual(['deafen_sound.mp3']);
    await c.connectVoice();
    await settle();
    expect(c.getState()).toMatchObject({ connected: true, muted: true });
    expect(t.room.micEnabled).toBe(false);
    await c.toggleDeafen();
    await settle();
    expect(c.getState().muted).toBe(false);
    expect(t.room.micEnabled).toBe(true);
    expect(t.room.journal).toContain('processor isle-tanr-mic-gain');
  });

  it('unmuting while deafened is possible; undeafening afterwards leaves the microphone as it is', async () => {
    const { c, room } = await joined();
    await c.toggleDeafen();
    await c.setMicMuted(false, false);
    expect(c.getState()).toMatchObject({ deafened: true, muted: false });
    await c.toggleDeafen();
    await settle();
    expect(c.getState().muted).toBe(false);
    expect(room.micEnabled).toBe(true);
  });

  it.each([
    { name: 'its capture is stopped and the room goes on', stop: 'ok' as const, left: false },
    { name: 'nor its capture, voice chat is left and the deafen fails', stop: 'fails' as const, left: true },
  ])('a deafen whose microphone cannot be turned off: $name', async ({ stop, left }) => {
    const { c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
    room.micOutcomes = [new Error('stuck')];
    room.stopOutcomes = [stop];
    const deafen = c.toggleDeafen();
    if (left) await expect(deafen).rejects.toThrow('stuck');
    else await deafen;
    expect(c.getState()).toMatchObject({ deafened: true, muted: true, connected: !left });
    expect(room.micLive).toBe(false);
    expect(tracks.bob.volume).toBe(0);
    if (!left) expect(room.attributes.voiceDeafened).toBe('1');
  });

  it('devices are stored and switched in the room; a failed input switch keeps the choice', async () => {
    const { c, room } = await joined();
    room.switchOutcomes = [new Error('OverconstrainedError')];
    await c.setInputDevice('usb-mic');
    await c.setOutputDevice('');
    expect(room.journal.filter((l) => l.startsWith('switch'))).toEqual([
      'switch audioinput "usb-mic" exact=true',
      'switch audiooutput "" exact=false',
    ]);
    expect(c.getState()).toMatchObject({ inputDeviceId: 'usb-mic', outputDeviceId: '' });
    expect(localStorage.getItem('voice:inputDevice')).toBe('usb-mic');
    expect(errors).toHaveBeenCalledWith('[voice] failed to switch input device:', expect.any(Error));
  });

  it('mic gain and noise suppression reach the processor, or wait for the next one', async () => {
    const { t, c } = await start();
    c.setMicGain(1.7);
    c.setNoiseSuppression(false);
    await c.connectVoice();
    await settle();
    expect(t.processors[0]).toMatchObject({ gain: 1.7, noiseSuppression: false });
    c.setMicGain(0.5);
    c.setNoiseSuppression(true);
    await settle();
    expect(t.processors[0].gains).toEqual([0.5]);
    expect(t.processors[0].suppression).toEqual([true]);
    expect([localStorage.getItem('voice:micGain'), localStorage.getItem('voice:noiseSuppression')]).toEqual(['0.5', '1']);
  });
});

describe('stored settings', () => {
  it.each([
    ['voice:outputVolume', null, 1],
    ['voice:outputVolume', 'abc', 1],
    ['voice:outputVolume', '', 1],
    ['voice:outputVolume', '1.5', 1.5],
    ['voice:outputVolume', 'Infinity', 1],
    ['voice:micGain', '5', 5],
  ])('number %s stored as %j reads %j', (key, stored, value) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(readStoredNumber(key, 1)).toBe(value);
  });

  it.each([
    [null, false, false],
    [null, true, true],
    ['1', false, true],
    ['true', false, false],
    ['0', true, false],
  ])('flag stored as %j with default %j reads %j', (stored, fallback, value) => {
    if (stored !== null) localStorage.setItem('voice:spatialAudio', stored);
    expect(readStoredFlag('voice:spatialAudio', fallback)).toBe(value);
  });

  it('texts read as stored, missing gives the default; the client starts from them', () => {
    expect(readStoredString('voice:inputDevice', '')).toBe('');
    localStorage.setItem('voice:inputDevice', 'abc');
    localStorage.setItem('voice:noiseSuppression', 'yes');
    const c = new VoiceClient(fakeDeps().deps);
    expect(c.getState()).toMatchObject({ inputDeviceId: 'abc', noiseSuppression: false, spatialAudioEnabled: false, outputVolume: 1, micGain: 1 });
  });
});

describe('the debug participants and log', () => {
  it('lists the local participant first, only with debug rights, and reads attributes and speakers', async () => {
    const { t, c, room } = await joined(['bob']);
    room.remotes[0].attributes = { voiceDeafened: '1', voiceBroadcastAll: '1' };
    room.remotes[0].micMuted = true;
    room.remotes[0].name = '';
    room.handlers!.activeSpeakersChanged([{ identity: 'bob', isLocal: false }, { identity: 'me', isLocal: true }]);
    expect(c.getState().debugParticipants).toEqual([
      { identity: 'me', name: 'Me', isLocal: true, micMuted: false, deafened: false, broadcastAll: false, isSpeaking: true, connectionQuality: 'excellent' },
      { identity: 'bob', name: 'bob', isLocal: false, micMuted: true, deafened: true, broadcastAll: true, isSpeaking: true, connectionQuality: 'good' },
    ]);
    expect(c.getState().isSendingAudio).toBe(true);
    c.toggleBroadcastAll();
    await settle();
    expect(room.attributes.voiceBroadcastAll).toBe('1');
    expect(c.getState().debugParticipants[0].broadcastAll).toBe(true);
    t.token.mockResolvedValue({ ...connectedToken, canUseVoiceDebug: false });
    await advance(5000);
    expect(c.getState().debugParticipants).toEqual([]);
  });

  it('keeps the newest 400 lines, each stamped with the UTC time, and builds none without rights', async () => {
    vi.setSystemTime(Date.UTC(2026, 0, 2, 3, 4, 5, 67));
    const { c } = await joined(['bob']);
    for (let i = 0; i < 500; i++) c.appendDebugLog(() => `line ${i}`);
    const log = c.getDebugLog();
    expect(log).toHaveLength(400);
    expect(log.at(-1)).toMatch(/^\d\d:\d\d:\d\d\.\d{3} line 499$/);
    expect(log[0]).toMatch(/ line 100$/);
    expect(c.getDebugLog()[0].startsWith('03:04:')).toBe(true);

    const d = await start((t) => t.token.mockResolvedValue({ ...connectedToken, canUseVoiceDebug: false }));
    const built = vi.fn(() => 'x');
    d.c.appendDebugLog(built);
    expect(built).not.toHaveBeenCalled();
    expect(d.c.getDebugLog()).toEqual([]);
  });

  it('a stale room event or a late disconnect of an old room leaves the current room alone', async () => {
    const { t, c, room } = await joined(['bob']);
    await c.disconnectVoice();
    await c.connectVoice();
    await settle();
    room.handlers!.disconnected('duplicateIdentity');
    room.handlers!.participantConnected();
    expect(c.getState()).toMatchObject({ connected: true, otherClientActive: false });
    expect(t.rooms).toHaveLength(2);
  });
});

describe('every remote track of a player follows the proximity rule', () => {
  const near = () => positions([peer('bob', 10)]);
  const far = () => positions([peer('bob', 500)]);
  // what each of bob's live tracks plays at, on the path in use
  const heard = (t: T, tracks: FakeTrack[], spatial: boolean) =>
    tracks.map((tr) => (spatial ? (t.mixers[0].gainOf(tr) ?? 'no chain') : tr.volume));

  it.each([
    { path: 'element', spatial: false, scenario: 'a second track' },
    { path: 'element', spatial: false, scenario: 'the older track unsubscribed after the newer arrived' },
    { path: '3D', spatial: true, scenario: 'a second track' },
    { path: '3D', spatial: true, scenario: 'the older track unsubscribed after the newer arrived' },
  ])('$path path, $scenario: heard in range, silent out of range', async ({ spatial, scenario }) => {
    if (spatial) localStorage.setItem('voice:spatialAudio', '1');
    const { t, c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(near()));
    const older = tracks.bob;
    expect(heard(t, [older], spatial)).toEqual([1]);
    const newer = room.subscribe('bob');
    await settle();
    let live = [older, newer];
    if (scenario !== 'a second track') {
      const olderElements = [...older.elements];
      room.unsubscribe('bob', older);
      live = [newer];
      // only the older track's element goes; the newer one's stays in the page
      expect(olderElements.every((el) => el.removed)).toBe(true);
      expect(newer.elements.every((el) => !el.removed)).toBe(true);
      if (spatial) expect(t.mixers[0].gainOf(older)).toBeUndefined();
    }
    await c.applyProximityVolumes();
    expect(heard(t, live, spatial)).toEqual(live.map(() => 1));
    if (spatial) expect(live.every((tr) => tr.elements.every((el) => el.muted && el.volume === 0))).toBe(true);

    // the player walks away: every track of theirs falls silent
    t.positions.mockResolvedValue(far());
    await c.applyProximityVolumes();
    expect(heard(t, live, spatial)).toEqual(live.map(() => 0));
    // and the fail-closed path reaches them all too
    t.positions.mockResolvedValue(near());
    await c.applyProximityVolumes();
    t.positions.mockRejectedValue('HTTP 502');
    await c.applyProximityVolumes();
    expect(heard(t, live, spatial)).toEqual(live.map(() => 0));
  });

  it.each([
    { name: 'the next pass', act: (c: VoiceClient) => c.applyProximityVolumes() },
    { name: 'a deafen', act: (c: VoiceClient) => c.toggleDeafen() },
  ])('a track whose player is no longer listed by the room is silenced by $name', async ({ act }) => {
    const { c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(near()));
    expect(tracks.bob.volume).toBe(1);
    room.remotes = [];
    await act(c);
    expect(tracks.bob.volume).toBe(0);
  });

  it('turning 3D audio on and off moves every track of a player', async () => {
    const { t, c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(near()));
    const second = room.subscribe('bob');
    c.setSpatialAudioEnabled(true);
    await settle();
    expect(heard(t, [tracks.bob, second], true)).toEqual([1, 1]);
    c.setSpatialAudioEnabled(false);
    await settle();
    expect(t.mixers[0].has('bob')).toBe(false);
    expect([tracks.bob.volume, second.volume]).toEqual([1, 1]);
    expect([tracks.bob, second].every((tr) => tr.elements.every((el) => !el.muted))).toBe(true);
  });
});

describe('what each failing path leaves behind', () => {
  it.each([
    { path: 'element', spatial: false, stored: '-0.5', expected: 0 },
    { path: 'element', spatial: false, stored: '1.5', expected: 1 },
    { path: '3D', spatial: true, stored: '-0.5', expected: 0 },
    { path: '3D', spatial: true, stored: '1.5', expected: 1 },
    { path: '3D', spatial: true, stored: '0.4', expected: 0.4 },
  ])('a stored output volume of $stored plays at $expected on the $path path', async ({ spatial, stored, expected }) => {
    localStorage.setItem('voice:outputVolume', stored);
    if (spatial) localStorage.setItem('voice:spatialAudio', '1');
    const { t, c, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 1)])));
    expect(spatial ? t.mixers[0].gainOf(tracks.bob) : tracks.bob.volume).toBe(expected);
    c.setOutputVolume(-2);
    expect(spatial ? t.mixers[0].gainOf(tracks.bob) : tracks.bob.volume).toBe(0);
  });

  it('a positions call that hangs is abandoned: the player who walked away falls silent, and the passes go on', async () => {
    const { t, c, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 10)])));
    expect(tracks.bob.volume).toBe(1);
    const hung = deferred<unknown>();
    const n = t.positions.mock.calls.length;
    t.positions.mockReturnValueOnce(hung.promise);
    // from now on the service places bob out of range
    t.positions.mockResolvedValue(positions([peer('bob', 500)]));
    await advance(2000); // the timer's pass: its call hangs
    expect(t.positions.mock.calls.length).toBe(n + 1);
    expect(tracks.bob.volume).toBe(1);
    await advance(3000); // within one and a half poll periods it is given up
    expect(tracks.bob.volume).toBe(0);
    expect(warnings).toHaveBeenCalledWith('[voice] voice_positions gave no answer in time; muting all peers');
    // the next passes go out and are answered
    const after = t.positions.mock.calls.length;
    expect(after).toBeGreaterThanOrEqual(n + 2);
    await advance(4000);
    expect(t.positions.mock.calls.length).toBeGreaterThanOrEqual(after + 2);
    // the abandoned call's late answer, in range, changes nothing
    hung.resolve(positions([peer('bob', 10)]));
    await settle();
    expect(tracks.bob.volume).toBe(0);
    expect(c.getState().connected).toBe(true);
  });

  it('an unsubscribed track is let go: its elements leave the page and no later pass touches it', async () => {
    const { c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 10)])));
    const el = tracks.bob.elements[0];
    const setsBefore = tracks.bob.volumes.length;
    room.unsubscribe('bob', tracks.bob);
    expect(el.removed).toBe(true);
    await c.applyProximityVolumes();
    expect(tracks.bob.volumes.length).toBe(setsBefore);
  });

  it('a room that disconnects by itself is cleaned up: voices gone, passes stopped, nothing shown live', async () => {
    localStorage.setItem('voice:spatialAudio', '1');
    const { t, c, room, tracks } = await joined(['bob'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 10)])));
    room.handlers!.activeSpeakersChanged([{ identity: 'bob', isLocal: false }, { identity: 'me', isLocal: true }]);
    expect(c.getState()).toMatchObject({ isReceivingAudio: true, isSendingAudio: true, connectedCount: 2 });
    expect(c.getState().debugParticipants).toHaveLength(2);
    const el = tracks.bob.elements[0];
    // the service no longer reports the player in the game: no new join replaces the room
    t.token.mockResolvedValue({ connected: false });
    room.handlers!.disconnected('other');
    expect(el).toMatchObject({ removed: true, paused: true, srcObject: null });
    expect(t.mixers[0].closed).toBe(true);
    expect(t.spatial.running).toBe(false);
    expect(c.getState()).toMatchObject({ connected: false, connectedCount: 0, isReceivingAudio: false, isSendingAudio: false, debugParticipants: [] });
    const n = t.positions.mock.calls.length;
    await advance(10000);
    expect(t.positions.mock.calls.length).toBe(n);
  });

  it('only a voice that is heard counts as receiving audio', async () => {
    const { c, room } = await joined(['bob', 'carl'], (t) => t.positions.mockResolvedValue(positions([peer('bob', 500), peer('carl', 10)])));
    const speak = (...ids: string[]) => room.handlers!.activeSpeakersChanged(ids.map((identity) => ({ identity, isLocal: false })));
    speak('bob');
    expect(c.getState().isReceivingAudio).toBe(false);
    speak('carl');
    expect(c.getState().isReceivingAudio).toBe(true);
    speak();
    expect(c.getState().isReceivingAudio).toBe(false);
    await c.toggleDeafen();
    speak('carl');
    expect(c.getState().isReceivingAudio).toBe(false);
  });
});

describe('the player’s controls when a step fails', () => {
  it('devices chosen while the room connects are switched once it has connected, before the microphone comes on', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    void c.connectVoice();
    await settle();
    expect(c.getState()).toMatchObject({ voiceEnabled: true, connected: false });
    await c.setInputDevice('usb-mic');
    await c.setOutputDevice('spk-2');
    room.connectResult.resolve();
    await settle();
    const steps = room.journal.filter((l) => l.startsWith('switch') || l === 'mic on');
    expect(steps).toEqual(['switch audioinput "usb-mic" exact=true', 'switch audiooutput "spk-2" exact=false', 'mic on']);
    expect(c.getState()).toMatchObject({ connected: true, inputDeviceId: 'usb-mic', outputDeviceId: 'spk-2' });
  });

  it('a device chosen while connecting that cannot be switched to is shown and the room goes on', async () => {
    const { t, c } = await start();
    const room = holdNextConnect(t);
    room.switchOutcomes = [new Error('NotFoundError')];
    void c.connectVoice();
    await settle();
    await c.setInputDevice('gone-mic');
    room.connectResult.resolve();
    await settle();
    expect(errors).toHaveBeenCalledWith('[voice] failed to switch input device:', expect.any(Error));
    expect(c.getState()).toMatchObject({ connected: true, inputDeviceId: 'gone-mic', actionFailure: "Switch failed; old mic on." });
  });

  it.each([
    { name: 'whose capture is stopped instead', stop: 'ok' as const, left: false },
    { name: 'that cannot be turned off at all leaves voice chat', stop: 'fails' as const, left: true },
  ])('binding push-to-talk with a microphone $name', async ({ stop, left }) => {
    const { t, c, room } = await joined();
    expect(room.micEnabled).toBe(true);
    room.micOutcomes = [new Error('busy')];
    room.stopOutcomes = [stop];
    t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' });
    t.keybindsChanged();
    await settle();
    expect(errors).toHaveBeenCalledWith("[voice] couldn't mute for push-to-talk:", expect.any(Error));
    expect(c.getState().muted).toBe(true);
    // muted is never shown over a live microphone in a room
    expect(room.micLive).toBe(false);
    expect(room.disconnected).toBe(left);
    expect(c.getState().connected).toBe(!left);
    expect(c.getState().actionFailure).toBe(left ? "Mic stuck on; left voice." : null);
  });

  it.each([
    {
      name: 'an unmute with no usable microphone',
      act: async (c: VoiceClient, room: FakeRoom) => {
        room.micOutcomes = [new Error('NotFoundError'), new Error('NotFoundError')];
        await c.setMicMuted(false);
      },
      line: "Couldn't turn on the mic.",
    },
    {
      name: 'an input switch that fails',
      act: async (c: VoiceClient, room: FakeRoom) => {
        room.switchOutcomes = [new Error('OverconstrainedError')];
        await c.setInputDevice('gone');
      },
      line: "Switch failed; old mic on.",
    },
    {
      name: 'an output switch that fails',
      act: async (c: VoiceClient, room: FakeRoom) => {
        room.switchOutcomes = [new Error('NotFoundError')];
        await c.setOutputDevice('gone').catch(() => {});
      },
      line: "Speaker switch failed.",
    },
  ])('$name is shown in one line until dismissed or the control works again', async ({ act, line }) => {
    const { c, room } = await joined([], (t) => t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' }));
    expect(c.getState().actionFailure).toBe(null);
    await act(c, room);
    expect(c.getState().actionFailure).toBe(line);
    c.dismissActionFailure();
    expect(c.getState().actionFailure).toBe(null);
    await act(c, room);
    expect(c.getState().actionFailure).toBe(line);
  });

  it('a microphone that works again takes the line away', async () => {
    const { c, room } = await joined([], (t) => t.keybinds.mockResolvedValue({ ...noPushToTalk, pushToTalk: 'KeyV' }));
    room.micOutcomes = [new Error('NotFoundError'), new Error('NotFoundError')];
    await c.setMicMuted(false);
    expect(c.getState().actionFailure).toBe("Couldn't turn on the mic.");
    await c.setMicMuted(false);
    expect(c.getState()).toMatchObject({ muted: false, actionFailure: null });
  });
});
