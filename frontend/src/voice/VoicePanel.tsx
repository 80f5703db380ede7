import { Bug, HeadphoneOff, Headphones, Mic, MicOff, PhoneCall, PhoneOff, TriangleExclamationPoint, Users } from 'lucide-react';
import { useState } from 'react';
import { openDebugWindow, openUrl } from '../commands';
import { useUpdateCheck } from '../settings/useUpdateCheck';
import { WarningBanner } from '../shared/WarningBanner';
import { text } from '../text';
import { AudioSettings } from './audio';
import { serviceUnreachable, useFriends } from '../data/friends';
import { useLiveMapAnswered } from '../data/liveMap';
import { useVoice, type VoiceApi } from '../data/voice';
import { quietRowLook, voiceStatusText } from './voiceStatus';

function VoiceStatus({ voice }: { voice: VoiceApi }) {
  const unreachable = useFriends(serviceUnreachable);
  const gameKnown = useLiveMapAnswered();
  return (
    <div className="voice-status">
      <span className={voice.connected ? 'voice-status-dot lit' : 'voice-status-dot'} />
      <span className="voice-status-text">{voiceStatusText(voice, unreachable, gameKnown)}</span>
      {voice.connected && (
        <span className="voice-count">
          <Users size={14} />
          {voice.connectedCount}
        </span>
      )}
      {voice.connected && voice.canUseVoiceDebug && (
        <button
          type="button"
          className="hud-chip"
          title="Voice debug (developer only)"
          onClick={() => {
            openDebugWindow().catch(() => {});
          }}
        >
          <Bug size={13} />
        </button>
      )}
    </div>
  );
}

function ConnectButton({ voice }: { voice: VoiceApi }) {
  const update = useUpdateCheck();
  if (update?.available === true) {
    const version = text(update.version);
    const url = text(update.downloadUrl);
    return (
      <button
        type="button"
        className="primary-button"
        title={`Update to v${version} before connecting${url ? ` — opens ${url}` : ''}`}
        onClick={() => {
          if (url) openUrl(url).catch(() => {});
        }}
      >
        <TriangleExclamationPoint size={15} />
        Update to v{version}
      </button>
    );
  }
  if (voice.voiceEnabled) {
    // joining or counting down to the next try: the player can always leave
    return (
      <button
        type="button"
        className="voice-control danger"
        title="Stop connecting to proximity chat"
        onClick={() => void voice.disconnectVoice().catch((e: unknown) => console.error('[voice] disconnect failed:', e))}
      >
        <PhoneOff size={18} />
        Disconnect
      </button>
    );
  }
  return (
    <button
      type="button"
      className="primary-button"
      disabled={!voice.voiceAvailable}
      onClick={() => {
        void voice.connectVoice();
      }}
    >
      <PhoneCall size={15} />
      Connect
    </button>
  );
}

function VoiceControls({ voice }: { voice: VoiceApi }) {
  const look = (danger: boolean, live: boolean) => `voice-control${danger ? ' danger' : live ? ' live' : ''}`;
  const report = (what: string) => (e: unknown) => console.error(`[voice] ${what} failed:`, e);
  return (
    <div className="voice-controls">
      <button type="button" className={look(voice.muted, voice.isSendingAudio)} onClick={() => void voice.toggleMute().catch(report('mute'))}>
        {voice.muted ? <MicOff size={18} /> : <Mic size={18} />}
        {voice.muted ? 'Unmute' : 'Mute'}
      </button>
      <button
        type="button"
        className={look(voice.deafened, voice.isReceivingAudio)}
        onClick={() => void voice.toggleDeafen().catch(report('deafen'))}
      >
        {voice.deafened ? <HeadphoneOff size={18} /> : <Headphones size={18} />}
        {voice.deafened ? 'Undeafen' : 'Deafen'}
      </button>
      <button
        type="button"
        className="voice-control danger"
        title="Disconnect from proximity chat"
        onClick={() => void voice.disconnectVoice().catch(report('disconnect'))}
      >
        <PhoneOff size={18} />
        Disconnect
      </button>
    </div>
  );
}

function AudioDisclosure({ voice }: { voice: VoiceApi }) {
  const [open, setOpen] = useState(false);
  const report = (e: unknown) => console.error('[voice] device switch failed:', e);
  return (
    <div className="hud-section voice-disclosure">
      <button type="button" className={open ? 'voice-disclosure-button open' : 'voice-disclosure-button'} onClick={() => setOpen(!open)}>
        Audio devices &amp; levels
      </button>
      {open && (
        <AudioSettings
          outputVolume={voice.outputVolume}
          onOutputVolumeChange={voice.setOutputVolume}
          micGain={voice.micGain}
          onMicGainChange={voice.setMicGain}
          noiseSuppression={voice.noiseSuppression}
          onNoiseSuppressionChange={voice.setNoiseSuppression}
          spatialAudioEnabled={voice.spatialAudioEnabled}
          onSpatialAudioChange={voice.setSpatialAudioEnabled}
          inputDeviceId={voice.inputDeviceId}
          onSelectInputDevice={(id) => void voice.setInputDevice(id).catch(report)}
          outputDeviceId={voice.outputDeviceId}
          onSelectOutputDevice={(id) => void voice.setOutputDevice(id).catch(report)}
        />
      )}
    </div>
  );
}

const whole = (v: VoiceApi) => v;

/** The open body of the voice panel. */
export function VoicePanel() {
  const voice = useVoice(whole);
  if (voice.otherClientActive) return <p className="hud-note">Active in another client.</p>;
  return (
    <div className="hud-stack voice-panel">
      <VoiceStatus voice={voice} />
      {voice.connectionTrouble && (
        <WarningBanner>
          Repeated connection failures.
          <button type="button" className="link-button" onClick={voice.dismissConnectionTrouble}>
            Dismiss
          </button>
        </WarningBanner>
      )}
      {voice.actionFailure !== null && (
        <WarningBanner>
          {voice.actionFailure}
          <button type="button" className="link-button" onClick={voice.dismissActionFailure}>
            Dismiss
          </button>
        </WarningBanner>
      )}
      {voice.connected ? <VoiceControls voice={voice} /> : <ConnectButton voice={voice} />}
      <AudioDisclosure voice={voice} />
    </div>
  );
}

/** The pinned body: one line of state over the game. */
export function VoiceQuietRow() {
  const look = useVoice(quietRowLook);
  if (!look) return null;
  return (
    <div className={look.trouble ? 'quiet-row trouble' : 'quiet-row'}>
      <span className={look.lit ? 'voice-dot lit' : 'voice-dot'} />
      {look.text}
    </div>
  );
}
