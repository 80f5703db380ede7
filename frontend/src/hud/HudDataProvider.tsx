import { createContext, useContext, useMemo, useRef, type ReactNode } from 'react';
import { useDinosaur } from '../dinosaur/useDinosaur';
import { useFriends, type FriendsApi } from '../friends/useFriends';
import { useLiveMap } from '../map/useLiveMap';
import type { DinosaurLive, LiveMap, VoiceActionPayload } from '../types';
import { useEvent } from '../useEvent';
import { useVoice, type VoiceApi } from '../voice/useVoice';

export interface HudData {
  voice: VoiceApi;
  live: LiveMap;
  friends: FriendsApi;
  dinosaur: DinosaurLive;
}

export const HudDataContext = createContext<HudData | null>(null);

export function useHudData(): HudData {
  const data = useContext(HudDataContext);
  if (!data) throw new Error('useHudData must be used inside the HUD window');
  return data;
}

/** Turns one "voice-action" event into the voice client's operation. */
export function routeVoiceAction(voice: VoiceApi, payload: unknown): void {
  if (!payload || typeof payload !== 'object') return;
  const { action, pressed } = payload as Partial<VoiceActionPayload>;
  switch (action) {
    case 'toggleMic':
      void voice.toggleMute();
      break;
    case 'toggleDeafen':
      void voice.toggleDeafen();
      break;
    case 'pushToTalk':
      void voice.setMicMuted(!pressed, false);
      break;
    case 'pushToMute':
      void voice.setMicMuted(!!pressed, false);
      break;
    default:
      break;
  }
}

/** The HUD window's root: runs the shared data sources once for the life of the page. */
export function HudDataProvider({ children }: { children: ReactNode }) {
  const voice = useVoice();
  const live = useLiveMap();
  const friends = useFriends();
  const dinosaur = useDinosaur();

  const voiceRef = useRef(voice);
  voiceRef.current = voice;
  useEvent('voice-action', (event) => routeVoiceAction(voiceRef.current, event.payload));

  const data = useMemo<HudData>(() => ({ voice, live, friends, dinosaur }), [voice, live, friends, dinosaur]);
  return <HudDataContext.Provider value={data}>{children}</HudDataContext.Provider>;
}
