import { useCallback, useEffect, useState } from 'react';
import { ErrorBoundary } from '../ErrorBoundary';
import { HudLayer } from '../layout/HudLayer';
import { HudToolbar } from '../layout/HudToolbar';
import { panelIds } from '../layout/layout';
import { SignInPlate, useSignIn } from '../layout/SignInPlate';
import { TeleportToasts } from '../layout/TeleportToasts';
import { useLayout, useQuietOpacity } from '../layout/useLayout';
import { SettingsModal } from '../settings/SettingsModal';
import { usePassiveDrawnArea } from './drawnArea';
import { closeHud, hudMode, useEscapeClosesHud, useHudHeartbeat, useHudVisible, useToggleKey } from './hudState';
import { useAuthStatus } from '../data/auth';

export function HudView() {
  const visible = useHudVisible();
  useHudHeartbeat(visible);
  usePassiveDrawnArea(!visible);
  const toggle = useToggleKey(visible);
  const auth = useAuthStatus();
  const { layout, update, updateQuiet, reset } = useLayout();
  const { opacity, setOpacity } = useQuietOpacity();
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [editing, setEditing] = useState(false);

  // The HUD always reopens plain: no modal, not arranging the pinned layout.
  const [shownVisible, setShownVisible] = useState(visible);
  if (shownVisible !== visible) {
    setShownVisible(visible);
    if (!visible) {
      setSettingsOpen(false);
      setEditing(false);
    }
  }

  const signedOut = auth !== null && auth.loggedIn !== true;
  // kept while the HUD is closed: a sign-in under way outlives the plate
  const signIn = useSignIn(auth?.loggedIn === true);
  // The modal and the arranging only count while they are drawn: the sign-in plate replaces
  // them (and gives them back on sign-in), and Escape over the plate closes the HUD.
  const panelsDrawn = auth !== null && !signedOut;
  const modalShown = panelsDrawn && settingsOpen;
  const editingShown = panelsDrawn && editing;

  useEscapeClosesHud(visible && !modalShown && !editingShown);

  useEffect(() => {
    if (!visible || !editingShown || modalShown) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      setEditing(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [visible, editingShown, modalShown]);

  const mode = hudMode(visible, editing && visible);
  // the toasts' summary line shows the friends panel, which lists every request
  const showFriends = useCallback(() => update('friends', { enabled: true }), [update]);
  const toasts = (open: boolean) => <TeleportToasts open={open} toggleKey={toggle.accelerator} onShowAll={open ? showFriends : undefined} />;
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const toggleQuietEdit = useCallback(() => setEditing((v) => !v), []);

  if (!visible) {
    if (signedOut) return null;
    const anyPinned = panelIds.some((id) => layout[id].enabled && layout[id].pinned);
    return (
      <>
        {anyPinned && (
          <HudLayer layout={layout} mode="closed" quietOpacity={opacity} onUpdate={update} onUpdateQuiet={updateQuiet} />
        )}
        {toasts(false)}
      </>
    );
  }

  return (
    <div className="hud-root">
      <div className="hud-scrim" onClick={closeHud} />
      {auth === null ? null : signedOut ? (
        <SignInPlate state={signIn} />
      ) : (
        <>
          <HudLayer layout={layout} mode={mode} quietOpacity={opacity} onUpdate={update} onUpdateQuiet={updateQuiet} />
          <ErrorBoundary name="toolbar">
            <HudToolbar
              layout={layout}
              onUpdate={update}
              onReset={reset}
              onOpenSettings={openSettings}
              quietEditOpen={editing}
              onToggleQuietEdit={toggleQuietEdit}
              toggleKey={toggle.accelerator}
            />
          </ErrorBoundary>
          {toasts(true)}
          {settingsOpen && (
            <ErrorBoundary name="settings">
              <SettingsModal onClose={closeSettings} quietOpacity={opacity} onQuietOpacityChange={setOpacity} />
            </ErrorBoundary>
          )}
        </>
      )}
    </div>
  );
}
