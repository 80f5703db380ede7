import { useEffect, useState } from 'react';
import { currentWindow } from './bridge';
import { VoiceDebugWindow } from './debug/VoiceDebugWindow';
import { HudDataProvider } from './hud/HudDataProvider';
import { HudView } from './hud/HudView';

/** Chooses what this window shows by its label: the voice-debug view, or the HUD. */
export function App({ label: given }: { label?: string }) {
  const [label, setLabel] = useState<string | null>(given ?? null);

  useEffect(() => {
    if (given !== undefined) return;
    let alive = true;
    currentWindow().then(
      (w) => {
        if (alive) setLabel(w.label);
      },
      (reason) => console.error('[hud] cannot reach the native side:', reason),
    );
    return () => {
      alive = false;
    };
  }, [given]);

  if (label === null) return null;
  if (label === 'debug') return <VoiceDebugWindow />;
  return (
    <HudDataProvider>
      <HudView />
    </HudDataProvider>
  );
}
