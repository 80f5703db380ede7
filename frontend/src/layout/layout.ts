// The HUD's panel layout: two placements per panel, stored as one JSON text.

export const panelIds = ['map', 'minimap', 'voice', 'friends', 'dinosaur'] as const;
export type PanelId = (typeof panelIds)[number];
export const panelSizes = ['s', 'm', 'l'] as const;
export type PanelSize = (typeof panelSizes)[number];

/** The window size a position was stored on, in page pixels. */
export interface WindowSize {
  w: number;
  h: number;
}

export interface QuietPlacement {
  x: number;
  y: number;
  size: PanelSize;
  /** where `x` and `y` were stored; absent in layouts stored before it was noted */
  placedIn?: WindowSize;
  /** when the player last moved or resized it (milliseconds since the epoch); absent when never noted */
  movedAt?: number;
}

export interface PanelPlacement {
  x: number;
  y: number;
  size: PanelSize;
  pinned: boolean;
  enabled: boolean;
  quiet: QuietPlacement;
  /** where `x` and `y` were stored; absent in layouts stored before it was noted */
  placedIn?: WindowSize;
  /** when the player last moved or resized it (milliseconds since the epoch); absent when never noted */
  movedAt?: number;
}

export type HudLayout = Record<PanelId, PanelPlacement>;

export const layoutStorageKey = 'hud:layout:v2';
export const quietOpacityStorageKey = 'hud:quietOpacity:v1';
export const minQuietOpacity = 0.2;
export const maxQuietOpacity = 1;
export const defaultQuietOpacity = 0.72;
export const quietOpacityStep = 0.1;
export const hudGutter = 22;
export const hudToolbarBand = 50;

function placement(x: number, y: number, size: PanelSize, pinned: boolean, placedIn: WindowSize): PanelPlacement {
  return { x, y, size, pinned, enabled: true, quiet: { x, y, size, placedIn: { ...placedIn } }, placedIn: { ...placedIn } };
}

/** The open dinosaur panel's height at its default size with every section shown. */
export const dinosaurOpenHeight = 280;
/** The open friends panel's height with a few friends and a request. */
export const friendsOpenHeight = 360;
/** The space between two default panels placed next to each other. */
export const defaultPanelGap = 8;

/**
 * The friends panel's default corner: at 42 % of the height in the right-hand column, unless the
 * dinosaur panel above it would cover it there; then just below the dinosaur panel, or beside it
 * on the left when the window is too low for that.
 */
function defaultFriendsAt(width: number, height: number, dinosaur: { x: number; y: number }): { x: number; y: number } {
  const x = width - 340 - hudGutter;
  const y = Math.round(height * 0.42);
  const below = dinosaur.y + dinosaurOpenHeight + defaultPanelGap;
  if (y >= below) return { x, y };
  if (below + friendsOpenHeight <= height - hudGutter) return { x, y: below };
  return { x: dinosaur.x - 340 - defaultPanelGap, y: dinosaur.y };
}

/** The widest teleport toast; the style sheet carries the same value as `--toast-max-width`. */
export const toastMaxWidth = 360;
/** The height of one teleport toast with its buttons. */
export const toastHeight = 46;
/** The open live map's frame above its square body: the title bar and the plate's borders. */
export const mapHeadHeight = 44;
/** The default voice panel's top edge, that many pixels above the window's bottom. */
const voiceFromBottom = 200;
const mapWidths: Record<PanelSize, number> = { s: 320, m: 440, l: 560 };

/**
 * The live map's default size: large, unless the window is too small for it to stay clear of the
 * voice panel below it and of the teleport toasts centred at the top; then the largest size that
 * does (small at the least).
 */
function defaultMapSize(width: number, height: number): PanelSize {
  const top = hudGutter + hudToolbarBand;
  const bottom = height - voiceFromBottom - defaultPanelGap;
  const right = width / 2 - toastMaxWidth / 2 - defaultPanelGap;
  const fits = (size: PanelSize) => top + mapHeadHeight + mapWidths[size] <= bottom && hudGutter + mapWidths[size] <= right;
  return (['l', 'm'] as const).find(fits) ?? 's';
}

export function defaultLayout(width: number, height: number): HudLayout {
  const top = hudGutter + hudToolbarBand;
  const here = { w: width, h: height };
  const dinosaur = placement(width - 320 - hudGutter, top + 250, 's', true, here);
  const friends = defaultFriendsAt(width, height, dinosaur);
  return {
    map: placement(hudGutter, top, defaultMapSize(width, height), false, here),
    minimap: placement(width - 220 - hudGutter, top, 's', true, here),
    voice: placement(hudGutter, height - voiceFromBottom, 's', true, here),
    friends: placement(friends.x, friends.y, 'm', false, here),
    dinosaur,
  };
}

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isSize = (v: unknown): v is PanelSize => typeof v === 'string' && (panelSizes as readonly string[]).includes(v);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

const readWindowSize = (v: unknown): WindowSize | undefined =>
  isObject(v) && isFiniteNumber(v.w) && isFiniteNumber(v.h) && v.w > 0 && v.h > 0 ? { w: v.w, h: v.h } : undefined;

/**
 * The window a stored position belongs to: the one stored with it; when none is, the default's
 * window for a position that is wholly the default's, else unknown.
 */
function placedInOf(stored: Record<string, unknown>, fallback: WindowSize | undefined): WindowSize | undefined {
  const noted = readWindowSize(stored.placedIn);
  if (noted) return noted;
  return isFiniteNumber(stored.x) || isFiniteNumber(stored.y) ? undefined : fallback;
}

/** Leaves out an unknown window and move time rather than storing empty members. */
function withPlacedIn<T extends object>(placement: T, placedIn: WindowSize | undefined, movedAt: unknown): T & { placedIn?: WindowSize; movedAt?: number } {
  const noted = placedIn ? { ...placement, placedIn } : placement;
  return isFiniteNumber(movedAt) ? { ...noted, movedAt } : noted;
}

function readPlacement(stored: unknown, fallback: PanelPlacement): PanelPlacement {
  if (!isObject(stored)) return fallback;
  const q = isObject(stored.quiet) ? stored.quiet : {};
  const quiet = withPlacedIn(
    {
      x: isFiniteNumber(q.x) ? q.x : fallback.quiet.x,
      y: isFiniteNumber(q.y) ? q.y : fallback.quiet.y,
      size: isSize(q.size) ? q.size : fallback.quiet.size,
    },
    placedInOf(q, fallback.quiet.placedIn),
    q.movedAt,
  );
  return withPlacedIn(
    {
      x: isFiniteNumber(stored.x) ? stored.x : fallback.x,
      y: isFiniteNumber(stored.y) ? stored.y : fallback.y,
      size: isSize(stored.size) ? stored.size : fallback.size,
      pinned: typeof stored.pinned === 'boolean' ? stored.pinned : fallback.pinned,
      enabled: typeof stored.enabled === 'boolean' ? stored.enabled : fallback.enabled,
      quiet,
    },
    placedInOf(stored, fallback.placedIn),
    stored.movedAt,
  );
}

/** Reads a stored layout text field by field; anything unusable takes the default. */
export function parseLayout(stored: string | null, width: number, height: number): HudLayout {
  const fallback = defaultLayout(width, height);
  if (!stored) return fallback;
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return fallback;
  }
  if (!isObject(value)) return fallback;
  const layout = {} as HudLayout;
  for (const id of panelIds) layout[id] = readPlacement(value[id], fallback[id]);
  return layout;
}

export function parseQuietOpacity(stored: string | null): number {
  if (stored === null || stored.trim() === '') return defaultQuietOpacity;
  const n = Number(stored);
  return Number.isFinite(n) ? clampQuietOpacity(n) : defaultQuietOpacity;
}

export function clampQuietOpacity(n: number): number {
  return Math.min(maxQuietOpacity, Math.max(minQuietOpacity, n));
}

export function nextSize(size: PanelSize): PanelSize {
  return size === 's' ? 'm' : size === 'm' ? 'l' : 's';
}
export function largerSize(size: PanelSize): PanelSize {
  return size === 's' ? 'm' : 'l';
}
export function smallerSize(size: PanelSize): PanelSize {
  return size === 'l' ? 'm' : 's';
}

export function clampToWindow(x: number, y: number, width: number, height: number): { x: number; y: number } {
  const maxX = Math.max(0, window.innerWidth - width);
  const maxY = Math.max(0, window.innerHeight - height);
  return { x: Math.min(maxX, Math.max(0, x)), y: Math.min(maxY, Math.max(0, y)) };
}
