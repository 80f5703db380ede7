// What the passive HUD draws, told to the native side: the rectangles of the pinned panels and the
// toasts, with their glows (dark shadows left out). Where no compositing manager runs, the native
// side cuts the HUD window down to them so that the game shows everywhere else. One
// "hud-drawn-area" event per change, at most one per frame.
import { useEffect } from 'react';
import { emitEvent } from '../bridge';

export const drawnAreaEvent = 'hud-drawn-area';

/** The elements the passive HUD draws, each measured as one rectangle. */
export const passiveDrawnSelectors = ['.hud-layer.mode-closed .hud-panel', '.teleport-toasts.closed .teleport-toast', '.teleport-toasts.closed .teleport-more'] as const;

/** Room for what an element's content draws past its edges (text shadows, drop-shadow filters). */
export const contentShadowAllowance = 8;

/** The most rectangles one report holds (the native side refuses more). */
export const maxDrawnRects = 64;

export interface DrawnRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Extent {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

const none: Extent = { left: 0, top: 0, right: 0, bottom: 0 };

/** The lengths of one shadow in computed-style form ("rgba(0, 0, 0, 0.5) 0px 10px 28px 0px"), colour left out. */
function shadowLengths(shadow: string): number[] {
  const withoutColour = shadow.replace(/(rgba?|hsla?)\([^)]*\)/g, ' ');
  return [...withoutColour.matchAll(/(-?\d*\.?\d+(?:e-?\d+)?)px/g)].map((m) => Number(m[1]));
}

/** Splits a list of shadows at the commas that lie outside parentheses. */
function splitShadows(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (c === '(') depth++;
    else if (c === ')') depth = Math.max(0, depth - 1);
    else if (c === ',' && depth === 0) {
      out.push(list.slice(start, i));
      start = i + 1;
    }
  }
  out.push(list.slice(start));
  return out.map((s) => s.trim()).filter((s) => s !== '' && s !== 'none');
}

function grow(extent: Extent, x: number, y: number, reach: number): Extent {
  return {
    left: Math.max(extent.left, reach - x),
    top: Math.max(extent.top, reach - y),
    right: Math.max(extent.right, reach + x),
    bottom: Math.max(extent.bottom, reach + y),
  };
}

/** The brightest channel a shadow may have and still count as dark. */
export const darkShadowChannel = 48;

/**
 * Whether a shadow ("rgba(0, 0, 0, 0.5) 0px 10px 28px 0px") only darkens or is transparent. Where
 * the window is cut down (no compositing manager) such a shadow would show as black over the game,
 * so it is left out of the drawn area; a coloured glow stays. A colour it cannot read counts.
 */
export function isDarkShadow(shadow: string): boolean {
  const m = /rgba?\(\s*([\d.]+)[,\s]+([\d.]+)[,\s]+([\d.]+)(?:[,\s/]+([\d.]+%?))?\s*\)/.exec(shadow);
  if (!m) return false;
  const alpha = m[4] === undefined ? 1 : m[4].endsWith('%') ? Number(m[4].slice(0, -1)) / 100 : Number(m[4]);
  return alpha === 0 || [m[1], m[2], m[3]].every((c) => Number(c) <= darkShadowChannel);
}

/** How far an element's own box shadows and drop-shadow filters that are not dark reach past each of its edges. */
export function shadowExtent(style: Pick<CSSStyleDeclaration, 'boxShadow' | 'filter'>): Extent {
  let extent = none;
  for (const shadow of splitShadows(style.boxShadow || '')) {
    if (/\binset\b/.test(shadow) || isDarkShadow(shadow)) continue;
    const [x = 0, y = 0, blur = 0, spread = 0] = shadowLengths(shadow);
    extent = grow(extent, x, y, blur + spread);
  }
  for (const m of (style.filter || '').matchAll(/drop-shadow\(((?:[^()]|\([^()]*\))*)\)/g)) {
    if (isDarkShadow(m[1])) continue;
    const [x = 0, y = 0, blur = 0] = shadowLengths(m[1]);
    extent = grow(extent, x, y, blur);
  }
  return {
    left: Math.max(0, extent.left),
    top: Math.max(0, extent.top),
    right: Math.max(0, extent.right),
    bottom: Math.max(0, extent.bottom),
  };
}

/** An element's box grown by its shadows and the content allowance, to whole pixels outwards; null when it has no box. */
export function drawnRectOf(box: DrawnRect, extent: Extent, allowance = contentShadowAllowance): DrawnRect | null {
  if (!(box.width > 0) || !(box.height > 0)) return null;
  const left = Math.floor(box.x - extent.left - allowance);
  const top = Math.floor(box.y - extent.top - allowance);
  const right = Math.ceil(box.x + box.width + extent.right + allowance);
  const bottom = Math.ceil(box.y + box.height + extent.bottom + allowance);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

const inside = (a: DrawnRect, b: DrawnRect) =>
  a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;

/**
 * The rectangles whose union is the drawn area: those inside another one left out (of equal ones
 * the first stays). Past `limit`, one rectangle around them all stands in, so nothing drawn is left out.
 */
export function unionOfRects(rects: DrawnRect[], limit = maxDrawnRects): DrawnRect[] {
  const kept = rects.filter((r, i) => !rects.some((o, j) => j !== i && inside(r, o) && (!inside(o, r) || j < i)));
  if (kept.length <= limit) return kept;
  const left = Math.min(...kept.map((r) => r.x));
  const top = Math.min(...kept.map((r) => r.y));
  const right = Math.max(...kept.map((r) => r.x + r.width));
  const bottom = Math.max(...kept.map((r) => r.y + r.height));
  return [{ x: left, y: top, width: right - left, height: bottom - top }];
}

/** Measures what the passive HUD draws in `root` now. */
export function collectDrawnArea(root: ParentNode = document): DrawnRect[] {
  const rects: DrawnRect[] = [];
  for (const element of root.querySelectorAll(passiveDrawnSelectors.join(', '))) {
    const b = element.getBoundingClientRect();
    const rect = drawnRectOf({ x: b.left, y: b.top, width: b.width, height: b.height }, shadowExtent(getComputedStyle(element)));
    if (rect) rects.push(rect);
  }
  return unionOfRects(rects);
}

const sameRects = (a: DrawnRect[], b: DrawnRect[]) =>
  a.length === b.length && a.every((r, i) => r.x === b[i].x && r.y === b[i].y && r.width === b[i].width && r.height === b[i].height);

export interface DrawnAreaReporter {
  /** something may have changed: measure at the next frame */
  request(): void;
  stop(): void;
}

/**
 * Coalesces requests to at most one measurement per frame (`schedule`) and sends the result only
 * when it differs from the last one sent. A refused send is logged and sent again at the next change.
 */
export function createDrawnAreaReporter(
  measure: () => DrawnRect[],
  send: (rects: DrawnRect[]) => Promise<void>,
  schedule: (run: () => void) => () => void,
): DrawnAreaReporter {
  let last: DrawnRect[] | null = null;
  let cancel: (() => void) | null = null;
  let stopped = false;
  const frame = () => {
    cancel = null;
    if (stopped) return;
    const rects = measure();
    if (last && sameRects(last, rects)) return;
    const sent = rects;
    last = sent;
    send(sent).catch((error: unknown) => {
      console.error('[hud] the drawn area was refused:', error);
      if (last === sent) last = null;
    });
  };
  return {
    request() {
      if (stopped || cancel) return;
      cancel = schedule(frame);
    },
    stop() {
      stopped = true;
      cancel?.();
      cancel = null;
    },
  };
}

const nextFrame = (run: () => void) => {
  const id = requestAnimationFrame(run);
  return () => cancelAnimationFrame(id);
};

const measuredRoots = passiveDrawnSelectors.map((s) => s.split(' ').at(-1)!).join(', ');

/** While `passive`, keeps the native side told what the HUD draws. */
export function usePassiveDrawnArea(passive: boolean): void {
  useEffect(() => {
    if (!passive || typeof document === 'undefined') return;
    const reporter = createDrawnAreaReporter(
      () => collectDrawnArea(document),
      (rects) => emitEvent(drawnAreaEvent, { rects }),
      nextFrame,
    );
    const resizes = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => reporter.request());
    const observeRoots = () => {
      if (resizes) for (const element of document.querySelectorAll(passiveDrawnSelectors.join(', '))) resizes.observe(element);
    };
    // Changes inside a measured element (the turning minimap, a changing value) move nothing that is
    // measured; its size is followed by the resize observer.
    const mutations = new MutationObserver((records) => {
      const moved = records.some((r) => {
        const target = r.target instanceof Element ? r.target : r.target.parentElement;
        const root = target?.closest(measuredRoots);
        return !root || (root === target && r.type === 'attributes');
      });
      if (moved) {
        observeRoots();
        reporter.request();
      }
    });
    mutations.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style', 'class'] });
    const onResize = () => reporter.request();
    window.addEventListener('resize', onResize);
    observeRoots();
    reporter.request();
    return () => {
      reporter.stop();
      mutations.disconnect();
      resizes?.disconnect();
      window.removeEventListener('resize', onResize);
    };
  }, [passive]);
}
