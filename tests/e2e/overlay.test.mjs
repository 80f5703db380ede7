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

import {
  SESSION_TOKEN,
  activeWindow,
  hudWindow,
  launch,
  makeProfile,
  screenPointOf,
  sessionTokenFor,
  startDisplay,
  startFakeService,
  startGameWindow,
  storeSecret,
  waitForPixel,
  waitUntil,
} from './harness.mjs';

const TOKEN = sessionTokenFor('e2e-overlay');
const SCREEN = { width: 1920, height: 1080 };
const GAME_COLOUR = '283028';
const isGame = (p) => p.r === 0x28 && p.g === 0x30 && p.b === 0x28;
const isRed = (p) => p.r > p.g + 50 && p.r > p.b + 50;
const PINNED_FRAME = '[data-panel="dinosaur"] .hud-panel';
const PINNED_HEALTH = '[data-panel="dinosaur"] .dino-hex .dino-hex-fill';
const parkPointer = (display) => display.x('xdotool', 'mousemove', '5', String(SCREEN.height - 5));

describe('the passive HUD without a compositing manager', () => {
  let service;
  let display;
  let profile;
  let program;
  let hud;
  let hudId;
  let game;
  let compositor;

  before(async () => {
    service = await startFakeService();
    display = await startDisplay({ wm: 'openbox', compositor: false, keyring: true, ...SCREEN });
    await storeSecret(display, SESSION_TOKEN, TOKEN);
    profile = await makeProfile('overlay');
    program = await launch({ display, profile, name: 'overlay' });
    hud = await program.page('hud');
    hudId = await hudWindow(display, program);
    await waitUntil(
      () =>
        hud.evaluate(
          () =>
            /\bmode-closed\b/.test(document.querySelector('.hud-layer')?.className ?? '') &&
            document.querySelectorAll('[data-panel="dinosaur"] .dino-hex').length > 0,
        ),
      { what: 'the pinned dinosaur panel', timeoutMs: 30000 },
    );
    game = await startGameWindow(display, { fullscreen: true, colour: GAME_COLOUR });
    await waitUntil(async () => (await activeWindow(display)) === game.id, { what: 'the game in front', timeoutMs: 10000 });
    await parkPointer(display);
  });

  after(async () => {
    if (compositor && compositor.exitCode === null) compositor.kill('SIGTERM');
    await game?.stop();
    await program?.stop();
    await profile?.remove();
    await display?.stop();
    await service?.stop();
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
