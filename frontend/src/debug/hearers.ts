// Who in range hears each participant of the voice-debug view.
import type { DebugParticipant, VoiceDebugEntry } from '../types';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * For each participant, in order: the names of its hearers, or null when its position is
 * unknown. A broadcasting participant is heard by every other participant; otherwise every
 * other entry within the speaker's own radius (inclusive) hears it, named by its room name when
 * it is in the room, else by its display name.
 */
export function hearersOf(participants: readonly DebugParticipant[], entries: readonly VoiceDebugEntry[]): (string[] | null)[] {
  const roomNames = new Map(participants.map((p) => [p.identity, p.name]));
  return participants.map((p) => {
    if (p.broadcastAll) return participants.filter((o) => o !== p).map((o) => o.name);
    const speaker = entries.find((e) => e.userId === p.identity);
    if (!speaker) return null;
    if (!finite(speaker.x) || !finite(speaker.y) || !finite(speaker.audibleRadiusUnits)) return [];
    return entries
      .filter((w) => w.userId !== p.identity && Math.hypot(speaker.x - w.x, speaker.y - w.y) <= speaker.audibleRadiusUnits)
      .map((w) => roomNames.get(w.userId) ?? (typeof w.displayName === 'string' ? w.displayName : String(w.userId)));
  });
}

/** The line under a participant's card. */
export function hearersLine(hearers: string[] | null): string {
  if (hearers === null) return 'Position unknown';
  if (hearers.length === 0) return 'Heard by nobody in range';
  return `Heard by: ${hearers.join(', ')}`;
}

const qualityColors: Readonly<Record<string, string>> = {
  excellent: 'var(--moss-400)',
  good: 'var(--gold-400)',
  poor: 'var(--danger)',
};

/** The colour of a connection quality's signal bars. */
export function qualityColor(quality: string): string {
  return Object.hasOwn(qualityColors, quality) ? qualityColors[quality] : 'var(--sand-500)';
}
