// Readers and the writer of the voice settings in local storage. A missing or unusable entry
// gives the field's default; where no window (and so no storage) exists, every reader does.

function storage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** A stored decimal number, used as read (no clamping); the default when missing or not finite. */
export function readStoredNumber(key: string, fallback: number): number {
  const raw = read(key);
  if (raw === null || raw.trim() === '') return fallback;
  const n = Number(raw);
  return Number.isFinite(n) ? n : fallback;
}

/** A stored flag: missing gives the default, "1" is on, any other text is off. */
export function readStoredFlag(key: string, fallback: boolean): boolean {
  const raw = read(key);
  return raw === null ? fallback : raw === '1';
}

/** A stored text as it stands, or the default when missing. */
export function readStoredString(key: string, fallback: string): string {
  return read(key) ?? fallback;
}

/** Writes one entry; a full or missing storage keeps the value for this page only. */
export function writeStored(key: string, value: string | number | boolean): void {
  const text = typeof value === 'boolean' ? (value ? '1' : '0') : String(value);
  try {
    storage()?.setItem(key, text);
  } catch {
    /* the value still applies for the life of this page */
  }
}
