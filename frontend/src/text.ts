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
