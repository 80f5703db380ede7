import { useEffect, useRef, useState } from 'react';
import { hudHeartbeat, hudState, setHudVisible } from '../commands';
import { refreshKeybinds, useKeybinds, type KeybindsState } from '../data/keybinds';
import { acceleratorFromKey, isKeybindRecording } from '../settings/accelerators';
import type { HudStatePayload } from '../types';
import { useEvent } from '../useEvent';

export const hudHeartbeatMs = 2000;

export type HudMode = 'closed' | 'open' | 'editingQuiet';

export interface ToggleKeyInfo {
  accelerator: string;
  captureKeybinds: boolean;
}

export function hudMode(visible: boolean, editing: boolean): HudMode {
  if (!visible) return 'closed';
  return editing ? 'editingQuiet' : 'open';
}

/** Asks the native side to make the HUD click-through; the page never opens it. */
export function closeHud(): void {
  setHudVisible(false).catch((reason) => console.error('[hud] set_hud_visible failed:', reason));
}

/** The page's copy of the native HUD state: false until the first answer. */
export function useHudVisible(): boolean {
  const [visible, setVisible] = useState(false);
  const heardEvent = useRef(false);

  useEffect(() => {
    let alive = true;
    hudState().then(
      (v) => {
        // an event that arrived first is newer than this answer
        if (alive && !heardEvent.current) setVisible(v === true);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  useEvent<HudStatePayload>('hud-state', (event) => {
    heardEvent.current = true;
    const payload = event.payload;
    setVisible(!!payload && typeof payload === 'object' && payload.visible === true);
  });

  return visible;
}

/** Feeds the native watchdog while the HUD is interactive: at once, then every 2 s. */
export function useHudHeartbeat(visible: boolean): void {
  useEffect(() => {
    if (!visible) return;
    const beat = () => {
      hudHeartbeat().catch(() => {});
    };
    beat();
    const timer = setInterval(beat, hudHeartbeatMs);
    return () => clearInterval(timer);
  }, [visible]);
}

const toggleKeyOf = (state: KeybindsState): ToggleKeyInfo => ({
  accelerator: state.keybinds?.toggleHud ?? '',
  captureKeybinds: state.keybinds?.captureKeybinds !== false,
});

/** The toggle binding, read again each time the HUD opens; with capture off, the page closes the HUD on it. */
export function useToggleKey(visible: boolean): ToggleKeyInfo {
  useEffect(() => {
    if (visible) refreshKeybinds();
  }, [visible]);
  const info = useKeybinds(toggleKeyOf);

  const { accelerator, captureKeybinds } = info;
  useEffect(() => {
    if (!visible || captureKeybinds || !accelerator) return;
    const onKey = (e: KeyboardEvent) => {
      if (isKeybindRecording() || e.repeat) return;
      if (acceleratorFromKey(e) !== accelerator) return;
      e.preventDefault();
      closeHud();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [visible, accelerator, captureKeybinds]);

  return info;
}

/** While enabled, Escape (bubbling phase) closes the HUD. */
export function useEscapeClosesHud(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      closeHud();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [enabled]);
}
