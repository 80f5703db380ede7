// Local storage, shared by both windows. Every helper survives storage that is full or
// unavailable: reads fall back, writes hold for this page only.

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* unavailable storage: the value holds for this page only */
  }
}

/** A stored finite number, or null when there is none or it is not one. */
export function readStoredFiniteNumber(key: string): number | null {
  const raw = readStorage(key);
  if (raw === null || raw.trim() === '') return null;
  const n = Number(raw);
  return Number.isFinite(n) ? n : null;
}

export function readStoredNumber(key: string, fallback: number): number {
  return readStoredFiniteNumber(key) ?? fallback;
}

/** A stored flag ("1" for on); the fallback when nothing is stored. */
export function readStoredFlag(key: string, fallback: boolean): boolean {
  const raw = readStorage(key);
  return raw === null ? fallback : raw === '1';
}

export function readStoredString(key: string, fallback: string): string {
  return readStorage(key) ?? fallback;
}

export function writeStoredFlag(key: string, on: boolean): void {
  writeStorage(key, on ? '1' : '0');
}
