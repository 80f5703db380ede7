import { useEffect, type ReactNode } from 'react';
import { startAuth } from '../data/auth';
import { startDinosaur } from '../data/dinosaur';
import { startFriends } from '../data/friends';
import { startLiveMap } from '../data/liveMap';
import { startKeybinds } from '../data/keybinds';
import { startVoice } from '../data/voice';

/**
 * The HUD window's root: runs every data source once for the life of the page. Views read the
 * sources' stores themselves, so this renders its children once and never again.
 */
export function HudDataProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    const stops = [startAuth(), startKeybinds(), startVoice(), startLiveMap(), startFriends(), startDinosaur()];
    return () => {
      for (const stop of stops) stop();
    };
  }, []);
  return children;
}
