import { MicOff, HeadphoneOff } from 'lucide-react';
import { useHudData } from '../hud/HudDataProvider';

// The panel's place in the layout; the full voice panel arrives with the voice client.
export function VoicePanel() {
  const { voice } = useHudData();
  return (
    <div className="hud-stack">
      <p className="hud-note">Proximity voice isn't available in this build yet.</p>
      <p className="hud-hint">
        Microphone {voice.muted ? 'muted' : 'on'}
        {voice.deafened ? ' · deafened' : ''}
      </p>
    </div>
  );
}

export function VoiceQuietRow() {
  const { voice } = useHudData();
  if (!voice.muted && !voice.deafened) return null;
  return (
    <div className="quiet-row">
      {voice.deafened ? <HeadphoneOff size={14} /> : <MicOff size={14} />}
      {voice.deafened ? 'Deafened' : 'Muted'}
    </div>
  );
}
