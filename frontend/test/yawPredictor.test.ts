import { describe, expect, it } from 'vitest';
import {
  YawPredictor,
  dxAfter,
  dxBetween,
  loadYawGain,
  medianRatio,
  normalizeDeg,
  pruneMouseHistory,
  validTime,
  wrapDeg,
  yawGainKey,
  type MouseSample,
} from '../src/map/yawPredictor';

describe('angle and history helpers', () => {
  it.each([
    [370, 10],
    [-10, 350],
    [360, 0],
    [-720, 0],
  ])('normalizeDeg(%f) = %f', (a, v) => expect(normalizeDeg(a)).toBe(v));

  it.each([
    [190, -170],
    [-190, 170],
    [180, -180],
    [20, 20],
  ])('wrapDeg(%f) = %f', (a, v) => expect(wrapDeg(a)).toBe(v));

  it.each([
    [5, 5],
    [0, 0],
    [-1, undefined],
    [Number.NaN, undefined],
    ['5', undefined],
  ])('validTime(%j) = %j', (t, v) => expect(validTime(t)).toBe(v));

  it('sums motion by time and prunes by age and count', () => {
    const h: MouseSample[] = [
      { atMs: 100, dx: 1 },
      { atMs: 200, dx: 2 },
      { atMs: 300, dx: 4 },
    ];
    expect(dxBetween(h, 100, 300)).toBe(6);
    expect(dxAfter(h, 150)).toBe(6);
    pruneMouseHistory(h, 5150);
    expect(h.map((e) => e.atMs)).toEqual([200, 300]);
    pruneMouseHistory(h, undefined);
    expect(h).toHaveLength(2);
    const long = Array.from({ length: 600 }, (_, i) => ({ atMs: i, dx: 1 }));
    pruneMouseHistory(long, 600);
    expect(long).toHaveLength(512);
    expect(long[0].atMs).toBe(88);
  });

  it('the median of an even count is the upper middle', () => {
    expect(medianRatio([3, 1, 2, 4])).toBe(3);
    expect(medianRatio([2])).toBe(2);
  });

  it.each([
    [null, 2, 0.25],
    ['0', 2, 0.25],
    ['fast', 2, 0.25],
    ['6', 2, 0.25],
    ['0.125', 4, 0.5],
    ['-2', 3, -5],
  ])('a stored gain %j at sensitivity %f loads as %f', (stored, sensitivity, gain) => {
    if (stored !== null) window.localStorage.setItem(yawGainKey, stored);
    expect(loadYawGain(sensitivity)).toBe(gain);
  });
});

describe('the predictor', () => {
  const mouse = (p: YawPredictor, dx: number, atMs: number) => p.mouse({ dx, dy: 99, atMs });

  it('starts at 0.25 degrees per count at sensitivity 2: 40 counts after a sample at 90 show 100', () => {
    const p = new YawPredictor(2);
    expect(p.sample(90, true, 1000, 2)).toBe(90);
    expect(mouse(p, 40, 1010)).toBe(true);
    expect(p.shown).toBe(100);
  });

  it('ignores motion while disabled, without a base, or with unusable numbers', () => {
    const p = new YawPredictor(2);
    expect(mouse(p, 40, 10)).toBe(false);
    p.sample(90, true, 1000, 2);
    for (const payload of [{ dx: 0 }, { dx: 'x' }, { dx: Infinity }, null, {}]) expect(p.mouse(payload)).toBe(false);
    expect(p.shown).toBe(90);
    expect(p.sample(90, false, 2000, 2)).toBeUndefined();
    expect(mouse(p, 40, 2010)).toBe(false);
    expect(p.sample(undefined, true, 2000, 2)).toBeUndefined();
  });

  it('learns from a turn over the motion between the sample times; the first sample teaches nothing', () => {
    const p = new YawPredictor(2);
    p.sample(0, true, 1000, 2);
    expect(p.gain).toBe(0.25);
    mouse(p, 10, 1500);
    p.sample(25, true, 2000, 2); // ratio 2.5
    expect(p.gain).toBeCloseTo(0.25 * 0.92 + 2.5 * 0.08, 10);
  });

  it.each([
    ['under 8 counts', 5, 25],
    ['a ratio of 6', 10, 60],
  ])('learns nothing from %s', (_, dx, turn) => {
    const p = new YawPredictor(2);
    p.sample(0, true, 1000, 2);
    mouse(p, dx, 1500);
    p.sample(turn, true, 2000, 2);
    expect(p.gain).toBe(0.25);
  });

  it('counts only the motion after the sample time towards the prediction', () => {
    const p = new YawPredictor(2);
    p.sample(0, true, 1000, 2);
    mouse(p, 8, 1200);
    mouse(p, 4, 2100); // measured after the next sample was taken, received before it arrived
    p.sample(10, true, 2000, 2);
    // the 8 counts up to 2000 taught 10/8 = 1.25; the shown yaw then carries the 4 later counts
    const gain = 0.25 * 0.92 + 1.25 * 0.08;
    expect(p.gain).toBeCloseTo(gain, 10);
    const prediction = 10 + 4 * gain;
    expect(p.shown! - p.correction).toBeCloseTo(prediction, 10);
  });

  it('uses the motion since the previous answer when sample times are equal or go back', () => {
    const p = new YawPredictor(2);
    p.sample(0, true, 1000, 2);
    mouse(p, 10, 900);
    p.sample(25, true, 1000, 2);
    expect(p.gain).toBeCloseTo(0.25 * 0.92 + 2.5 * 0.08, 10);
  });

  it('stops predicting after two no-turn samples and starts again on a real turn', () => {
    const p = new YawPredictor(2);
    p.sample(0, true, 1000, 2);
    mouse(p, 20, 1500);
    p.sample(1, true, 2000, 2);
    expect(p.predicting).toBe(true);
    mouse(p, 20, 2500);
    p.sample(2, true, 3000, 2);
    expect(p.predicting).toBe(false);
    expect(p.shown).toBe(2);
    expect(mouse(p, 40, 3100)).toBe(false);
    expect(p.shown).toBe(2);
    mouse(p, 20, 3500);
    p.sample(40, true, 4000, 2);
    expect(p.predicting).toBe(true);
  });

  it('keeps the shown yaw continuous and lets the correction fade; beyond 45 degrees it jumps the rest', () => {
    const p = new YawPredictor(2);
    p.sample(100, true, 1000, 2);
    p.sample(130, true, 2000, 2);
    expect(p.shown).toBe(100);
    expect(p.correction).toBe(-30);
    p.frame(0);
    expect(p.frame(50)).toBe(true);
    expect(p.correction).toBeCloseTo(-30 * (1 - 50 / 240), 10);
    let t = 50;
    while (p.frame((t += 16))) {
      /* fading */
    }
    expect(p.shown).toBeCloseTo(130, 1);

    const q = new YawPredictor(2);
    q.sample(100, true, 1000, 2);
    q.sample(170, true, 2000, 2);
    expect(q.correction).toBe(-45);
    expect(q.shown).toBe(125);
  });

  it.each([
    ['the frame loop slept', [100], [0, 33], 5000],
    ['the frame loop ran on for the markers', [100], [0, 33, 66, 99, 132, 165, 198, 231, 264, 297, 330], 340],
    ['an earlier correction was still fading', [120, 100], [0, 33, 66], 80],
  ])('a sample 30 degrees away leaves the shown yaw where it was on the first frame after it: %s', (_, yaws, before, at) => {
    const p = new YawPredictor(2);
    yaws.forEach((yaw, i) => p.sample(yaw, true, 1000 * (i + 1), 2));
    for (const t of before) p.frame(t);
    const shown = p.shown!;
    p.sample(shown + 30, true, 9000, 2);
    expect(p.shown).toBe(shown);
    p.frame(at);
    expect(p.shown).toBe(shown);
    expect(p.frame(at + 33)).toBe(true);
    expect(p.correction).toBeCloseTo(-30 * (1 - 33 / 240), 10);
  });

  it('saves the gain per unit of sensitivity from the fourth usable ratio; a new sensitivity reloads it', () => {
    const p = new YawPredictor(2);
    p.sample(0, true, 0, 2);
    let yaw = 0;
    for (let i = 1; i <= 4; i++) {
      mouse(p, 10, i * 1000 - 500);
      yaw += 10;
      p.sample(yaw, true, i * 1000, 2);
      expect(window.localStorage.getItem(yawGainKey) !== null).toBe(i >= 4);
    }
    const stored = Number(window.localStorage.getItem(yawGainKey));
    expect(stored).toBeCloseTo(p.gain / 2, 10);
    p.sample(yaw, true, 5000, 4);
    expect(p.gain).toBeCloseTo(stored * 4, 10);
  });
});
