import { unbelievable } from '../text';

/** No dinosaur lives, and no sync lies, longer ago than this many days. */
const longestDays = 36_500;

/**
 * How long a dinosaur has been alive: minutes, hours and minutes, or from a day on days and
 * hours; "—" for anything that is not a number of seconds within a hundred years.
 */
export function formatAlive(seconds: unknown): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds > longestDays * 86_400) return unbelievable;
  const s = Math.max(0, seconds);
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

export function formatAgo(epochMs: number, now: number = Date.now()): string {
  const e = Math.max(0, Math.floor((now - epochMs) / 1000));
  if (!Number.isFinite(e) || e > longestDays * 86_400) return unbelievable;
  if (e < 60) return 'just now';
  const minutes = Math.floor(e / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

/** Milliseconds until `formatAgo` of the time gives another text (the next whole unit it shows). */
export function msUntilAgoChanges(epochMs: number, now: number = Date.now()): number {
  if (now < epochMs) return epochMs - now + 60_000;
  const elapsed = now - epochMs;
  const unit = elapsed < 3_600_000 ? 60_000 : elapsed < 86_400_000 ? 3_600_000 : 86_400_000;
  return unit - (elapsed % unit);
}

/** A vital as every display shows it: clamped to 0..100; anything not a number counts as 0. */
export function clampVital(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return Math.min(100, Math.max(0, n));
}

export const lowVital = 25;
