// Pure placement of floating things in the window: popovers beside their button, and panels of a
// layout stored on another window size.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Extent {
  w: number;
  h: number;
}

/**
 * Where a popover of `size` opens for a button at `anchor`: its right edge on the button's right
 * edge and `gap` above the button; below it when there is no room above; and always inside the
 * window (pushed in from an edge when neither side has room).
 */
export function placePopover(anchor: Box, size: Extent, view: Extent, gap: number): { x: number; y: number } {
  const above = anchor.y - gap - size.h;
  const below = anchor.y + anchor.h + gap;
  const y = above >= 0 ? above : below + size.h <= view.h ? below : Math.max(0, view.h - size.h);
  const x = Math.min(Math.max(0, anchor.x + anchor.w - size.w), Math.max(0, view.w - size.w));
  return { x, y };
}
