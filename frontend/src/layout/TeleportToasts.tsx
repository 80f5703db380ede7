import { ArrowRightLeft, Check, X } from 'lucide-react';
import { useFriends, type FriendsApi } from '../data/friends';
import { ErrorBoundary } from '../ErrorBoundary';
import { formatAccelerator } from '../settings/accelerators';
import { text } from '../text';
import type { IncomingTeleport } from '../types';

const incomingTeleports = (f: FriendsApi) => f.incomingTeleports;
const respondToTeleport = (f: FriendsApi) => f.respondToTeleport;

/** The most teleport toasts shown at once; the rest are summed up in one line under them. */
export const maxTeleportToasts = 3;

/**
 * The incoming teleport requests; a toast that failed to draw tries again when the requests change.
 * Past `maxTeleportToasts`, one line counts the others; in the open HUD it shows the friends panel
 * (`onShowAll`), which lists them all.
 */
export function TeleportToasts({ open, toggleKey, onShowAll }: { open: boolean; toggleKey: string; onShowAll?: () => void }) {
  const requests = useFriends(incomingTeleports);
  return (
    <ErrorBoundary name="teleport toasts" resetKeys={[requests]}>
      <ToastList requests={requests} open={open} toggleKey={toggleKey} onShowAll={onShowAll} />
    </ErrorBoundary>
  );
}

function ToastList({ requests, open, toggleKey, onShowAll }: { requests: IncomingTeleport[]; open: boolean; toggleKey: string; onShowAll?: () => void }) {
  const respond = useFriends(respondToTeleport);
  if (requests.length === 0) return null;
  const hint = toggleKey ? `${formatAccelerator(toggleKey)} to respond` : 'Open the HUD to respond';
  const shown = requests.slice(0, maxTeleportToasts);
  const more = requests.length - shown.length;
  return (
    <div className={open ? 'teleport-toasts open' : 'teleport-toasts closed'}>
      {shown.map((r, i) => {
        const name = text(r?.requesterName);
        return (
          <div className="teleport-toast" key={`${text(r?.id)}:${i}`}>
            <ArrowRightLeft size={15} className="toast-icon" />
            <span className="toast-text">
              <b className="toast-name" title={name}>
                {name}
              </b>
              {' wants to teleport to you'}
            </span>
            {open ? (
              <span className="toast-actions">
                <button className="toast-button accept" aria-label="Accept teleport request" onClick={() => respond(r.id, true)}>
                  <Check size={15} />
                </button>
                <button className="toast-button decline" aria-label="Decline teleport request" onClick={() => respond(r.id, false)}>
                  <X size={15} />
                </button>
              </span>
            ) : (
              <span className="toast-hint">{hint}</span>
            )}
          </div>
        );
      })}
      {more > 0 &&
        (open ? (
          <button className="teleport-more" title="Show every request in the friends panel" onClick={onShowAll}>
            +{more} more
          </button>
        ) : (
          <div className="teleport-more">+{more} more</div>
        ))}
    </div>
  );
}
