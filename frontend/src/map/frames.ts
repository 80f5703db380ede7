// One animation-frame loop for every map view on the page. A task runs on a frame and answers when
// it wants the next one: in how many milliseconds (0 for the very next frame), or false when
// nothing of it moves. The loop sleeps on a timer until the earliest wish and stops when no task
// wants a frame; waking it asks for a frame at once, or by a given time: a wake that a frame or a
// timer already asked for by then asks for nothing more, so that input arriving faster than the
// frames are drawn (mouse motion every few milliseconds) asks for no frame the scene would skip.

export type FrameTask = (now: number) => number | false;

export interface FrameScheduler {
  add(task: FrameTask): () => void;
  /**
   * asks for a frame within `withinMs` (default 0: the next one); nothing happens when a frame or
   * a timer is already asked for by then
   */
  wake(withinMs?: number): void;
  readonly running: boolean;
}

/** a wish this close to the next frame is served by that frame */
export const frameSlackMs = 4;
/**
 * how early a timer may fire on the clock of `performance.now` (timers are kept in whole
 * milliseconds): a frame asked for by a timer is the frame that timer was set for
 */
export const timerEarlyMs = 1;

export function createFrameScheduler(
  request: (cb: () => void) => number = (cb) => window.requestAnimationFrame(cb),
  cancel: (id: number) => void = (id) => window.cancelAnimationFrame(id),
): FrameScheduler {
  const tasks = new Set<FrameTask>();
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  /** when the timer asks for its frame, on the clock of `performance.now` */
  let timerDue = Infinity;

  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    timerDue = Infinity;
  };
  const sleepFor = (ms: number) => {
    stopTimer();
    timerDue = performance.now() + ms;
    timer = setTimeout(askFrame, ms);
  };
  const askFrame = () => {
    stopTimer();
    if (frame === null && tasks.size > 0) frame = request(run);
  };

  // The frame's own time stamp can lie before the moment the frame was asked for; the pace is
  // kept on the clock as the frame runs.
  function run() {
    const now = performance.now();
    frame = null;
    let next = Infinity;
    for (const task of [...tasks]) {
      try {
        const wish = task(now);
        if (wish !== false) next = Math.min(next, Math.max(0, wish));
      } catch (e) {
        console.error('[map] frame task failed:', e);
      }
    }
    if (next === Infinity || tasks.size === 0 || frame !== null) return;
    stopTimer();
    if (next <= frameSlackMs) askFrame();
    else sleepFor(next - frameSlackMs);
  }

  function wake(withinMs = 0) {
    if (frame !== null || tasks.size === 0) return;
    const wait = Math.max(0, withinMs - frameSlackMs);
    if (timer !== null && timerDue <= performance.now() + wait) return;
    if (wait === 0) askFrame();
    else sleepFor(wait);
  }

  return {
    add(task) {
      tasks.add(task);
      return () => {
        tasks.delete(task);
        if (tasks.size > 0) return;
        stopTimer();
        if (frame !== null) cancel(frame);
        frame = null;
      };
    },
    wake,
    get running() {
      return frame !== null || timer !== null;
    },
  };
}

let shared: FrameScheduler | undefined;
/** The page's scheduler. */
export function mapFrames(): FrameScheduler {
  shared ??= createFrameScheduler();
  return shared;
}
