// The HUD's voice client as React sees it: one VoiceClient per HUD page, its state published
// through useSyncExternalStore, its operations stable for the life of the page.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { listenEvent } from '../bridge';
import { getKeybinds, voicePositions, voiceToken } from '../commands';
import { audioParts } from './audioWiring';
import { createLiveKitRoom } from './livekitRoom';
import { playSound } from './sounds';
import { VoiceClient, type VoiceDeps, type VoiceState } from './VoiceClient';

export type { VoiceReconnecting, VoiceState } from './VoiceClient';
export { readStoredFlag, readStoredNumber, readStoredString } from './storedValues';

export interface VoiceApi extends VoiceState {
  connectVoice: () => Promise<void>;
  disconnectVoice: () => Promise<void>;
  toggleMute: () => Promise<void>;
  setMicMuted: (muted: boolean, sound?: boolean) => Promise<void>;
  toggleDeafen: () => Promise<void>;
  setInputDevice: (id: string) => Promise<void>;
  setOutputDevice: (id: string) => Promise<void>;
  dismissConnectionTrouble: () => void;
  setOutputVolume: (v: number) => void;
  setMicGain: (v: number) => void;
  setSpatialAudioEnabled: (on: boolean) => void;
  setNoiseSuppression: (on: boolean) => void;
  toggleListenToAll: () => void;
  toggleBroadcastAll: () => void;
  getDebugLog: () => string[];
}

/** What the voice client is given in the page. */
export function pageVoiceDeps(): VoiceDeps {
  return {
    ...audioParts,
    voiceToken,
    voicePositions,
    getKeybinds,
    onKeybindsChanged: (handler) => listenEvent('keybinds-changed', handler),
    onWindowFocus: (handler) => {
      window.addEventListener('focus', handler);
      return () => window.removeEventListener('focus', handler);
    },
    createRoom: createLiveKitRoom,
    playSound,
    elementHost: () => (typeof document === 'undefined' ? null : document.body),
  };
}

/** The operations of a client, bound once. */
export function voiceOperations(c: VoiceClient) {
  return {
    connectVoice: c.connectVoice,
    disconnectVoice: c.disconnectVoice,
    toggleMute: c.toggleMute,
    setMicMuted: c.setMicMuted,
    toggleDeafen: c.toggleDeafen,
    setInputDevice: c.setInputDevice,
    setOutputDevice: c.setOutputDevice,
    dismissConnectionTrouble: c.dismissConnectionTrouble,
    setOutputVolume: c.setOutputVolume,
    setMicGain: c.setMicGain,
    setSpatialAudioEnabled: c.setSpatialAudioEnabled,
    setNoiseSuppression: c.setNoiseSuppression,
    toggleListenToAll: c.toggleListenToAll,
    toggleBroadcastAll: c.toggleBroadcastAll,
    getDebugLog: c.getDebugLog,
  };
}

/** The proximity voice client of this HUD page: started with the page, ended with it. */
export function useVoice(deps: () => VoiceDeps = pageVoiceDeps): VoiceApi {
  const [client] = useState(() => new VoiceClient(deps()));
  useEffect(() => {
    client.start();
    return () => client.stop();
  }, [client]);
  const state = useSyncExternalStore(client.subscribe, client.getState);
  const ops = useMemo(() => voiceOperations(client), [client]);
  return useMemo(() => ({ ...state, ...ops }), [state, ops]);
}
