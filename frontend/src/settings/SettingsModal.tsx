import { X } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { openUrl, requestLogout, startLogin } from '../commands';
import { refreshAuth, useAuthStatus } from '../data/auth';
import { forgetSaveError, refreshKeybinds, saveKeybinds, useKeybinds, type KeybindsState } from '../data/keybinds';
import { useEscapeCloses } from '../shared/dismiss';
import { WarningBanner } from '../shared/WarningBanner';
import {
  normalizeMouseSensitivity,
  useMinimapAutoRotate,
  useMinimapOpacity,
  useMouseSensitivity,
  useOverlayShape,
  writeMapSetting,
} from '../map/mapSettings';
import { text } from '../text';
import type { Keybinds } from '../types';
import {
  acceleratorFromKey,
  acceleratorFromMouse,
  formatAccelerator,
  isCapturedTypingKey,
  isIncompleteKey,
  isPlainMiddleClick,
  isUnbindableMouseBinding,
  mouseButtonNames,
  setKeybindRecording,
  unbindableMouseButtons,
  urlHost,
} from './accelerators';
import { useUpdateCheck } from './useUpdateCheck';

export type BindingField = 'toggleHud' | 'pushToTalk' | 'pushToMute' | 'toggleMic' | 'toggleDeafen';

export const defaultKeybinds: Keybinds = {
  pushToTalk: '',
  pushToMute: '',
  toggleMic: '',
  toggleDeafen: '',
  toggleHud: '',
  captureKeybinds: true,
};

export const keybindRows: { field: BindingField; label: string; description: string }[] = [
  { field: 'toggleHud', label: 'Toggle HUD', description: 'Show or hide the dashboard overlay. Defaults to F1.' },
  { field: 'pushToTalk', label: 'Push to talk', description: 'Unmute while held, mute on release.' },
  { field: 'pushToMute', label: 'Push to mute', description: 'Mute while held, unmute on release.' },
  { field: 'toggleMic', label: 'Toggle mic', description: 'Flip mute on/off.' },
  { field: 'toggleDeafen', label: 'Toggle deafen', description: 'Flip deafen on/off (also mutes).' },
];

export const mouseRefusal = "Mouse 1 and Mouse 2 can't be bound — pick another button.";

export interface SettingsModalProps {
  onClose: () => void;
  quietOpacity: number;
  onQuietOpacityChange: (opacity: number) => void;
}

const wholeKeybinds = (state: KeybindsState) => state;

export const SettingsModal = memo(function SettingsModal({ onClose, quietOpacity, onQuietOpacityChange }: SettingsModalProps) {
  const read = useKeybinds(wholeKeybinds);
  // Until a read succeeds the rows show the defaults and nothing can be edited or saved.
  const keybinds = read.keybinds ?? defaultKeybinds;
  const editable = read.keybinds !== null;
  const [recording, setRecording] = useState<BindingField | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const auth = useAuthStatus();
  const update = useUpdateCheck();
  const shape = useOverlayShape();
  const autoRotate = useMinimapAutoRotate();
  const minimapOpacity = useMinimapOpacity();
  const sensitivity = useMouseSensitivity();
  const [sensitivityText, setSensitivityText] = useState(String(sensitivity));

  useEffect(() => setSensitivityText(String(sensitivity)), [sensitivity]);

  // Each opening reads the bindings and the sign-in status afresh.
  useEffect(() => {
    forgetSaveError();
    refreshKeybinds();
    refreshAuth();
  }, []);

  const stopRecording = useCallback(() => {
    setRecording(null);
    setRefusal(null);
  }, []);

  // A mouse press the recorder took also takes its release (and the click that follows it
  // for the other buttons), even when the press ended the recording: the back and forward
  // buttons would otherwise act on release.
  const takenButtons = useRef(new Set<number>());
  useEffect(() => {
    const releasing = new Set<number>();
    const onRelease = (e: MouseEvent) => {
      const taken = e.type === 'mouseup' ? takenButtons.current : releasing;
      if (!taken.has(e.button)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      taken.delete(e.button);
      if (e.type === 'mouseup') releasing.add(e.button);
    };
    window.addEventListener('mouseup', onRelease, true);
    window.addEventListener('auxclick', onRelease, true);
    return () => {
      window.removeEventListener('mouseup', onRelease, true);
      window.removeEventListener('auxclick', onRelease, true);
    };
  }, []);

  // While a row records, every key and mouse-button press is taken here first and goes no further.
  const recordingRef = useRef(recording);
  useLayoutEffect(() => {
    recordingRef.current = recording;
  }, [recording]);
  const anyRecording = recording !== null;
  useEffect(() => {
    if (!anyRecording) return;
    setKeybindRecording(true);
    const take = (e: Event) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const onKey = (e: KeyboardEvent) => {
      take(e);
      const field = recordingRef.current;
      if (!field) return;
      if (e.key === 'Escape' || e.code === 'Escape') {
        stopRecording();
        return;
      }
      if (isIncompleteKey(e.code)) return;
      const accel = acceleratorFromKey(e);
      if (!accel) return;
      saveKeybinds({ [field]: accel });
      stopRecording();
    };
    const onMouse = (e: MouseEvent) => {
      take(e);
      if (e.button !== 0) takenButtons.current.add(e.button);
      const field = recordingRef.current;
      if (!field) return;
      const name = mouseButtonNames[e.button] as string | undefined;
      if (!name) return;
      if (unbindableMouseButtons.includes(name)) {
        setRefusal(mouseRefusal);
        return;
      }
      const accel = acceleratorFromMouse(e);
      if (!accel) return;
      saveKeybinds({ [field]: accel });
      stopRecording();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onMouse, true);
    window.addEventListener('contextmenu', take, true);
    return () => {
      setKeybindRecording(false);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onMouse, true);
      window.removeEventListener('contextmenu', take, true);
    };
  }, [anyRecording, stopRecording]);

  // Escape closes the modal (bubbling phase; a recording row takes it first, and a list opened
  // after the modal closes before it).
  useEscapeCloses(true, onClose);

  const pressedOnBackdrop = useRef(false);

  const onKeycap = (field: BindingField) => {
    if (!editable) return;
    if (recording === field) {
      stopRecording();
    } else {
      setRecording(field);
      setRefusal(null);
    }
  };

  const signedIn = auth?.loggedIn === true;
  const pinnedTransparency = 1 - quietOpacity;
  const minimapTransparency = 1 - (typeof minimapOpacity === 'number' ? minimapOpacity : 1);
  const downloadUrl = update?.available ? text(update.downloadUrl) : '';
  const currentVersion = text(update?.currentVersion);

  return (
    <div
      className="modal-layer"
      // Only a click that both starts and ends on the backdrop closes: a press inside the
      // modal (selecting text in a field, say) released over the backdrop is not a click on it.
      // Pointer events, because a recording row takes the mouse press before it gets here.
      onPointerDown={(e) => {
        pressedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedOnBackdrop.current) onClose();
        pressedOnBackdrop.current = false;
      }}
    >
      <div className="modal plate settings-modal" role="dialog" aria-label="Settings">
        <div className="modal-head">
          <span className="modal-title">Settings</span>
          <button className="hud-chip" title="Close" onClick={onClose}>
            <X size={13} />
          </button>
        </div>
        <div className="modal-body">
          <section className="hud-section">
            <div className="hud-subtitle">Global keybinds</div>
            {!editable &&
              (read.error !== null ? (
                <WarningBanner>
                  Couldn't read your keybinds: {read.error}{' '}
                  <button className="link-button" onClick={refreshKeybinds}>
                    Retry
                  </button>
                </WarningBanner>
              ) : (
                <p className="hud-note">Reading your keybinds…</p>
              ))}
            {read.saveError !== null && (
              <WarningBanner>Couldn't save your keybinds, so the change is not in effect: {read.saveError}</WarningBanner>
            )}
            <label className="check-row">
              <input
                type="checkbox"
                disabled={!editable}
                checked={keybinds.captureKeybinds}
                onChange={(e) => saveKeybinds({ captureKeybinds: e.target.checked })}
              />
              <span>
                <span className="check-label">Capture bound input</span>
                <span className="hud-hint">
                  Prevents the bound key or mouse button from reaching the focused app. Turn this off if you want a
                  voice binding such as Space to keep typing normally. The HUD toggle key is always consumed so
                  opening and closing remains reliable.
                </span>
              </span>
            </label>
            {keybindRows.map((row) => {
              const value = keybinds[row.field];
              const isRecording = recording === row.field;
              return (
                <div className="keybind-row" key={row.field} data-field={row.field}>
                  <div className="keybind-text">
                    <div className="keybind-label">{row.label}</div>
                    <div className="hud-hint">{row.description}</div>
                    {isUnbindableMouseBinding(value) && (
                      <div className="keybind-note warn">
                        This button can no longer be bound — it's needed to reach these settings. Clear it and pick
                        another.
                      </div>
                    )}
                    {isRecording && refusal && <div className="keybind-note warn">{refusal}</div>}
                    {isPlainMiddleClick(value) ? (
                      <div className="keybind-note">
                        This button keeps working normally everywhere — it's needed to reach these settings, so the
                        companion won't take it.
                      </div>
                    ) : (
                      isCapturedTypingKey(value, keybinds.captureKeybinds) && (
                        <div className="keybind-note">
                          Captured everywhere: this key stops reaching other apps while the companion runs. Turn off
                          “Capture bound input” above to keep it working.
                        </div>
                      )
                    )}
                  </div>
                  <div className="keybind-side">
                    <button
                      className={['keycap', isRecording ? 'recording' : '', !value && !isRecording ? 'unbound' : '']
                        .filter(Boolean)
                        .join(' ')}
                      disabled={!editable}
                      onClick={() => onKeycap(row.field)}
                    >
                      {isRecording ? 'Press a key or mouse button…' : formatAccelerator(value)}
                    </button>
                    {editable && value && !isRecording && (
                      <button className="link-button" onClick={() => saveKeybinds({ [row.field]: '' })}>
                        Clear
                      </button>
                    )}
                  </div>
                </div>
              );
            })}
          </section>

          <section className="hud-section">
            <div className="hud-subtitle">Pinned layout</div>
            <label className="field">
              <span className="field-label">
                Transparency <span className="field-value">{Math.round(pinnedTransparency * 100)}%</span>
              </span>
              <input
                type="range"
                min={0}
                max={0.8}
                step={0.1}
                value={pinnedTransparency}
                onChange={(e) => onQuietOpacityChange(1 - Number(e.target.value))}
              />
            </label>
            <div className="hud-hint">
              How dim the pinned panels are once the HUD closes. Applies to every pinned panel except the minimap,
              which has its own transparency below.
            </div>
          </section>

          <section className="hud-section">
            <div className="hud-subtitle">Minimap</div>
            <label className="field">
              <span className="field-label">Shape</span>
              <select
                className="hud-input"
                value={shape === 'circular' ? 'circular' : 'square'}
                onChange={(e) => writeMapSetting({ setting: 'overlayShape', value: e.target.value })}
              >
                <option value="square">Square</option>
                <option value="circular">Circular</option>
              </select>
            </label>
            <label className="check-row">
              <input
                type="checkbox"
                checked={autoRotate === true}
                onChange={(e) => writeMapSetting({ setting: 'minimapAutoRotate', value: e.target.checked })}
              />
              <span>
                <span className="check-label">Auto-rotate to facing</span>
                <span className="hud-hint">Spins the minimap so the direction you're facing is always up.</span>
              </span>
            </label>
            <label className="field">
              <span className="field-label">Mouse sensitivity</span>
              <input
                className="hud-input"
                type="number"
                min={0.1}
                max={10}
                step={0.1}
                value={sensitivityText}
                onChange={(e) => setSensitivityText(e.target.value)}
                onBlur={() => {
                  const raw = sensitivityText.trim();
                  const n = normalizeMouseSensitivity(raw === '' ? NaN : Number(raw));
                  setSensitivityText(String(n));
                  writeMapSetting({ setting: 'mouseSensitivity', value: n });
                }}
              />
              <span className="hud-hint">Input The Isle's horizontal mouse sensitivity.</span>
            </label>
            <label className="field">
              <span className="field-label">
                Transparency <span className="field-value">{Math.round(minimapTransparency * 100)}%</span>
              </span>
              <input
                type="range"
                min={0}
                max={0.8}
                step={0.05}
                value={minimapTransparency}
                onChange={(e) =>
                  writeMapSetting({
                    setting: 'minimapOpacity',
                    value: Math.round((1 - Number(e.target.value)) * 100) / 100,
                  })
                }
              />
            </label>
          </section>

          {update?.available === true && (
            <section className="hud-section">
              <div className="hud-subtitle">Update available</div>
              <p className="hud-note">Version {text(update.version)} is available</p>
              {text(update.notes) && <p className="hud-hint">{text(update.notes)}</p>}
              {downloadUrl && <p className="hud-hint">Downloads from {urlHost(downloadUrl)}</p>}
              {downloadUrl && (
                <button
                  className="primary-button"
                  title={`Opens ${downloadUrl}`}
                  onClick={() => {
                    openUrl(downloadUrl).catch((reason) => console.error('[updater] could not open the download:', reason));
                  }}
                >
                  Download update
                </button>
              )}
            </section>
          )}

          <section className="hud-section">
            <div className="hud-subtitle">Account</div>
            {signedIn ? (
              <div className="account-row">
                <div>
                  <div className="check-label">Signed in</div>
                  {text(auth?.steamId) && <div className="hud-hint">SteamID {text(auth?.steamId)}</div>}
                </div>
                <button className="ghost-button" onClick={() => void requestLogout().catch(() => {})}>
                  Log out
                </button>
              </div>
            ) : (
              <div className="account-row">
                <div className="check-label">Not signed in</div>
                <button className="primary-button" onClick={() => void startLogin().catch(() => {})}>
                  Log in with Steam
                </button>
              </div>
            )}
          </section>

          {currentVersion && <div className="hud-hint version-line">Version {currentVersion}</div>}
        </div>
      </div>
    </div>
  );
});
