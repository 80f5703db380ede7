import { ArrowRightLeft, Check, X } from 'lucide-react';
import { useFriends, type FriendsApi } from '../data/friends';
import { ErrorBoundary } from '../ErrorBoundary';
import { formatAccelerator } from '../settings/accelerators';
import { text } from '../text';
import type { IncomingTeleport } from '../types';

const incomingTeleports = (f: FriendsApi) => f.incomingTeleports;
const respondToTeleport = (f: FriendsApi) => f.respondToTeleport;

/** The incoming teleport requests; a toast that failed to draw tries again when the requests change. */
export function TeleportToasts({ open, toggleKey }: { open: boolean; toggleKey: string }) {
  const requests = useFriends(incomingTeleports);
  return (
    <ErrorBoundary name="teleport toasts" resetKeys={[requests]}>
      <ToastList requests={requests} open={open} toggleKey={toggleKey} />
    </ErrorBoundary>
  );
}

function ToastList({ requests, open, toggleKey }: { requests: IncomingTeleport[]; open: boolean; toggleKey: string }) {
  const respond = useFriends(respondToTeleport);
  if (requests.length === 0) return null;
  const hint = toggleKey ? `${formatAccelerator(toggleKey)} to respond` : 'Open the HUD to respond';
  return (
    <div className={open ? 'teleport-toasts open' : 'teleport-toasts closed'}>
      {requests.map((r, i) => (
        <div className="teleport-toast" key={`${text(r?.id)}:${i}`}>
          <ArrowRightLeft size={15} className="toast-icon" />
          <span className="toast-text">
            <b>{text(r?.requesterName)}</b> wants to teleport to you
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
      ))}
    </div>
  );
}
