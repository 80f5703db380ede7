// One animation-frame loop for every map view on the page. A task runs on each frame and answers
// whether it still has something moving; the loop stops when no task does and starts again when
// something wakes it.

export type FrameTask = (now: number) => boolean;

export interface FrameScheduler {
  add(task: FrameTask): () => void;
  /** asks for a frame soon (nothing happens when one is already asked for) */
  wake(): void;
  readonly running: boolean;
}

export function createFrameScheduler(
  request: (cb: (now: number) => void) => number = (cb) => window.requestAnimationFrame(cb),
  cancel: (id: number) => void = (id) => window.cancelAnimationFrame(id),
): FrameScheduler {
  const tasks = new Set<FrameTask>();
  let pending: number | null = null;

  const run = (now: number) => {
    pending = null;
    let again = false;
    for (const task of [...tasks]) {
      try {
        if (task(now)) again = true;
      } catch (e) {
        console.error('[map] frame task failed:', e);
      }
    }
    if (again && pending === null && tasks.size > 0) pending = request(run);
  };

  return {
    add(task) {
      tasks.add(task);
      return () => {
        tasks.delete(task);
        if (tasks.size === 0 && pending !== null) {
          cancel(pending);
          pending = null;
        }
      };
    },
    wake() {
      if (pending === null && tasks.size > 0) pending = request(run);
    },
    get running() {
      return pending !== null;
    },
  };
}

let shared: FrameScheduler | undefined;
/** The page's scheduler. */
export function mapFrames(): FrameScheduler {
  shared ??= createFrameScheduler();
  return shared;
}
