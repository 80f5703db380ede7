// Service records are drawn as plain text (React escapes it); these helpers keep a
// malformed member from ever reaching the view as anything but a string.

/** A service value shown as text: strings as they are, finite numbers in decimal, anything else empty. */
export function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

/** The text a rejection shows to the player. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string' && reason !== '') return reason;
  if (reason instanceof Error && reason.message !== '') return reason.message;
  return 'Something went wrong.';
}

/** A list member of a service record: the array itself, or empty when it is anything else. */
export function list<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/** What a number from the service shows when it cannot be believed (not finite, or far out of range). */
export const unbelievable = '—';

/** Past this many metres a distance is shown in kilometres. */
const kilometresFrom = 10_000;
/** A distance of this many metres or more is no distance within one game. */
const furthestMetres = 1_000_000;

/** A distance in metres as the page shows it: whole metres, kilometres past ten, "—" when absurd. */
export function formatDistance(metres: number): string {
  if (!Number.isFinite(metres) || metres < 0 || metres >= furthestMetres) return unbelievable;
  if (Math.round(metres) < kilometresFrom) return `${Math.round(metres)}m`;
  const km = metres / 1000;
  return km < 99.95 ? `${km.toFixed(1)}km` : `${Math.round(km)}km`;
}
