// The passive HUD where no compositing manager runs (openbox alone on the X server): the screen
// shows the game everywhere but where the HUD draws its pinned panels, and the HUD's shape follows a
// compositing manager that starts and stops while the companion runs.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn TARN_GAME_WINDOW=build-dev/tests/e2e/tarn-e2e-game-window \
//     node --experimental-websocket --test tests/e2e/overlay.test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { activeWindow, hudWindow, screenPointOf, sessionTokenFor, startGameWindow, startSignedIn, waitForPixel, waitUntil } from './harness.mjs';
import { GAME_COLOUR, PINNED_HEALTH, SCREEN, isGame, isRed, parkPointer, pinnedDinosaur } from './hud-support.mjs';

const TOKEN = sessionTokenFor('e2e-overlay');
const PINNED_FRAME = '[data-panel="dinosaur"] .hud-panel';
const TOAST = '.teleport-toasts.closed .teleport-toast';

describe('the passive HUD without a compositing manager', () => {
  let run;
  let display;
  let hud;
  let hudId;
  let game;
  let compositor;

  before(async () => {
    run = await startSignedIn({ name: 'overlay', token: TOKEN, display: { wm: 'openbox', compositor: false, ...SCREEN } });
    ({ display, hud } = run);
    hudId = await hudWindow(display, run.program);
    await pinnedDinosaur(hud);
    game = await startGameWindow(display, { fullscreen: true, colour: GAME_COLOUR });
    await waitUntil(async () => (await activeWindow(display)) === game.id, { what: 'the game in front', timeoutMs: 10000 });
    await parkPointer(display);
  });

  after(async () => {
    if (compositor && compositor.exitCode === null) compositor.kill('SIGTERM');
    await game?.stop();
    await run?.stop();
  });

  // Points of the screen: inside the pinned panel, beside it (left of its frame, clear of its
  // shadows), and far from every panel.
  async function points() {
    const frame = await hud.evaluate((selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    }, PINNED_FRAME);
    return {
      frame,
      inside: await screenPointOf(hud, PINNED_HEALTH, { fy: 0.9 }),
      beside: { x: Math.round(frame.left - 60), y: Math.round(frame.top + frame.height / 2) },
      far: { x: 400, y: 800 },
    };
  }

  async function showsGameAroundThePanel(what) {
    const { frame, inside, beside, far } = await points();
    assert.ok(frame.left > 100 && frame.width > 0, `the pinned panel is on screen: ${JSON.stringify(frame)}`);
    await waitForPixel(display, far, isGame, `${what}: the game far from the panels`);
    await waitForPixel(display, beside, isGame, `${what}: the game beside the pinned panel`);
    await waitForPixel(display, inside, isRed, `${what}: the pinned health hexagon`);
  }

  test('shows the game outside the pinned panel and the panel inside it', async () => {
    await showsGameAroundThePanel('no compositor');
    // A dark shadow cannot darken the game without a compositor: under the toast the game shows,
    // not a black plate where its shadow would fall.
    const toast = await waitUntil(
      () =>
        hud.evaluate((selector) => {
          const r = document.querySelector(selector)?.getBoundingClientRect();
          return r && r.width > 0 ? { x: r.left + r.width / 2, bottom: r.bottom } : null;
        }, TOAST),
      { what: 'the teleport toast', timeoutMs: 15000 },
    );
    await waitForPixel(display, { x: Math.round(toast.x), y: Math.round(toast.bottom + 20) }, isGame, 'the game under the toast');
    assert.ok(await shaped(hudId), 'the HUD window has a shape of its own');
    await display.screenshot('overlay-no-compositor');
  });

  test('follows a compositing manager that starts after the companion and stops again', async () => {
    compositor = spawn('xcompmgr', [], { env: { ...process.env, ...display.env }, stdio: 'ignore' });
    await waitUntil(() => display.windows({ name: '^xcompmgr$' }).then((ids) => ids.length > 0), {
      what: 'xcompmgr',
      timeoutMs: 15000,
    });
    // With a compositor the window is whole again: the transparent HUD blends over the game.
    await waitUntil(async () => !(await shaped(hudId)), { what: 'the HUD window whole under the compositor', timeoutMs: 10000 });
    await showsGameAroundThePanel('under xcompmgr');
    await display.screenshot('overlay-compositor-started');

    const exited = new Promise((resolve) => compositor.once('exit', resolve));
    compositor.kill('SIGTERM');
    await exited;
    await showsGameAroundThePanel('compositor stopped');
    assert.ok(await shaped(hudId), 'the HUD window shaped again');
    await display.screenshot('overlay-compositor-stopped');
  });

  // Whether the window has a bounding shape of its own (xwininfo: "No window shape defined" when not).
  const shaped = async (id) => !/No window shape defined/.test(await display.x('xwininfo', '-shape', '-id', String(id)));
});
