// The HUD side of the voice-debug view: publishes the voice client's debug state to every
// window and carries out the window's toggles.
import { emitEvent, subscribeEvent } from '../bridge';
import { structuralEqual, type ReadableStore } from '../data/store';
import type { VoiceDebugState } from '../types';

export const debugStatePeriodMs = 1000;

/** What the publisher reads of the voice client. */
export interface DebugSource {
  connected: boolean;
  debugParticipants: VoiceDebugState['participants'];
  listenToAll: boolean;
  broadcastAll: boolean;
  getDebugLog(): string[];
  toggleListenToAll(): void;
  toggleBroadcastAll(): void;
}

export function voiceDebugState(voice: DebugSource): VoiceDebugState {
  return {
    connected: voice.connected,
    participants: voice.debugParticipants,
    listenToAll: voice.listenToAll,
    broadcastAll: voice.broadcastAll,
    log: voice.getDebugLog(),
  };
}

/** "voice-debug-action" names to the voice client's toggles; anything else is ignored. */
const debugActions: Readonly<Record<string, (voice: DebugSource) => void>> = {
  toggleListenToAll: (voice) => voice.toggleListenToAll(),
  toggleBroadcastAll: (voice) => voice.toggleBroadcastAll(),
};

export function routeVoiceDebugAction(voice: DebugSource, payload: unknown): void {
  const action = payload && typeof payload === 'object' ? (payload as { action?: unknown }).action : undefined;
  if (typeof action === 'string' && Object.hasOwn(debugActions, action)) debugActions[action](voice);
}

// what the window shows, apart from the log: a change of it is sent at once
const shown = (v: DebugSource) => [v.connected, v.debugParticipants, v.listenToAll, v.broadcastAll];

/**
 * Sends the state at once, on every request, every second, and at once whenever what the window
 * shows changes (the second then counts from that send). Gives the stop.
 */
export function startVoiceDebugPublisher(source: ReadableStore<DebugSource>): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let last = shown(source.get());
  const send = () => {
    emitEvent('voice-debug-state', voiceDebugState(source.get())).catch(() => {});
  };
  const sendAndRestart = () => {
    send();
    if (timer !== null) clearInterval(timer);
    timer = setInterval(send, debugStatePeriodMs);
  };
  const unsubscribe = source.subscribe(() => {
    const now = shown(source.get());
    if (structuralEqual(now, last)) return;
    last = now;
    sendAndRestart();
  });
  const stopRequests = subscribeEvent('voice-debug-request-state', send);
  const stopActions = subscribeEvent('voice-debug-action', (event) => routeVoiceDebugAction(source.get(), event.payload));
  sendAndRestart();
  return () => {
    if (timer !== null) clearInterval(timer);
    unsubscribe();
    stopRequests();
    stopActions();
  };
}
