// The arithmetic the benchmarks' figures and stops rest on.
import assert from 'node:assert/strict';
import { test } from 'node:test';

const { BenchStop, checkFloorWorked, floorFps, ratioText, runNsSince, spread } = await import('./common.mjs');

test('spread: minimum, median (the middle pair averaged) and maximum', () => {
  for (const [values, expected] of [
    [[5], { min: 5, median: 5, max: 5, n: 1 }],
    [[3, 1, 2], { min: 1, median: 2, max: 3, n: 3 }],
    [[4, 1], { min: 1, median: 2.5, max: 4, n: 2 }],
    [[10, 1, 7, 3], { min: 1, median: 5, max: 10, n: 4 }],
  ])
    assert.deepEqual(spread(values), expected, JSON.stringify(values));
});

test('ratios are taken run by run, not from the medians of each side', () => {
  // program 2, 4, 9 against floor 1, 4, 3: ratios 2, 1, 3
  assert.equal(ratioText([2, 4, 9], [1, 4, 3]), '2.00 × (1.00–3.00, 3 runs)');
  assert.throws(() => ratioText([1, 2], [1]));
});

test('time on a processor between two readings never goes below zero when threads end', () => {
  const before = new Map([['10', 500], ['11', 900], ['12', 100]]);
  // thread 11 ended, 13 started
  const after = new Map([['10', 800], ['12', 100], ['13', 50]]);
  assert.equal(runNsSince(before, after), 350);
  assert.equal(runNsSince(before, new Map()), 0);
});

test('a floor that did no work stops the run; one that did passes', () => {
  for (const [figures, stops] of [
    [{ cpuPercent: 0 }, true],
    [{ cpuPercent: NaN }, true],
    [{ cpuPercent: 0.01 }, false],
    [{ cpuPercent: 20, frameRate: 0, fps: 30 }, true],
    [{ cpuPercent: 20, frameRate: 7, fps: 30 }, true],
    [{ cpuPercent: 20, frameRate: 8, fps: 30 }, false],
    [{ cpuPercent: 0.2, frameRate: 0, fps: 0 }, false],
  ]) {
    if (stops) assert.throws(() => checkFloorWorked(figures), BenchStop, JSON.stringify(figures));
    else assert.doesNotThrow(() => checkFloorWorked(figures), JSON.stringify(figures));
  }
});

test('the floor animates as often as the program drew frames, up to 60, and not at all below half a frame', () => {
  for (const [rate, fps] of [[0, 0], [0.4, 0], [0.6, 1], [27.4, 27], [200, 60]]) assert.equal(floorFps(rate), fps, String(rate));
});
