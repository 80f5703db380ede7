import { Ear, HeadphoneOff, Headphones, Mic, MicOff, RadioTower, ShieldBan, SignalHigh, X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { currentWindow, emitEvent } from '../bridge';
import { voiceDebug } from '../commands';
import type { DebugParticipant, VoiceDebugEntry, VoiceDebugState } from '../types';
import { useEvent } from '../useEvent';
import { hearersLine, hearersOf, qualityColor } from './hearers';

export const debugPositionsPollMs = 2000;
/** the log follows new lines while its visible part ends closer than this to the end */
const stickToBottomPx = 40;

export const emptyDebugState: VoiceDebugState = { connected: false, participants: [], listenToAll: false, broadcastAll: false, log: [] };

function ParticipantCard({ p, entry, hearers }: { p: DebugParticipant; entry: VoiceDebugEntry | undefined; hearers: string[] | null }) {
  const staffMuted = entry?.vcMuted === true;
  return (
    <div className="debug-card">
      <div className="debug-card-row">
        <span
          className="debug-speaking"
          title={p.isSpeaking ? 'Speaking' : 'Not speaking'}
          style={{ background: p.isSpeaking ? 'var(--moss-400)' : 'var(--sand-500)' }}
        />
        <span className="debug-name">
          {p.name}
          {p.isLocal && <span className="debug-you"> (you)</span>}
        </span>
        {staffMuted && (
          <span title="Muted by staff" style={{ color: 'var(--danger)', display: 'inline-flex' }}>
            <ShieldBan size={13} />
          </span>
        )}
        {p.micMuted ? <MicOff size={13} color="var(--danger)" /> : <Mic size={13} color="var(--sand-400)" />}
        {p.deafened ? <HeadphoneOff size={13} color="var(--danger)" /> : <Headphones size={13} color="var(--sand-400)" />}
        {p.broadcastAll && <RadioTower size={13} color="var(--gold-400)" />}
        <SignalHigh size={13} color={qualityColor(p.connectionQuality)} />
      </div>
      <div className="debug-detail">
        {staffMuted && <span className="debug-staff">Muted by staff · </span>}
        {hearersLine(hearers)}
      </div>
    </div>
  );
}

function DebugToggle(props: { on: boolean; danger?: boolean; icon: ReactNode; label: string; title: string; onClick: () => void }) {
  const className = ['debug-toggle', props.danger ? 'danger' : '', props.on ? 'on' : ''].filter(Boolean).join(' ');
  return (
    <button type="button" className={className} title={props.title} onClick={props.onClick}>
      {props.icon}
      {props.label}
    </button>
  );
}

export function VoiceDebugPanel(props: {
  participants: DebugParticipant[];
  listenToAll: boolean;
  onToggleListenToAll: () => void;
  broadcastAll: boolean;
  onToggleBroadcastAll: () => void;
  onClose: () => void;
}) {
  const [entries, setEntries] = useState<VoiceDebugEntry[]>([]);

  useEffect(() => {
    let alive = true;
    const poll = () => {
      voiceDebug().then(
        (answer) => {
          if (alive) setEntries(Array.isArray(answer.participants) ? answer.participants : []);
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, debugPositionsPollMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const hearers = hearersOf(props.participants, entries);
  return (
    <div className="debug-panel">
      <div className="debug-head">
        <span className="debug-title">Voice debug</span>
        <button type="button" className="icon-button small" aria-label="Close debug panel" onClick={props.onClose}>
          <X size={13} />
        </button>
      </div>
      <div className="debug-toggles">
        <DebugToggle
          on={props.listenToAll}
          icon={<Ear size={12} />}
          label="Listen to all"
          title="Hear every connected player regardless of in-game distance (only affects you)"
          onClick={props.onToggleListenToAll}
        />
        <DebugToggle
          danger
          on={props.broadcastAll}
          icon={<RadioTower size={12} />}
          label="Broadcast to all"
          title="Make your mic audible to every connected player regardless of their in-game distance to you"
          onClick={props.onToggleBroadcastAll}
        />
      </div>
      <div className="debug-participants">
        {props.participants.length === 0 ? (
          <p className="hud-hint">No participants.</p>
        ) : (
          props.participants.map((p, i) => (
            <ParticipantCard key={p.identity} p={p} entry={entries.find((e) => e.userId === p.identity)} hearers={hearers[i]} />
          ))
        )}
      </div>
      {entries.length === 0 && <p className="hud-hint debug-waiting">Waiting for position data…</p>}
    </div>
  );
}

/** The voice-debug window: the HUD's published state, the positions and the log. */
export function VoiceDebugWindow() {
  const [state, setState] = useState<VoiceDebugState>(emptyDebugState);
  const logBox = useRef<HTMLDivElement>(null);
  const stick = useRef(true);

  useEvent<VoiceDebugState>('voice-debug-state', (event) => {
    if (event.payload && typeof event.payload === 'object') setState(event.payload);
  });
  useEffect(() => {
    emitEvent('voice-debug-request-state').catch(() => {});
  }, []);

  useLayoutEffect(() => {
    const box = logBox.current;
    if (box && stick.current) box.scrollTop = box.scrollHeight;
  }, [state]);

  const send = (action: string) => () => {
    emitEvent('voice-debug-action', { action }).catch(() => {});
  };
  const close = () => {
    currentWindow().then((w) => w.close()).catch(() => {});
  };
  const log = Array.isArray(state.log) ? state.log : [];
  const participants = Array.isArray(state.participants) ? state.participants : [];

  return (
    <div className="debug-window voice-debug">
      {state.connected === true ? (
        <VoiceDebugPanel
          participants={participants}
          listenToAll={state.listenToAll === true}
          onToggleListenToAll={send('toggleListenToAll')}
          broadcastAll={state.broadcastAll === true}
          onToggleBroadcastAll={send('toggleBroadcastAll')}
          onClose={close}
        />
      ) : (
        <p className="hud-hint debug-hint">Not connected to voice chat.</p>
      )}
      <div className="debug-log-section">
        <div className="debug-title">Diagnostic log ({log.length})</div>
        <div
          className="debug-log"
          ref={logBox}
          onScroll={(e) => {
            const box = e.currentTarget;
            stick.current = box.scrollHeight - (box.scrollTop + box.clientHeight) < stickToBottomPx;
          }}
        >
          {log.length === 0 ? '(no log entries yet)' : log.join('\n')}
        </div>
      </div>
    </div>
  );
}
