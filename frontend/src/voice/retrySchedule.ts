// What the token tick schedules after it has joined, left or done nothing.
import { reconnectScheduleMs, voiceTickMs } from './constants';

export interface TickFacts {
  hasRoom: boolean;
  voiceEnabled: boolean;
  otherClientActive: boolean;
  /** retries made in the current schedule */
  retryAttempt: number;
}

export type TickPlan =
  /** steady ticking: the schedule starts over */
  | { kind: 'steady'; waitMs: number; retryAttempt: 0 }
  /** every retry failed: the client stops wanting to be connected */
  | { kind: 'giveUp'; waitMs: number; retryAttempt: 0 }
  /** one more retry, numbered from 1 */
  | { kind: 'retry'; waitMs: number; retryAttempt: number; attempt: number; total: number };

export function planNextTick(f: TickFacts): TickPlan {
  if (f.hasRoom || !f.voiceEnabled || f.otherClientActive) return { kind: 'steady', waitMs: voiceTickMs, retryAttempt: 0 };
  if (f.retryAttempt >= reconnectScheduleMs.length) return { kind: 'giveUp', waitMs: voiceTickMs, retryAttempt: 0 };
  const attempt = f.retryAttempt + 1;
  return {
    kind: 'retry',
    waitMs: reconnectScheduleMs[f.retryAttempt],
    retryAttempt: attempt,
    attempt,
    total: reconnectScheduleMs.length,
  };
}

/** Whole seconds left until a due time, never below 0. */
export function secondsUntil(dueMs: number, nowMs: number): number {
  return Math.max(0, Math.ceil((dueMs - nowMs) / 1000));
}
