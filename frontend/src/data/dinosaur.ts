// The player's dinosaur: one `dinosaur_live` at a time, the next after the answer's `pollMs`.
import { dinosaurLive } from '../commands';
import type { DinosaurLive } from '../types';
import { createStore, useStore, type Equality } from './store';

export const dinosaurPollMs = 2000;
/** The shortest wait between two calls, whatever the service asks for. */
export const minDinosaurPollMs = 1000;
/** The longest delay a browser timer can hold; longer ones would fire at once. */
const maxTimerMs = 2_147_483_647;

export const unknownDinosaur: DinosaurLive = { status: 'unknown', vitals: null, lastSyncedAt: null, pollMs: 2000 };

/** The wait before the next call after an answer carrying `pollMs`. */
export function nextDinosaurDelay(pollMs: unknown): number {
  if (typeof pollMs !== 'number' || !Number.isFinite(pollMs) || pollMs <= 0) return dinosaurPollMs;
  return Math.min(Math.max(pollMs, minDinosaurPollMs), maxTimerMs);
}

function asRecord(answer: unknown): DinosaurLive {
  return answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as DinosaurLive) : unknownDinosaur;
}

export const dinosaurStore = createStore<DinosaurLive>(unknownDinosaur);

/** Starts polling for the life of the HUD page; returns the stop operation. */
export function startDinosaur(): () => void {
  let alive = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  dinosaurStore.set(unknownDinosaur);
  const poll = () => {
    dinosaurLive()
      .then(asRecord, () => unknownDinosaur)
      .then((answer) => {
        if (!alive) return;
        dinosaurStore.set(answer);
        timer = setTimeout(poll, nextDinosaurDelay(answer.pollMs));
      });
  };
  poll();
  return () => {
    alive = false;
    if (timer !== undefined) clearTimeout(timer);
  };
}

export function useDinosaur<S>(selector: (dinosaur: DinosaurLive) => S, isEqual?: Equality<S>): S {
  return useStore(dinosaurStore, selector, isEqual);
}
