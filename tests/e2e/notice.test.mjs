// The single-instance notice in the real program, signed in so that the passive HUD draws its pinned
// minimap, under openbox and xcompmgr: the notice opens above the HUD (the window manager's stacking
// order), even moved over the pinned minimap; a further start opens no second notice but brings
// the one that is open back above the HUD, which had come in front of it.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/notice.test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { activeWindow, binaryPath, hudVisible, hudWindow, sessionTokenFor, startSignedIn, waitUntil, windowsOf } from './harness.mjs';

const NOTICE = '^Already running$';

describe('the single-instance notice over the passive HUD', () => {
  let run;
  let display;
  let hud;
  let hudId;

  // The window manager's stacking order of its clients, bottom to top.
  const stacking = async () => {
    const text = await display.x('xprop', '-root', '_NET_CLIENT_LIST_STACKING');
    return (text.match(/0x[0-9a-f]+/gi) ?? []).map(Number);
  };
  const above = async (upper, lower) => {
    const order = await stacking();
    return order.includes(upper) && order.includes(lower) && order.indexOf(upper) > order.indexOf(lower);
  };
  // Starts the program once more: it hands over to the running copy and ends with exit code 0.
  const startAgain = async () => {
    const second = spawn(binaryPath(), [], {
      env: { ...process.env, ...display.env, ...run.profile.env, QT_QPA_PLATFORM: 'xcb' },
      stdio: 'ignore',
    });
    return new Promise((resolve) => second.on('exit', (code) => resolve(code)));
  };
  const notices = () => windowsOf(display, run.program.pid, NOTICE, { onlyVisible: true });

  before(async () => {
    run = await startSignedIn({ name: 'notice', token: sessionTokenFor('e2e-notice'), display: { wm: true, compositor: true } });
    ({ display, hud } = run);
    hudId = await hudWindow(display, run.program);
    await waitUntil(
      () => hud.evaluate(() => !!document.querySelector('.hud-layer.mode-closed [data-panel="minimap"]')),
      { what: 'the pinned minimap', timeoutMs: 30000 },
    );
  });

  after(async () => {
    await run?.stop();
  });

  test('started twice: one notice, above the HUD and its pinned minimap', async () => {
    assert.equal(await startAgain(), 0);
    const [notice] = await waitUntil(async () => {
      const found = await notices();
      return found.length ? found : null;
    }, { what: 'the notice' });
    await waitUntil(() => above(notice, hudId), { what: 'the notice above the HUD', timeoutMs: 10000 }).catch(async (error) => {
      error.message += `: stacking ${await stacking()} (HUD ${hudId}, notice ${notice}), notice: ${await display.x('xprop', '-id', String(notice))}`;
      throw error;
    });

    // Moved over the pinned minimap (its right edge on the minimap's), it stays above it, whole.
    const minimap = await hud.evaluate(() => {
      const r = document.querySelector('[data-panel="minimap"]').getBoundingClientRect();
      return { right: Math.round(r.right), y: Math.round(r.y) };
    });
    const size = await display.geometry(notice);
    await display.x('xdotool', 'windowmove', '--sync', String(notice), String(minimap.right - size.width), String(minimap.y + 20));
    const placed = await display.geometry(notice);
    assert.ok(placed.x >= 0 && placed.y >= 0 && placed.x + placed.width <= 1920 && placed.y + placed.height <= 1080, `on the screen: ${JSON.stringify(placed)}`);
    await display.screenshot('notice-over-pinned-minimap');
    assert.ok(await above(notice, hudId), 'still above the HUD over the minimap');

    // The HUD opened by the player comes in front of the notice; a further start brings the one
    // notice back above it.
    await hud.invoke('toggle_hud');
    await hudVisible(hud, true);
    await waitUntil(async () => (await activeWindow(display)) === hudId, { what: 'the HUD in front', timeoutMs: 10000 });
    await waitUntil(() => above(hudId, notice), { what: 'the open HUD above the notice', timeoutMs: 10000 });
    assert.equal(await startAgain(), 0);
    await waitUntil(async () => {
      const found = await notices();
      return found.length > 1 || (await above(found[0], hudId));
    }, { what: 'a notice above the HUD again', timeoutMs: 15000 });
    assert.deepEqual(await notices(), [notice], 'one notice, the same');
    assert.ok(await above(notice, hudId));
    await display.screenshot('notice-brought-forward');

    // Answered, it goes; the next start shows a notice again.
    await display.x('xdotool', 'windowactivate', '--sync', String(notice));
    await display.x('xdotool', 'key', 'Escape');
    await waitUntil(async () => (await notices()).length === 0, { what: 'the notice dismissed' });
    assert.equal(await startAgain(), 0);
    await waitUntil(async () => (await notices()).length === 1, { what: 'a new notice' });
  });
});
