// Service records as the page reads them: members of the wrong type count as missing.
import { profileImageUrl } from '../shared/imageUrl';
import type { LiveMap, MapMarker } from '../types';

export const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
export const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
export const text = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
/** A position on the map, in percent of the image: a number from 0 to 100. */
export const mapCoord = (v: unknown): v is number => finite(v) && v >= 0 && v <= 100;

/** A marker as the page reads it, or null when it lacks an identity or a position on the map. */
export function normalizeMarker(m: unknown): MapMarker | null {
  if (!isObject(m)) return null;
  const { id, x, y } = m;
  if ((typeof id !== 'string' && !finite(id)) || !mapCoord(x) || !mapCoord(y)) return null;
  const out: MapMarker = { id, x, y, self: m.self === true, online: m.online === true, name: text(m.name) ?? '' };
  if (finite(m.yaw)) out.yaw = m.yaw;
  const species = text(m.species);
  if (species) out.species = species;
  const avatarUrl = profileImageUrl(m.avatarUrl);
  if (avatarUrl) out.avatarUrl = avatarUrl;
  return out;
}

/**
 * A `map_live` answer as the page reads it: an object with a list of usable markers, unique by
 * id (the first wins), `sampledAtMs` only when it is a number, `error` only when it is a text.
 */
export function normalizeLiveMap(answer: unknown): LiveMap {
  const a = isObject(answer) ? answer : {};
  const markers: MapMarker[] = [];
  const seen = new Set<string | number>();
  for (const raw of Array.isArray(a.markers) ? a.markers : []) {
    const m = normalizeMarker(raw);
    if (m && !seen.has(m.id)) {
      seen.add(m.id);
      markers.push(m);
    }
  }
  const live: LiveMap = { inGame: a.inGame === true, markers, error: text(a.error) ?? null };
  if (finite(a.sampledAtMs)) live.sampledAtMs = a.sampledAtMs;
  if (!isObject(answer)) live.error = 'bad response';
  return live;
}

