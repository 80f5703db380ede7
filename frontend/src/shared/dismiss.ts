// Escape closes the innermost open list, popover, menu or modal first: each registers while it is
// open, and the one opened last is closed first. One listener on the document serves them all; it
// hears a key press before the window does, so the HUD's own Escape (on the window) only sees an
// Escape that closed nothing.
import { useEffect, useRef } from 'react';

const open: { close: () => void }[] = [];

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || open.length === 0) return;
  e.preventDefault();
  e.stopPropagation();
  open[open.length - 1].close();
}

/** Registers `close` as the innermost open thing; the returned function takes it off again. */
export function openDismissable(close: () => void): () => void {
  const entry = { close };
  open.push(entry);
  if (open.length === 1) document.addEventListener('keydown', onKeyDown);
  return () => {
    const at = open.indexOf(entry);
    if (at < 0) return;
    open.splice(at, 1);
    if (open.length === 0) document.removeEventListener('keydown', onKeyDown);
  };
}

/** While `isOpen`, Escape calls `close` unless something opened later takes it first. */
export function useEscapeCloses(isOpen: boolean, close: () => void): void {
  const latest = useRef(close);
  useEffect(() => {
    latest.current = close;
  }, [close]);
  useEffect(() => {
    if (!isOpen) return;
    return openDismissable(() => latest.current());
  }, [isOpen]);
}
