// One square button of a map view's control column.
import type { ReactNode } from 'react';

/** Its press never reaches the viewport (no pan starts) and its click goes no further. */
export function MapControlButton({ label, onClick, active = false, children }: { label: string; onClick: () => void; active?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      className={active ? 'map-control-btn active' : 'map-control-btn'}
      title={label}
      aria-label={label}
      onPointerDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}
