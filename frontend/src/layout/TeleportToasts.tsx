import { ArrowRightLeft, Check, X } from 'lucide-react';
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { useFriends, type FriendsApi } from '../data/friends';
import { ErrorBoundary } from '../ErrorBoundary';
import { formatAccelerator } from '../settings/accelerators';
import { text } from '../text';
import type { IncomingTeleport } from '../types';

const incomingTeleports = (f: FriendsApi) => f.incomingTeleports;
const respondToTeleport = (f: FriendsApi) => f.respondToTeleport;

/** The space kept between the lowest toast and a modal below it. */
const toastModalGap = 8;

/**
 * The incoming teleport requests; a toast that failed to draw tries again when the requests change.
 * `onBottom` hears where the column's room ends (0 with no toast), so that a modal can keep below it.
 */
export function TeleportToasts({ open, toggleKey, onBottom }: { open: boolean; toggleKey: string; onBottom?: (px: number) => void }) {
  const requests = useFriends(incomingTeleports);
  return (
    <ErrorBoundary name="teleport toasts" resetKeys={[requests]}>
      <ToastList requests={requests} open={open} toggleKey={toggleKey} onBottom={onBottom} />
    </ErrorBoundary>
  );
}

function useBottomReport(column: RefObject<HTMLDivElement | null>, shown: boolean, onBottom?: (px: number) => void): void {
  useLayoutEffect(() => {
    if (!onBottom) return;
    const el = column.current;
    if (!shown || !el) {
      onBottom(0);
      return;
    }
    const report = () => onBottom(Math.ceil(el.getBoundingClientRect().bottom) + toastModalGap);
    report();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(report);
    observer?.observe(el);
    window.addEventListener('resize', report);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', report);
      onBottom(0);
    };
  }, [column, shown, onBottom]);
}

function ToastList({ requests, open, toggleKey, onBottom }: { requests: IncomingTeleport[]; open: boolean; toggleKey: string; onBottom?: (px: number) => void }) {
  const respond = useFriends(respondToTeleport);
  const column = useRef<HTMLDivElement>(null);
  useBottomReport(column, requests.length > 0, onBottom);
  if (requests.length === 0) return null;
  const hint = toggleKey ? `${formatAccelerator(toggleKey)} to respond` : 'Open the HUD to respond';
  return (
    <div ref={column} className={open ? 'teleport-toasts open' : 'teleport-toasts closed'}>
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
