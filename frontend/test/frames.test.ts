import { describe, expect, it, vi } from 'vitest';
import { createFrameScheduler, type FrameTask } from '../src/map/frames';

// A display whose frames the test runs by hand.
function display() {
  const pending = new Map<number, () => void>();
  let next = 1;
  return {
    request: (cb: () => void) => {
      pending.set(next, cb);
      return next++;
    },
    cancel: (id: number) => void pending.delete(id),
    asked: () => pending.size,
    frame() {
      const cbs = [...pending.values()];
      pending.clear();
      for (const cb of cbs) cb();
    },
  };
}

describe('the map frame loop', () => {
  it('runs while a task moves, sleeps until its next wish and stops when nothing moves', () => {
    vi.useFakeTimers();
    const d = display();
    const frames = createFrameScheduler(d.request, d.cancel);
    const wishes: (number | false)[] = [0, 33, false];
    const task = vi.fn<FrameTask>(() => wishes.shift() ?? false);
    frames.add(task);
    expect(d.asked()).toBe(0);
    frames.wake();
    frames.wake();
    expect(d.asked()).toBe(1);
    d.frame();
    expect(d.asked()).toBe(1); // wanted the very next frame
    d.frame();
    expect(d.asked()).toBe(0); // wants one in 33 ms: a timer, no frame yet
    expect(frames.running).toBe(true);
    vi.advanceTimersByTime(28);
    expect(d.asked()).toBe(0);
    vi.advanceTimersByTime(2);
    expect(d.asked()).toBe(1);
    d.frame();
    expect(task).toHaveBeenCalledTimes(3);
    expect(frames.running).toBe(false);
  });

  it('a wake while asleep asks for a frame at once; removing the last task stops everything', () => {
    vi.useFakeTimers();
    const d = display();
    const frames = createFrameScheduler(d.request, d.cancel);
    const off = frames.add(() => 100);
    frames.wake();
    d.frame();
    expect(d.asked()).toBe(0);
    frames.wake();
    expect(d.asked()).toBe(1);
    off();
    expect(d.asked()).toBe(0);
    vi.advanceTimersByTime(1000);
    expect(frames.running).toBe(false);
  });

  it('a wake by a time asks for the one frame due then, however often it comes', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    const d = display();
    const frames = createFrameScheduler(d.request, d.cancel);
    const task = vi.fn<FrameTask>(() => false);
    frames.add(task);
    // input every 2 ms for 66 ms, each asking for a frame within 33 ms of the last drawn one
    let drawnAt = performance.now();
    let asked = 0;
    for (let t = 0; t < 66; t += 2) {
      frames.wake(Math.max(0, drawnAt + 33 - performance.now()));
      asked += d.asked();
      if (d.asked() > 0) {
        d.frame();
        drawnAt = performance.now();
      }
      vi.advanceTimersByTime(2);
    }
    expect(asked).toBe(2);
    expect(task).toHaveBeenCalledTimes(2);
    // a wake for at once still comes before a later timer
    frames.wake(30);
    expect(d.asked()).toBe(0);
    frames.wake();
    expect(d.asked()).toBe(1);
    frames.wake(30);
    expect(d.asked()).toBe(1);
  });

  it('a failing task does not stop the others', () => {
    const d = display();
    const frames = createFrameScheduler(d.request, d.cancel);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn<FrameTask>(() => false);
    frames.add(() => {
      throw new Error('boom');
    });
    frames.add(good);
    frames.wake();
    d.frame();
    expect(good).toHaveBeenCalledTimes(1);
  });
});
