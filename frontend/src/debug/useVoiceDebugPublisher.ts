// The HUD side of the voice-debug view: publishes the voice client's debug state to every
// window and carries out the window's toggles.
import { useCallback, useEffect, useRef } from 'react';
import { emitEvent } from '../bridge';
import type { VoiceDebugState } from '../types';
import { useEvent } from '../useEvent';
import type { VoiceApi } from '../voice/useVoice';

export const debugStatePeriodMs = 1000;

export function voiceDebugState(voice: VoiceApi): VoiceDebugState {
  return {
    connected: voice.connected,
    participants: voice.debugParticipants,
    listenToAll: voice.listenToAll,
    broadcastAll: voice.broadcastAll,
    log: voice.getDebugLog(),
  };
}

/** "voice-debug-action" names to the voice client's toggles; anything else is ignored. */
const debugActions: Readonly<Record<string, (voice: VoiceApi) => void>> = {
  toggleListenToAll: (voice) => voice.toggleListenToAll(),
  toggleBroadcastAll: (voice) => voice.toggleBroadcastAll(),
};

export function routeVoiceDebugAction(voice: VoiceApi, payload: unknown): void {
  const action = payload && typeof payload === 'object' ? (payload as { action?: unknown }).action : undefined;
  if (typeof action === 'string' && Object.hasOwn(debugActions, action)) debugActions[action](voice);
}

export function useVoiceDebugPublisher(voice: VoiceApi): void {
  const current = useRef(voice);
  current.current = voice;

  const send = useCallback(() => {
    emitEvent('voice-debug-state', voiceDebugState(current.current)).catch(() => {});
  }, []);

  // at once at the start and on every change of what the window shows, then every second from there
  const { connected, debugParticipants, listenToAll, broadcastAll } = voice;
  useEffect(() => {
    send();
    const timer = setInterval(send, debugStatePeriodMs);
    return () => clearInterval(timer);
  }, [send, connected, debugParticipants, listenToAll, broadcastAll]);

  useEvent('voice-debug-request-state', send);
  useEvent('voice-debug-action', (event) => routeVoiceDebugAction(current.current, event.payload));
}
