import { TriangleExclamationPoint } from 'lucide-react';
import type { ReactNode } from 'react';

/** A warning over a panel's content: an alert icon and the text. */
export function WarningBanner({ children }: { children: ReactNode }) {
  return (
    <div className="hud-banner" role="alert">
      <TriangleExclamationPoint size={14} />
      <span>{children}</span>
    </div>
  );
}
