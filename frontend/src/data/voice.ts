// The HUD's voice state as one store. The voice client publishes its `VoiceApi` here; until it
// joins a room this source carries the player's own controls (mute, deafen, push-to-talk through
// "voice-action") and the stored audio settings, in the shape the voice panel and the debug view read.
import { subscribeEvent } from '../bridge';
import { readStoredFlag, readStoredNumber, readStoredString, writeStorage, writeStoredFlag } from '../shared/storage';
import type { DebugParticipant, VoiceActionPayload } from '../types';
import { createStore, useStore, type Equality } from './store';

export interface VoiceReconnecting {
  attempt: number;
  total: number;
  secondsLeft: number;
}

export interface VoiceApi {
  connected: boolean;
  voiceAvailable: boolean;
  voiceEnabled: boolean;
  connectedCount: number;
  muted: boolean;
  deafened: boolean;
  inputDeviceId: string;
  outputDeviceId: string;
  connectionTrouble: boolean;
  reconnecting: VoiceReconnecting | null;
  otherClientActive: boolean;
  isSendingAudio: boolean;
  isReceivingAudio: boolean;
  outputVolume: number;
  micGain: number;
  spatialAudioEnabled: boolean;
  noiseSuppression: boolean;
  canUseVoiceDebug: boolean;
  listenToAll: boolean;
  broadcastAll: boolean;
  debugParticipants: DebugParticipant[];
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

export const voiceStorageKeys = {
  inputDevice: 'voice:inputDevice',
  outputDevice: 'voice:outputDevice',
  outputVolume: 'voice:outputVolume',
  micGain: 'voice:micGain',
  spatialAudio: 'voice:spatialAudio',
  noiseSuppression: 'voice:noiseSuppression',
} as const;

const patch = (change: Partial<VoiceApi>) => voiceStore.set((v) => ({ ...v, ...change }));

// the microphone state before deafening, given back on undeafening
let mutedBeforeDeafen = false;

const setMicMuted = async (muted: boolean) => {
  if (voiceStore.get().muted !== muted) patch({ muted });
};

/** The voice state without a room, read from the stored settings. */
export function roomlessVoice(): VoiceApi {
  return {
    connected: false,
    voiceAvailable: false,
    voiceEnabled: false,
    connectedCount: 0,
    muted: false,
    deafened: false,
    inputDeviceId: readStoredString(voiceStorageKeys.inputDevice, ''),
    outputDeviceId: readStoredString(voiceStorageKeys.outputDevice, ''),
    connectionTrouble: false,
    reconnecting: null,
    otherClientActive: false,
    isSendingAudio: false,
    isReceivingAudio: false,
    outputVolume: readStoredNumber(voiceStorageKeys.outputVolume, 1),
    micGain: readStoredNumber(voiceStorageKeys.micGain, 1),
    spatialAudioEnabled: readStoredFlag(voiceStorageKeys.spatialAudio, false),
    noiseSuppression: readStoredFlag(voiceStorageKeys.noiseSuppression, true),
    canUseVoiceDebug: false,
    listenToAll: false,
    broadcastAll: false,
    debugParticipants: [],
    connectVoice: async () => patch({ voiceEnabled: true }),
    disconnectVoice: async () => patch({ voiceEnabled: false }),
    toggleMute: () => setMicMuted(!voiceStore.get().muted),
    setMicMuted,
    toggleDeafen: async () => {
      const deafened = !voiceStore.get().deafened;
      if (deafened) mutedBeforeDeafen = voiceStore.get().muted;
      patch({ deafened, muted: deafened ? true : mutedBeforeDeafen });
    },
    setInputDevice: async (id) => {
      writeStorage(voiceStorageKeys.inputDevice, id);
      patch({ inputDeviceId: id });
    },
    setOutputDevice: async (id) => {
      writeStorage(voiceStorageKeys.outputDevice, id);
      patch({ outputDeviceId: id });
    },
    dismissConnectionTrouble: () => patch({ connectionTrouble: false }),
    setOutputVolume: (v) => {
      writeStorage(voiceStorageKeys.outputVolume, String(v));
      patch({ outputVolume: v });
    },
    setMicGain: (v) => {
      writeStorage(voiceStorageKeys.micGain, String(v));
      patch({ micGain: v });
    },
    setSpatialAudioEnabled: (on) => {
      writeStoredFlag(voiceStorageKeys.spatialAudio, on);
      patch({ spatialAudioEnabled: on });
    },
    setNoiseSuppression: (on) => {
      writeStoredFlag(voiceStorageKeys.noiseSuppression, on);
      patch({ noiseSuppression: on });
    },
    toggleListenToAll: () => {},
    toggleBroadcastAll: () => {},
    getDebugLog: () => [],
  };
}

/** The voice state; the voice client publishes into it with `set`. */
export const voiceStore = createStore<VoiceApi>(roomlessVoice());

/** Turns one "voice-action" event into the voice client's operation. */
export function routeVoiceAction(voice: VoiceApi, payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const { action, pressed } = payload as Partial<VoiceActionPayload>;
  const run = voiceActions[action ?? ''];
  if (run) void run(voice, !!pressed);
}

const voiceActions: Record<string, (voice: VoiceApi, pressed: boolean) => Promise<void>> = {
  toggleMic: (voice) => voice.toggleMute(),
  toggleDeafen: (voice) => voice.toggleDeafen(),
  pushToTalk: (voice, pressed) => voice.setMicMuted(!pressed, false),
  pushToMute: (voice, pressed) => voice.setMicMuted(pressed, false),
};

/** Starts the voice source for the life of the HUD page: routes "voice-action" to whatever client is published. */
export function startVoice(): () => void {
  mutedBeforeDeafen = false;
  voiceStore.set(roomlessVoice());
  return subscribeEvent('voice-action', (event) => routeVoiceAction(voiceStore.get(), event.payload));
}

export function useVoice<S>(selector: (voice: VoiceApi) => S, isEqual?: Equality<S>): S {
  return useStore(voiceStore, selector, isEqual);
}
