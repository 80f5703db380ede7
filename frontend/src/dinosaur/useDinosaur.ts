import { useEffect, useState } from 'react';
import { dinosaurLive } from '../commands';
import type { DinosaurLive } from '../types';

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

export function useDinosaur(): DinosaurLive {
  const [dino, setDino] = useState<DinosaurLive>(unknownDinosaur);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      dinosaurLive().then(asRecord, () => unknownDinosaur).then((answer) => {
        if (!alive) return;
        setDino(answer);
        timer = setTimeout(poll, nextDinosaurDelay(answer.pollMs));
      });
    };
    poll();
    return () => {
      alive = false;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  return dino;
}
