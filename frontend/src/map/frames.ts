// One animation-frame loop for every map view on the page. A task runs on a frame and answers when
// it wants the next one: in how many milliseconds (0 for the very next frame), or false when
// nothing of it moves. The loop sleeps on a timer until the earliest wish and stops when no task
// wants a frame; waking it asks for a frame at once.

export type FrameTask = (now: number) => number | false;

export interface FrameScheduler {
  add(task: FrameTask): () => void;
  /** asks for a frame soon (nothing happens when one is already asked for) */
  wake(): void;
  readonly running: boolean;
}

/** a wish this close to the next frame is served by that frame */
export const frameSlackMs = 4;

export function createFrameScheduler(
  request: (cb: () => void) => number = (cb) => window.requestAnimationFrame(cb),
  cancel: (id: number) => void = (id) => window.cancelAnimationFrame(id),
): FrameScheduler {
  const tasks = new Set<FrameTask>();
  let frame: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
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
    else timer = setTimeout(askFrame, next - frameSlackMs);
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
    wake: askFrame,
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
