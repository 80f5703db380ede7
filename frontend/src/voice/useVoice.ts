// The HUD's voice state. This build carries the player's own controls (mute, deafen,
// push-to-talk through "voice-action") without joining a voice room; the members and
// operations keep the shape the voice panel and the debug view read.
import { useCallback, useMemo, useRef, useState } from 'react';
import type { DebugParticipant } from '../types';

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

export function readStoredNumber(key: string, fallback: number): number {
  try {
    const raw = window.localStorage.getItem(key);
    if (raw === null || raw.trim() === '') return fallback;
    const n = Number(raw);
    return Number.isFinite(n) ? n : fallback;
  } catch {
    return fallback;
  }
}

export function readStoredFlag(key: string, fallback: boolean): boolean {
  try {
    const raw = window.localStorage.getItem(key);
    return raw === null ? fallback : raw === '1';
  } catch {
    return fallback;
  }
}

export function readStoredString(key: string, fallback: string): string {
  try {
    return window.localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

function store(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage full or unavailable: the value still applies for this page */
  }
}

export function useVoice(): VoiceApi {
  const [muted, setMuted] = useState(false);
  const [deafened, setDeafened] = useState(false);
  const [voiceEnabled, setVoiceEnabled] = useState(false);
  const [inputDeviceId, setInputDeviceId] = useState(() => readStoredString('voice:inputDevice', ''));
  const [outputDeviceId, setOutputDeviceId] = useState(() => readStoredString('voice:outputDevice', ''));
  const [outputVolume, setOutputVolumeState] = useState(() => readStoredNumber('voice:outputVolume', 1));
  const [micGain, setMicGainState] = useState(() => readStoredNumber('voice:micGain', 1));
  const [spatialAudioEnabled, setSpatial] = useState(() => readStoredFlag('voice:spatialAudio', false));
  const [noiseSuppression, setNoise] = useState(() => readStoredFlag('voice:noiseSuppression', true));
  const [connectionTrouble, setConnectionTrouble] = useState(false);

  // current copies, so operations called from event handlers see the latest values
  const mutedRef = useRef(false);
  const deafenedRef = useRef(false);
  const mutedBeforeDeafen = useRef(false);

  const applyMuted = useCallback((value: boolean) => {
    mutedRef.current = value;
    setMuted(value);
  }, []);

  const setMicMuted = useCallback(
    async (value: boolean) => {
      if (mutedRef.current === value) return;
      applyMuted(value);
    },
    [applyMuted],
  );
  const toggleMute = useCallback(() => setMicMuted(!mutedRef.current), [setMicMuted]);
  const toggleDeafen = useCallback(async () => {
    const next = !deafenedRef.current;
    deafenedRef.current = next;
    setDeafened(next);
    if (next) {
      mutedBeforeDeafen.current = mutedRef.current;
      applyMuted(true);
    } else {
      applyMuted(mutedBeforeDeafen.current);
    }
  }, [applyMuted]);

  return useMemo<VoiceApi>(
    () => ({
      connected: false,
      voiceAvailable: false,
      voiceEnabled,
      connectedCount: 0,
      muted,
      deafened,
      inputDeviceId,
      outputDeviceId,
      connectionTrouble,
      reconnecting: null,
      otherClientActive: false,
      isSendingAudio: false,
      isReceivingAudio: false,
      outputVolume,
      micGain,
      spatialAudioEnabled,
      noiseSuppression,
      canUseVoiceDebug: false,
      listenToAll: false,
      broadcastAll: false,
      debugParticipants: [],
      connectVoice: async () => setVoiceEnabled(true),
      disconnectVoice: async () => setVoiceEnabled(false),
      toggleMute,
      setMicMuted,
      toggleDeafen,
      setInputDevice: async (id) => {
        store('voice:inputDevice', id);
        setInputDeviceId(id);
      },
      setOutputDevice: async (id) => {
        store('voice:outputDevice', id);
        setOutputDeviceId(id);
      },
      dismissConnectionTrouble: () => setConnectionTrouble(false),
      setOutputVolume: (v) => {
        store('voice:outputVolume', String(v));
        setOutputVolumeState(v);
      },
      setMicGain: (v) => {
        store('voice:micGain', String(v));
        setMicGainState(v);
      },
      setSpatialAudioEnabled: (on) => {
        store('voice:spatialAudio', on ? '1' : '0');
        setSpatial(on);
      },
      setNoiseSuppression: (on) => {
        store('voice:noiseSuppression', on ? '1' : '0');
        setNoise(on);
      },
      toggleListenToAll: () => {},
      toggleBroadcastAll: () => {},
      getDebugLog: () => [],
    }),
    [
      voiceEnabled,
      muted,
      deafened,
      inputDeviceId,
      outputDeviceId,
      connectionTrouble,
      outputVolume,
      micGain,
      spatialAudioEnabled,
      noiseSuppression,
      toggleMute,
      setMicMuted,
      toggleDeafen,
    ],
  );
}
