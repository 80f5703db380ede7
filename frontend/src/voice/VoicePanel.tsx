import { useVoice, type VoiceApi } from '../data/voice';

const micState = (v: VoiceApi) => ({ muted: v.muted, deafened: v.deafened });
const quietState = (v: VoiceApi) => ({
  connected: v.connected,
  muted: v.muted,
  deafened: v.deafened,
  connectedCount: v.connectedCount,
  reconnecting: v.reconnecting,
  voiceAvailable: v.voiceAvailable,
});

// The panel's place in the layout; the full voice panel arrives with the voice client.
export function VoicePanel() {
  const voice = useVoice(micState);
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
  const voice = useVoice(quietState);
  if (voice.connected) {
    const lit = !voice.muted && !voice.deafened;
    const state = voice.deafened ? 'Deafened' : voice.muted ? 'Muted' : 'Live';
    return (
      <div className="quiet-row">
        <span className={lit ? 'voice-dot lit' : 'voice-dot'} />
        {state} · {voice.connectedCount}
      </div>
    );
  }
  if (voice.reconnecting) {
    return (
      <div className="quiet-row trouble">
        <span className="voice-dot" />
        Reconnecting… {voice.reconnecting.secondsLeft}s
      </div>
    );
  }
  if (voice.voiceAvailable) {
    return (
      <div className="quiet-row">
        <span className="voice-dot" />
        Not connected
      </div>
    );
  }
  return null;
}
