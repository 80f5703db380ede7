import { X } from 'lucide-react';
import { currentWindow } from '../bridge';

// The voice-debug window's frame; its participant view arrives with the voice client.
export function VoiceDebugWindow() {
  return (
    <div className="debug-window">
      <div className="debug-head">
        <span className="modal-title">Voice debug</span>
        <button
          className="hud-chip"
          title="Close"
          onClick={() => {
            currentWindow().then((w) => w.close()).catch(() => {});
          }}
        >
          <X size={13} />
        </button>
      </div>
      <p className="hud-note">Not connected to voice.</p>
    </div>
  );
}
