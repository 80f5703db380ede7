// What the voice client is given in the page: the native calls, the page's events, the LiveKit
// room and the page's own audio pieces.
import { subscribeEvent } from '../bridge';
import { getKeybinds, voicePositions, voiceToken } from '../commands';
import { audioParts } from './audioWiring';
import { createLiveKitRoom } from './livekitRoom';
import { playSound } from './sounds';
import type { VoiceDeps } from './VoiceClient';

export function pageVoiceDeps(): VoiceDeps {
  return {
    ...audioParts,
    voiceToken,
    voicePositions,
    getKeybinds,
    onKeybindsChanged: (handler) => subscribeEvent('keybinds-changed', handler),
    onWindowFocus: (handler) => {
      window.addEventListener('focus', handler);
      return () => window.removeEventListener('focus', handler);
    },
    createRoom: createLiveKitRoom,
    playSound,
    elementHost: () => (typeof document === 'undefined' ? null : document.body),
  };
}
