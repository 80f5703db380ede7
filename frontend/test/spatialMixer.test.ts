import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  SpatialMixer,
  createSpatialUpdates,
  lerpAngle,
  relativeToFacing,
  spatialUpdateMs,
  type PositionsSnapshot,
} from '../src/voice/audio/SpatialMixer';
import { FakeAudioContext, FakeGain, FakePanner, FakeTrack, installFakeAudio, pathFrom } from './fakeAudio';

beforeEach(() => installFakeAudio());

const track = (label = 'mic') => new FakeTrack(label) as unknown as MediaStreamTrack;
const chain = (mixer: SpatialMixer, id: string) => {
  const c = [...mixer.nodes.get(id)!.values()][0];
  return { source: c.source as unknown as FakeGain, panner: c.panner as unknown as FakePanner, gain: c.gain as unknown as FakeGain };
};

describe('relativeToFacing', () => {
  it.each([
    // yaw, dx, dy, right, forward
    [0, 0, 10, 10, 0], // +y is a quarter turn clockwise from the facing +x: on the right
    [0, 10, 0, 0, 10],
    [90, 10, 0, -10, 0], // facing +y, a peer along +x is on the left
    [90, 0, 10, 0, 10],
    [180, 10, 0, 0, -10],
    [-90, 0, 10, 0, -10],
    [45, 10, 10, 0, Math.SQRT2 * 10],
  ])('yaw %d, offset (%d, %d) is right %d, forward %d', (yaw, dx, dy, right, forward) => {
    const r = relativeToFacing(yaw, dx, dy);
    expect(r.right).toBeCloseTo(right, 9);
    expect(r.forward).toBeCloseTo(forward, 9);
  });
});

describe('lerpAngle', () => {
  it.each([
    [350, 10, 355], // through 360, not back through 180
    [10, 350, 5],
    [0, 180, -45], // exactly opposite turns by −180
    [180, 0, 135],
    [0, 90, 22.5],
    [-45, 45, -22.5],
    [720, 10, 722.5], // not brought back into [0, 360)
  ])('from %d toward %d by a quarter gives %d', (from, to, expected) => {
    expect(lerpAngle(from, to, 0.25)).toBeCloseTo(expected, 9);
  });
});

describe('SpatialMixer', () => {
  it('opens its audio context at the first add only, and resumes a suspended one', () => {
    const mixer = new SpatialMixer();
    mixer.setVolume('a', 1);
    mixer.remove('a');
    expect(FakeAudioContext.instances).toHaveLength(0);
    mixer.add('a', track());
    expect(FakeAudioContext.instances).toHaveLength(1);
    const ctx = FakeAudioContext.instances[0];
    expect(ctx.options).toBeUndefined(); // the platform's defaults: the default output device
    ctx.state = 'suspended';
    ctx.resume.mockRejectedValueOnce(new Error('not allowed'));
    mixer.add('b', track());
    expect(ctx.resume).toHaveBeenCalledTimes(1);
    expect(FakeAudioContext.instances).toHaveLength(1);
  });

  it('builds a silent chain source → HRTF panner → gain → output over the track alone', () => {
    const mixer = new SpatialMixer();
    const t = track();
    mixer.add('a', t);
    const c = chain(mixer, 'a');
    expect(pathFrom(c.source as never)).toEqual(['source', 'panner', 'gain', 'output']);
    expect((c.source as never as { mediaStream: { tracks: unknown[] } }).mediaStream.tracks).toEqual([t]);
    expect(c.panner.options).toEqual({
      panningModel: 'HRTF',
      distanceModel: 'linear',
      refDistance: 1000,
      maxDistance: 1000,
      rolloffFactor: 0,
    });
    expect(c.gain.gain.value).toBe(0);
    mixer.setVolume('a', 0.7);
    expect(c.gain.gain.value).toBe(0.7);
  });

  it('gives each track of an identity a chain of its own, set and placed together; a track added again keeps its chain', () => {
    const mixer = new SpatialMixer();
    const first = track('first');
    const second = track('second');
    mixer.add('a', first);
    const before = mixer.nodes.get('a')!.get(first);
    mixer.add('a', first);
    expect(mixer.nodes.get('a')!.get(first)).toBe(before);
    mixer.add('a', second);
    const chains = [...mixer.nodes.get('a')!.values()];
    expect(chains).toHaveLength(2);
    expect(FakeAudioContext.instances[0].nodes('source')).toHaveLength(2);
    mixer.setVolume('a', 0.6);
    mixer.setPosition('a', 100, 0);
    expect(chains.map((c) => [(c.gain as unknown as FakeGain).gain.value, (c.panner as unknown as FakePanner).positionX.value])).toEqual([
      [0.6, 1],
      [0.6, 1],
    ]);
    // one track's chain goes alone; the identity stays while it has a chain
    mixer.remove('a', first);
    expect(mixer.has('a')).toBe(true);
    expect([...mixer.nodes.get('a')!.keys()]).toEqual([second]);
    expect((before!.source as unknown as { connections: Set<unknown> }).connections.size).toBe(0);
    mixer.remove('a', second);
    expect(mixer.has('a')).toBe(false);
  });

  it('places a peer to the right at +X and one ahead at −Z, in hundredths of world units', () => {
    const mixer = new SpatialMixer();
    mixer.add('a', track());
    mixer.setPosition('a', 250, -40);
    const p = chain(mixer, 'a').panner;
    expect([p.positionX.value, p.positionY.value, p.positionZ.value]).toEqual([2.5, 0, 0.4]);
    mixer.setPosition('nobody', 1, 1); // no chain: nothing happens
  });

  it('remove disconnects the chain; close removes all and closes the context, ignoring a failure', async () => {
    const mixer = new SpatialMixer();
    mixer.add('a', track());
    mixer.add('b', track());
    const a = chain(mixer, 'a');
    mixer.remove('a');
    expect(mixer.has('a')).toBe(false);
    expect([a.source, a.panner, a.gain].map((n) => (n as never as { connections: Set<unknown> }).connections.size)).toEqual([0, 0, 0]);
    const ctx = FakeAudioContext.instances[0];
    ctx.close.mockRejectedValueOnce(new Error('already closed'));
    await mixer.close();
    expect(mixer.nodes.size).toBe(0);
    expect(mixer.ctx).toBeNull();
    expect(ctx.close).toHaveBeenCalledTimes(1);
  });
});

describe('3D position update', () => {
  const snapshotOf = (self: { x: number; y: number; yaw: number }, peers: Record<string, { x: number; y: number }>): PositionsSnapshot => ({
    self,
    peers: new Map(Object.entries(peers)),
  });

  function setup() {
    vi.useFakeTimers();
    const mixer = new SpatialMixer();
    for (const id of ['near', 'far', 'new']) mixer.add(id, track());
    let snapshot: PositionsSnapshot | null = null;
    const updates = createSpatialUpdates({ mixer: () => mixer, snapshot: () => snapshot });
    const pos = (id: string) => {
      const p = chain(mixer, id).panner;
      return { right: p.positionX.value * 100, forward: -p.positionZ.value * 100 };
    };
    return { mixer, updates, pos, set: (s: PositionsSnapshot | null) => (snapshot = s) };
  }

  it('does nothing without a snapshot, then starts at the snapshot and closes a quarter of each gap per update', () => {
    const { updates, pos, set } = setup();
    updates.startSpatialUpdates();
    updates.startSpatialUpdates(); // one timer only
    vi.advanceTimersByTime(spatialUpdateMs);
    expect(updates.smoothedPositions()).toBeNull();

    set(snapshotOf({ x: 0, y: 0, yaw: 0 }, { near: { x: 10, y: 0 }, far: { x: 0, y: 1000 } }));
    vi.advanceTimersByTime(spatialUpdateMs);
    expect(pos('near').forward).toBeCloseTo(10);
    expect(pos('far').right).toBeCloseTo(1000);

    // the listener jumps 100 along x and turns from 0° to 10°; a peer appears, another leaves
    set(snapshotOf({ x: 100, y: 0, yaw: 10 }, { near: { x: 10, y: 0 }, new: { x: 0, y: -50 } }));
    updates.updateSpatialPositions();
    updates.updateSpatialPositions();
    const s = updates.smoothedPositions()!;
    expect(s.self.x).toBeCloseTo(100 * (1 - 0.75 ** 2));
    expect(s.self.yaw).toBeCloseTo(10 * (1 - 0.75 ** 2));
    expect(s.peers.get('new')).toEqual({ x: 0, y: -50 }); // new peers start where they are
    expect([...s.peers.keys()].sort()).toEqual(['near', 'new']); // 'far' left the answer
  });

  it('leaves a peer that left the answer where it last was', () => {
    const { updates, pos, set } = setup();
    set(snapshotOf({ x: 0, y: 0, yaw: 0 }, { far: { x: 0, y: 300 } }));
    updates.updateSpatialPositions();
    set(snapshotOf({ x: 50, y: 0, yaw: 90 }, {}));
    updates.updateSpatialPositions();
    expect(pos('far').right).toBeCloseTo(300);
  });

  it('turns the shorter way: 350° toward 10° passes 355°', () => {
    const { updates, set } = setup();
    set(snapshotOf({ x: 0, y: 0, yaw: 350 }, {}));
    updates.updateSpatialPositions();
    set(snapshotOf({ x: 0, y: 0, yaw: 10 }, {}));
    updates.updateSpatialPositions();
    expect(updates.smoothedPositions()!.self.yaw).toBeCloseTo(355);
  });

  it('stop forgets the smoothing: the next start begins at the snapshot', () => {
    const { updates, pos, set } = setup();
    set(snapshotOf({ x: 0, y: 0, yaw: 0 }, { near: { x: 0, y: 100 } }));
    updates.startSpatialUpdates();
    vi.advanceTimersByTime(spatialUpdateMs);
    set(snapshotOf({ x: 0, y: 0, yaw: 0 }, { near: { x: 0, y: -100 } }));
    updates.stopSpatialUpdates();
    expect(updates.smoothedPositions()).toBeNull();
    vi.advanceTimersByTime(10 * spatialUpdateMs);
    expect(pos('near').right).toBeCloseTo(100); // no updates while stopped
    updates.startSpatialUpdates();
    vi.advanceTimersByTime(spatialUpdateMs);
    expect(pos('near').right).toBeCloseTo(-100); // at once, not a quarter of the way
  });

  it('does nothing without a mixer', () => {
    const snapshot = snapshotOf({ x: 0, y: 0, yaw: 0 }, {});
    const updates = createSpatialUpdates({ mixer: () => null, snapshot: () => snapshot });
    updates.updateSpatialPositions();
    expect(updates.smoothedPositions()).toBeNull();
  });
});
