// How the native side's "voice-action" events drive the voice client.
import type { VoiceApi } from '../data/voice';

type VoiceActionCall = (voice: VoiceApi, pressed: boolean) => Promise<void>;

/** Action name to the voice client's operation; the toggles act whatever `pressed` says. */
export const voiceActionCalls: Readonly<Record<string, VoiceActionCall>> = {
  toggleMic: (voice) => voice.toggleMute(),
  toggleDeafen: (voice) => voice.toggleDeafen(),
  // unmuted while held, without a sound
  pushToTalk: (voice, pressed) => voice.setMicMuted(!pressed, false),
  // muted while held, without a sound
  pushToMute: (voice, pressed) => voice.setMicMuted(pressed, false),
};

/** Turns one "voice-action" payload into its operation; anything else is ignored. A failure is logged. */
export function routeVoiceAction(voice: VoiceApi, payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const { action, pressed } = payload as { action?: unknown; pressed?: unknown };
  if (typeof action !== 'string' || !Object.hasOwn(voiceActionCalls, action)) return;
  let result: Promise<void>;
  try {
    result = voiceActionCalls[action](voice, pressed === true);
  } catch (e) {
    console.error(`[voice] ${action} failed:`, e);
    return;
  }
  Promise.resolve(result).catch((e: unknown) => console.error(`[voice] ${action} failed:`, e));
}
