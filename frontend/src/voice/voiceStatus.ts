// The voice panel's texts: the first rule that holds gives the line.
import { unreachableText } from '../data/friends';
import type { VoiceState } from './VoiceClient';

type Rule<T> = [when: (v: VoiceState) => boolean, then: (v: VoiceState) => T];

function firstMatch<T>(rules: Rule<T>[], v: VoiceState, otherwise: T): T {
  for (const [when, then] of rules) if (when(v)) return then(v);
  return otherwise;
}

const statusRules: Rule<string>[] = [
  [(v) => v.reconnecting !== null, (v) => `Reconnecting in ${v.reconnecting!.secondsLeft}s (${v.reconnecting!.attempt}/${v.reconnecting!.total})`],
  [(v) => v.connected && v.deafened, () => 'Connected — deafened'],
  [(v) => v.connected && v.muted, () => 'Connected — muted'],
  [(v) => v.connected, () => 'Connected'],
  [(v) => v.voiceEnabled, () => 'Connecting…'],
  [(v) => v.voiceAvailable, () => 'Not connected'],
];

/**
 * The open panel's status line. When voice is not available because the service cannot be
 * reached, the line says that instead of waiting for the game; before the first live map answer
 * (`gameKnown` false) nothing is known of the game, and the line says only "Not connected".
 */
export function voiceStatusText(v: VoiceState, serviceUnreachable = false, gameKnown = true): string {
  const otherwise = serviceUnreachable ? unreachableText : gameKnown ? 'Waiting for the game — join the server to connect' : 'Not connected';
  return firstMatch(statusRules, v, otherwise);
}

export interface QuietRowLook {
  text: string;
  /** gold dot with its glow */
  lit: boolean;
  /** the red trouble form */
  trouble: boolean;
}

const quietRules: Rule<QuietRowLook | null>[] = [
  [
    (v) => v.connected,
    (v) => ({
      text: `${v.deafened ? 'Deafened' : v.muted ? 'Muted' : 'Live'} · ${v.connectedCount}`,
      lit: !v.muted && !v.deafened,
      trouble: false,
    }),
  ],
  [(v) => v.reconnecting !== null, (v) => ({ text: `Reconnecting… ${v.reconnecting!.secondsLeft}s`, lit: false, trouble: true })],
  [(v) => v.voiceAvailable, () => ({ text: 'Not connected', lit: false, trouble: false })],
];

/** The pinned row, or null when the pinned panel shows nothing. */
export function quietRowLook(v: VoiceState): QuietRowLook | null {
  return firstMatch(quietRules, v, null);
}
