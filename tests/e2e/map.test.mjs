// The minimap inside the real program, against the local companion service: it shows the
// service's imagery from the loopback asset server and one marker per player in view, the markers
// move when the service's answers move them, and real mouse motion over a stand-in for the game
// (its window in front, its cursor hidden) turns the predicted heading and the auto-rotating map.
// Annotations that the service fails to give at first appear once it gives them again.
//
// Needs a development build (service https://127.0.0.1:8443), port 8443 free, and the helpers
// theisle-fake and tarn-x-mouse of the build (TARN_THEISLE_FAKE, TARN_X_MOUSE):
//   TARN_BINARY=build/tarn node --experimental-websocket --test tests/e2e/map.test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { controlFakeService as control, sessionTokenFor, startSignedIn, waitUntil } from './harness.mjs';

const TOKEN = sessionTokenFor('e2e-map', '76561198000000043');

// Self in the middle facing down the image (yaw 90), four players around it, one far away.
function players({ shift = 0, selfYaw = 90 } = {}) {
  const other = (id, x, y) => ({ id, x: x + shift, y, yaw: 0, self: false, online: true, species: 'Pteranodon', name: id });
  return [
    { id: 'self', x: 50, y: 50, yaw: selfYaw, self: true, online: true, species: 'Allosaurus', name: 'You' },
    other('p1', 44, 44),
    other('p2', 56, 44),
    other('p3', 44, 56),
    other('p4', 56, 56),
    other('far', 5, 5),
  ];
}

// One annotation, a label in the middle of the map.
const ANNOTATIONS = { annotations: [{ id: 'gate', type: 'LABEL', data: { x: 52, y: 48, text: 'Gateway', size: 'small', color: '#ffcc00' } }] };

// What the minimap shows: its layer images, its marker groups, its turn and its annotation labels.
function minimapState() {
  const panel = document.querySelector('[data-panel="minimap"]');
  if (!panel) return null;
  const rotate = panel.querySelector('.map-rotate');
  return {
    images: [...panel.querySelectorAll('img.map-layer-img')].map((i) => ({ src: i.src, loaded: i.complete && i.naturalWidth > 0, width: i.naturalWidth })),
    dots: panel.querySelectorAll('.map-dot').length,
    groups: [...panel.querySelectorAll('.map-cluster')].map((g) => {
      const m = /translate\(([-\d.e]+)px, ([-\d.e]+)px\)/.exec(g.style.transform);
      return m ? [Number(m[1]), Number(m[2])] : null;
    }),
    rotation: rotate ? Number(/rotate\(([-\d.e]+)deg\)/.exec(rotate.style.transform)?.[1] ?? 0) : null,
    scale: Number(/scale\(([-\d.e]+)\)/.exec(panel.querySelector('.map-raster')?.style.transform ?? '')?.[1] ?? 0),
    labels: [...panel.querySelectorAll('.map-annotation-label')].map((l) => l.textContent),
  };
}

describe('the minimap in the real program', { skip: !process.env.TARN_THEISLE_FAKE || !process.env.TARN_X_MOUSE }, () => {
  let run;
  let service;
  let display;
  let program;
  let game;
  let hud;
  let assetPort;

  before(async () => {
    run = await startSignedIn({
      name: 'map',
      token: TOKEN,
      async beforeLaunch(started) {
        ({ service, display } = started);
        await control(service, 'live', { inGame: true, markers: players() });
        // The annotations fail until the second test brings them back.
        await control(service, 'annotations', ANNOTATIONS);
        await service.control('POST', '/control/outage/annotations', { down: true });
        // The game is in front with its cursor hidden before the program starts; the HUD stays passive.
        game = spawn(process.env.TARN_THEISLE_FAKE, [], { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'ignore'] });
        await new Promise((resolve, reject) => {
          game.stdout.on('data', (d) => String(d).includes('ready') && resolve());
          game.on('exit', (code) => reject(new Error(`theisle-fake exited ${code}`)));
        });
      },
    });
    ({ program, hud } = run);
    const line = await program.waitForLine(/^\[map\] asset server listening on /);
    assetPort = Number(/127\.0\.0\.1:(\d+)$/.exec(line)[1]);
    // Auto-rotate on, as the settings editor would store and broadcast it, and the minimap zoomed
    // in to three times its fit, as a settled zoom of a map view would be.
    await hud.evaluate(async () => {
      const bridge = await window.__TARN_BRIDGE__;
      localStorage.setItem('map:minimapAutoRotate', '1');
      await bridge.emit('map-setting', { setting: 'minimapAutoRotate', value: true });
      localStorage.setItem('map:zoom', '3');
      await bridge.emit('map-setting', { setting: 'zoom', value: 3 });
    });
  });

  after(async () => {
    game?.kill();
    await run?.stop();
  });

  test('shows the imagery from the asset server and one marker per player in view', async () => {
    const seen = await waitUntil(
      async () => {
        const s = await hud.evaluate(minimapState);
        // the map view is mounted at start, before the zoom above: it may take a moment to settle
        if (s?.scale && Math.abs(s.scale - 0.66) > 1e-3) await hud.emit('map-setting', { setting: 'zoom', value: 3 });
        return s && s.images.length === 4 && s.images.every((i) => i.loaded) && s.dots === 5 && s.rotation !== 0 ? s : null;
      },
      { timeoutMs: 60000, what: 'the minimap with its imagery and markers' },
    );
    for (const image of seen.images) {
      assert.ok(image.src.startsWith(`http://127.0.0.1:${assetPort}/`), image.src);
      assert.equal(image.width, 512);
    }
    // self faces down the image (yaw 90): the map turns by -(90 + 90) so that it points up
    assert.equal(seen.rotation, -180);
    assert.ok(Math.abs(seen.scale - 0.66) < 1e-3, `a 220-pixel minimap at three times its fit: ${seen.scale}`);
    assert.equal(seen.groups.length, 5, 'the player far away is not drawn');
  });

  test('annotations the service failed to give appear once it gives them again', async () => {
    // The map is drawn without them, and the service has failed them at least once.
    await program.waitForLine(/^\[site\] GET \/api\/map\/annotations -> HTTP 503 /);
    const failing = await hud.evaluate(minimapState);
    assert.equal(failing.dots, 5);
    assert.deepEqual(failing.labels, []);
    await service.control('POST', '/control/outage/annotations', { down: false });
    // the page asks again 15 s after a failure
    const recovered = await waitUntil(
      async () => {
        const s = await hud.evaluate(minimapState);
        return s.labels.length > 0 ? s : null;
      },
      { timeoutMs: 40000, what: 'the annotation label once the service answers again' },
    );
    assert.deepEqual(recovered.labels, ['Gateway']);
  });

  test('markers move when the service moves them', async () => {
    const before = await hud.evaluate(minimapState);
    await control(service, 'live', { inGame: true, markers: players({ shift: 3 }) });
    // every other player glides 3 % of the map to the right; self stays where it was
    const step = (3 / 100) * 1000 * before.scale;
    const moved = await waitUntil(
      async () => {
        const s = await hud.evaluate(minimapState);
        const xs = (g) => g.map(([x]) => x).sort((a, b) => a - b);
        const [b, a] = [xs(before.groups), xs(s.groups)];
        const shifted = a.filter((x) => b.some((y) => Math.abs(x - y - step) < 0.5)).length;
        return shifted === 4 && a.length === 5 ? s : null;
      },
      { timeoutMs: 10000, what: `four markers ${step.toFixed(1)} px further right` },
    );
    assert.equal(moved.dots, 5);
  });

  test('real mouse motion over the game turns the predicted heading and the minimap', async () => {
    const deltas = await hud.capture('mouse-delta');
    // Every turn the minimap takes, as it is written onto the element.
    await hud.evaluate(() => {
      const rotate = document.querySelector('[data-panel="minimap"] .map-rotate');
      window.__turns = [];
      new MutationObserver(() => {
        const m = /rotate\(([-\d.e]+)deg\)/.exec(rotate.style.transform);
        if (m) window.__turns.push(Number(m[1]));
      }).observe(rotate, { attributes: true, attributeFilter: ['style'] });
    });
    // 200 counts to the right, in small steps as a player turns
    await display.x(process.env.TARN_X_MOUSE, '5', '0', '40', '8');
    const first = await deltas.waitFor((p) => p.dx > 0);
    assert.ok(Number.isInteger(first.atMs) && first.atMs >= 0, JSON.stringify(first));
    const sum = (await deltas.values()).reduce((s, p) => s + p.dx, 0);
    assert.ok(sum >= 150 && sum <= 200, `measured ${sum} counts of 200`);
    // at the starting gain of 0.25 degrees per count the heading turns clockwise by up to 50
    // degrees before the next answers correct it
    const turns = await hud.evaluate(() => window.__turns);
    const least = Math.min(...turns);
    assert.ok(least < -200 && least >= -231, `turns seen: ${turns.slice(0, 40).join(' ')}`);
    // The game reports the heading the player turned to: the minimap settles there.
    await control(service, 'live', { inGame: true, markers: players({ shift: 3, selfYaw: 90 + sum * 0.25 }) });
    const settled = -(180 + sum * 0.25);
    await waitUntil(async () => Math.abs((await hud.evaluate(minimapState)).rotation - settled) < 1, {
      timeoutMs: 10000,
      what: `the minimap turned to ${settled}`,
    });
  });
});
