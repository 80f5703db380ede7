// The HUD over a full-screen game, in the real program under xcompmgr with each window manager of
// TARN_E2E_WMS (default: openbox and metacity, whose full-screen layers both outrank "always on
// top"; xfwm4 can be named too): a focused window in the window manager's full-screen state (the
// game) does not hide the passive HUD's pinned panels, a click on a pinned panel reaches the game,
// the toggle key opens the HUD above the game with the focus, closing it gives the focus back to
// the game, still full screen, and a game minimised or gone leaves the HUD on screen.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn TARN_GAME_WINDOW=build-dev/tests/e2e/tarn-e2e-game-window \
//     node --experimental-websocket --test tests/e2e/fullscreen.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { activeWindow, hudVisible, hudWindow, screenPointOf, sessionTokenFor, startGameWindow, startSignedIn, waitForPixel, waitUntil } from './harness.mjs';
import { GAME_COLOUR, PINNED_HEALTH, SCREEN, isGame, isRed, parkPointer, pinnedDinosaur } from './hud-support.mjs';

const TOKEN = sessionTokenFor('e2e-fullscreen');

// A point where the HUD draws nothing while passive (the pointer is kept away from it).
const BARE = { x: 400, y: 800 };
const OPEN_HEALTH = '[data-panel="dinosaur"] .vital-row[data-vital="Health"] .vital-fill';

const WMS = (process.env.TARN_E2E_WMS || 'openbox,metacity').split(',');

for (const wm of WMS) {
  describe(`the HUD over a full-screen game (${wm})`, () => {
    let run;
    let display;
    let hud;
    let hudId;
    let game;

    const waitForActive = (id, what) => waitUntil(async () => (await activeWindow(display)) === id, { what, timeoutMs: 10000 });
    const fullScreenGame = async () => {
      const state = (await display.property(game.id, '_NET_WM_STATE')) ?? '';
      const g = await display.geometry(game.id);
      return { fullscreen: state.includes('_NET_WM_STATE_FULLSCREEN'), x: g.x, y: g.y, width: g.width, height: g.height };
    };

    before(async () => {
      run = await startSignedIn({ name: 'fullscreen', token: TOKEN, display: { wm, compositor: true, ...SCREEN } });
      ({ display, hud } = run);
      hudId = await hudWindow(display, run.program);
      await pinnedDinosaur(hud);
      // The player starts the game while the companion runs: it maps full screen and takes the focus.
      game = await startGameWindow(display, { fullscreen: true, colour: GAME_COLOUR });
      await waitForActive(game.id, 'the game in front');
    });

    after(async () => {
      await game?.stop();
      await run?.stop();
    });

    test('the passive HUD’s pinned panel shows above the focused full-screen game and lets a click through to it', async () => {
      assert.deepEqual(await fullScreenGame(), { fullscreen: true, x: 0, y: 0, ...SCREEN });
      // The game covers the screen where the HUD draws nothing...
      await parkPointer(display);
      await waitForPixel(display, BARE, isGame, 'the game where the HUD draws nothing');
      // ...and the pinned health hexagon is drawn over it.
      const at = await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 });
      await waitForPixel(display, at, isRed, 'the pinned health hexagon above the game');
      await display.screenshot('fullscreen-passive-hud');

      const from = game.lines.length;
      await display.x('xdotool', 'mousemove', String(at.x), String(at.y), 'click', '1');
      assert.equal(await game.waitForLine(/^press /, 10000, from), `press ${at.x} ${at.y} 1`, 'the click reached the game');
      await parkPointer(display);
      assert.equal(await activeWindow(display), game.id, 'the game keeps the focus');
      assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });
      assert.ok(!game.lines.includes('focus out'), `the passive HUD never took the focus: ${game.lines}`);
    });

    test('the toggle key opens the HUD above the game with the focus; closing gives it back, the game still full screen', async () => {
      const changes = await hud.capture('hud-state');
      let from = game.lines.length;
      await display.x('xdotool', 'key', 'F1');
      await changes.waitFor({ visible: true });
      await waitForActive(hudId, 'the HUD in front');
      await game.waitForLine(/^focus out$/, 10000, from);
      await waitForPixel(display, await screenPointOf(hud, OPEN_HEALTH), isRed, 'the open HUD above the game');
      assert.deepEqual(await fullScreenGame(), { fullscreen: true, x: 0, y: 0, ...SCREEN }, 'full screen behind the open HUD');
      await display.screenshot('fullscreen-open-hud');

      from = game.lines.length;
      await display.x('xdotool', 'key', 'F1');
      await changes.waitFor({ visible: false });
      await hudVisible(hud, false);
      await waitForActive(game.id, 'the focus given back to the game');
      await game.waitForLine(/^focus in$/, 10000, from);
      assert.deepEqual(await fullScreenGame(), { fullscreen: true, x: 0, y: 0, ...SCREEN }, 'still full screen');
      await pinnedDinosaur(hud);
      await waitForPixel(display, await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 }), isRed, 'the pinned panel above the game again');
      await waitForPixel(display, BARE, isGame, 'the game uncovered again');
      assert.deepEqual(await changes.values(), [{ visible: true }, { visible: false }]);
      await changes.stop();

      // A key typed now reaches the game.
      from = game.lines.length;
      await display.x('xdotool', 'key', 'space');
      await game.waitForLine(/^key \d+$/, 10000, from);
    });

    test('a game that is minimised, or leaves, leaves the passive HUD on screen', async () => {
      await display.x('xdotool', 'windowminimize', '--sync', String(game.id));
      await waitUntil(async () => (await activeWindow(display)) !== game.id, { what: 'the game no longer in front', timeoutMs: 10000 });
      await waitUntil(async () => (await display.geometry(hudId)).mapState === 'IsViewable', { what: 'the HUD shown', timeoutMs: 10000 });
      await waitForPixel(display, await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 }), isRed, 'the pinned panel with the game minimised');
      assert.notEqual(await activeWindow(display), hudId, 'shown again without taking the focus');
      await display.screenshot('fullscreen-game-minimised');

      // Back to the game, full screen and in front, under the pinned panel.
      await display.x('xdotool', 'windowactivate', '--sync', String(game.id));
      await waitForActive(game.id, 'the game in front again');
      assert.deepEqual(await fullScreenGame(), { fullscreen: true, x: 0, y: 0, ...SCREEN });
      await parkPointer(display);
      await waitForPixel(display, BARE, isGame, 'the game on screen again');
      await waitForPixel(display, await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 }), isRed, 'the pinned panel above the game once more');

      // The game quits: the HUD stays, and no longer names the game as the window it belongs to.
      const transientFor = async () => Number((await display.property(hudId, 'WM_TRANSIENT_FOR'))?.match(/0x[0-9a-f]+/i)?.[0]);
      const gameId = game.id;
      await game.stop();
      game = null;
      await waitUntil(async () => (await transientFor()) !== gameId, { what: 'the HUD let go of the game', timeoutMs: 10000 });
      assert.equal((await display.geometry(hudId)).mapState, 'IsViewable');
      await waitForPixel(display, await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 }), isRed, 'the pinned panel after the game quit');
    });
  });
}
