import { TriangleExclamationPoint } from 'lucide-react';
import type { ReactNode } from 'react';

/** A warning over a panel's content: an alert icon and the text; `title` holds the whole text where the banner cuts it. */
export function WarningBanner({ children, title }: { children: ReactNode; title?: string }) {
  return (
    <div className="hud-banner" role="alert" title={title}>
      <TriangleExclamationPoint size={14} />
      <span>{children}</span>
    </div>
  );
}
