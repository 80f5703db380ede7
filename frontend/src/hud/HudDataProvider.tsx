import { createContext, useContext, useMemo, useRef, type ReactNode } from 'react';
import { useVoiceDebugPublisher } from '../debug/useVoiceDebugPublisher';
import { useDinosaur } from '../dinosaur/useDinosaur';
import { useFriends, type FriendsApi } from '../friends/useFriends';
import { useLiveMap } from '../map/useLiveMap';
import type { DinosaurLive, LiveMap } from '../types';
import { useEvent } from '../useEvent';
import { useVoice, type VoiceApi } from '../voice/useVoice';
import { routeVoiceAction } from '../voice/voiceActions';

export { routeVoiceAction } from '../voice/voiceActions';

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

/** The HUD window's root: runs the shared data sources once for the life of the page. */
export function HudDataProvider({ children }: { children: ReactNode }) {
  const voice = useVoice();
  const live = useLiveMap();
  const friends = useFriends();
  const dinosaur = useDinosaur();

  const voiceRef = useRef(voice);
  voiceRef.current = voice;
  useEvent('voice-action', (event) => routeVoiceAction(voiceRef.current, event.payload));
  useVoiceDebugPublisher(voice);

  const data = useMemo<HudData>(() => ({ voice, live, friends, dinosaur }), [voice, live, friends, dinosaur]);
  return <HudDataContext.Provider value={data}>{children}</HudDataContext.Provider>;
}
