export function formatAlive(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}h ${m}m` : `${m}m`;
}

export function formatAgo(epochMs: number, now: number = Date.now()): string {
  const e = Math.max(0, Math.floor((now - epochMs) / 1000));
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
