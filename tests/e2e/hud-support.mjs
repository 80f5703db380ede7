// What the tests of the HUD over a game share: the screen, the game's colour and the test that a
// screen pixel shows the game itself, the red of the HUD's health fill, where the pointer waits
// clear of every panel, and the pinned dinosaur panel of the passive HUD.
import { waitUntil } from './harness.mjs';

export const SCREEN = Object.freeze({ width: 1920, height: 1080 });

// The game's colour, and the test that a screen pixel shows the game itself.
export const GAME_COLOUR = '283028';
export const isGame = (p) => p.r === 0x28 && p.g === 0x30 && p.b === 0x28;
export const isRed = (p) => p.r > p.g + 50 && p.r > p.b + 50;

/** Moves the pointer to the bottom-left corner of SCREEN, away from every panel of the HUD. */
export const parkPointer = (display) => display.x('xdotool', 'mousemove', '5', String(SCREEN.height - 5));

/** The fill of the health hexagon in the pinned dinosaur panel. */
export const PINNED_HEALTH = '[data-panel="dinosaur"] .dino-hex .dino-hex-fill';

/** Waits until the HUD page (`hud`) is passive and draws the pinned dinosaur panel. */
export function pinnedDinosaur(hud) {
  return waitUntil(
    () =>
      hud.evaluate(
        () =>
          /\bmode-closed\b/.test(document.querySelector('.hud-layer')?.className ?? '') &&
          document.querySelectorAll('[data-panel="dinosaur"] .dino-hex').length > 0,
      ),
    { what: 'the pinned dinosaur panel', timeoutMs: 30000 },
  );
}
