import { ArrowRightLeft, Check, X } from 'lucide-react';
import { useHudData } from '../hud/HudDataProvider';
import { formatAccelerator } from '../settings/accelerators';
import { text } from '../text';

export function TeleportToasts({ open, toggleKey }: { open: boolean; toggleKey: string }) {
  const { friends } = useHudData();
  const requests = friends.incomingTeleports;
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
              <button className="toast-button accept" aria-label="Accept teleport request" onClick={() => friends.respondToTeleport(r.id, true)}>
                <Check size={15} />
              </button>
              <button className="toast-button decline" aria-label="Decline teleport request" onClick={() => friends.respondToTeleport(r.id, false)}>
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
