// The HUD's voice source: one voice client per HUD page, its state and operations published as
// one store (`VoiceApi`). The page's "voice-action" events drive it, and the voice-debug window
// is served from it.
import { subscribeEvent } from '../bridge';
import { startVoiceDebugPublisher } from '../debug/voiceDebugPublisher';
import { pageVoiceDeps } from '../voice/pageDeps';
import { VoiceClient, type VoiceDeps, type VoiceState } from '../voice/VoiceClient';
import { routeVoiceAction } from '../voice/voiceActions';
import { createStore, useStore, type Equality } from './store';

export type { VoiceReconnecting, VoiceState } from '../voice/VoiceClient';
export { routeVoiceAction } from '../voice/voiceActions';
export { voiceStorageKeys } from '../voice/constants';

export interface VoiceApi extends VoiceState {
  connectVoice: () => Promise<void>;
  disconnectVoice: () => Promise<void>;
  toggleMute: () => Promise<void>;
  setMicMuted: (muted: boolean, sound?: boolean) => Promise<void>;
  toggleDeafen: () => Promise<void>;
  setInputDevice: (id: string) => Promise<void>;
  setOutputDevice: (id: string) => Promise<void>;
  dismissConnectionTrouble: () => void;
  dismissActionFailure: () => void;
  setOutputVolume: (v: number) => void;
  setMicGain: (v: number) => void;
  setSpatialAudioEnabled: (on: boolean) => void;
  setNoiseSuppression: (on: boolean) => void;
  toggleListenToAll: () => void;
  toggleBroadcastAll: () => void;
  getDebugLog: () => string[];
}

/** A client's whole public value: its current state with its operations. */
export function voiceApiOf(c: VoiceClient): VoiceApi {
  return {
    ...c.getState(),
    connectVoice: c.connectVoice,
    disconnectVoice: c.disconnectVoice,
    toggleMute: c.toggleMute,
    setMicMuted: c.setMicMuted,
    toggleDeafen: c.toggleDeafen,
    setInputDevice: c.setInputDevice,
    setOutputDevice: c.setOutputDevice,
    dismissConnectionTrouble: c.dismissConnectionTrouble,
    dismissActionFailure: c.dismissActionFailure,
    setOutputVolume: c.setOutputVolume,
    setMicGain: c.setMicGain,
    setSpatialAudioEnabled: c.setSpatialAudioEnabled,
    setNoiseSuppression: c.setNoiseSuppression,
    toggleListenToAll: c.toggleListenToAll,
    toggleBroadcastAll: c.toggleBroadcastAll,
    getDebugLog: c.getDebugLog,
  };
}

/**
 * The voice state. Before the HUD page starts its client it holds an idle client's value (the
 * stored settings, not connected); the voice-debug window never starts one.
 */
export const voiceStore = createStore<VoiceApi>(voiceApiOf(new VoiceClient(pageVoiceDeps())));

/** Starts the voice client for the life of the HUD page; gives the stop. */
export function startVoice(deps: () => VoiceDeps = pageVoiceDeps): () => void {
  const client = new VoiceClient(deps());
  const publish = () => voiceStore.set(voiceApiOf(client));
  publish();
  const unsubscribe = client.subscribe(publish);
  const stopActions = subscribeEvent('voice-action', (event) => routeVoiceAction(voiceStore.get(), event.payload));
  const stopDebug = startVoiceDebugPublisher(voiceStore);
  client.start();
  return () => {
    stopDebug();
    stopActions();
    unsubscribe();
    client.stop();
  };
}

export function useVoice<S>(selector: (voice: VoiceApi) => S, isEqual?: Equality<S>): S {
  return useStore(voiceStore, selector, isEqual);
}
