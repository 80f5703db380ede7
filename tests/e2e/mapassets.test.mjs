// Map imagery in the real program, against the local companion service: ensure_map_assets downloads
// the service's layers and answers them as addresses on the program's loopback asset server, the
// HUD page loads such a layer as an image under its content-security policy, and the policy keeps
// out images from any other plain-HTTP host.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/mapassets.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startFakeService, startTarn } from './harness.mjs';

// The fake service's manifest: four 512 x 512 PNG layers.
const LAYERS = {
  base: 'fake-base.png',
  water: 'fake-water.png',
  waterNames: 'fake-water-names.png',
  locationNames: 'fake-location-names.png',
};

// Loads `src` as an <img> in the page and reports how it went, with any policy violation it caused.
function loadImage(src) {
  return new Promise((resolve) => {
    const violations = [];
    const onViolation = (e) => {
      if (e.blockedURI && src.startsWith(e.blockedURI))
        violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI });
    };
    document.addEventListener('securitypolicyviolation', onViolation);
    const img = new Image();
    const done = (outcome) => {
      // Violation reports are dispatched as a task: let it run before reporting.
      setTimeout(() => {
        document.removeEventListener('securitypolicyviolation', onViolation);
        img.remove();
        resolve({ outcome, width: img.naturalWidth, height: img.naturalHeight, violations });
      }, 100);
    };
    img.onload = () => done('load');
    img.onerror = () => done('error');
    document.body.appendChild(img);
    img.src = src;
  });
}

describe('map imagery in the real program', () => {
  let service;
  let tarn;
  let hud;
  let assetPort;
  let status;

  before(async () => {
    service = await startFakeService();
    tarn = await startTarn({ name: 'mapassets' });
    hud = await tarn.program.page('hud');
    const line = await tarn.program.waitForLine(/^\[map\] asset server listening on /);
    assetPort = Number(line.match(/^\[map\] asset server listening on 127\.0\.0\.1:(\d+)$/)?.[1]);
    assert.ok(assetPort > 0, line);
  });

  after(async () => {
    await tarn?.stop();
    await service?.stop();
  });

  test('ensure_map_assets answers ready with every layer on the loopback asset server', async () => {
    const answer = await hud.invoke('ensure_map_assets');
    assert.equal(answer.ok, true, `ensure_map_assets: ${JSON.stringify(answer.value)}`);
    status = answer.value;
    assert.equal(status.ready, true);
    assert.deepEqual(status.failed, []);
    assert.deepEqual(
      status.paths,
      Object.fromEntries(Object.entries(LAYERS).map(([id, file]) => [id, `http://127.0.0.1:${assetPort}/${file}`])),
    );
    assert.deepEqual(status.layers.map((l) => l.id), Object.keys(LAYERS));
  });

  test('the HUD page shows a layer from the asset server under its content-security policy', async () => {
    assert.ok(status, 'needs the layers');
    for (const src of [status.paths.base, status.paths.water]) {
      assert.deepEqual(await hud.evaluate(loadImage, src), { outcome: 'load', width: 512, height: 512, violations: [] }, src);
    }
  });

  test('cached_map_assets answers what the cache holds, and a layer loads afresh under a query', async () => {
    assert.ok(status, 'needs the layers');
    assert.deepEqual(await hud.invoke('cached_map_assets'), { ok: true, value: status });
    // The address a map view gives a layer it showed from the cache before the synchronisation answered.
    const src = `${status.paths.base}?sync=7`;
    assert.deepEqual(await hud.evaluate(loadImage, src), { outcome: 'load', width: 512, height: 512, violations: [] }, src);
  });

  test('an image from another plain-HTTP host is refused by the policy', async () => {
    assert.ok(status, 'needs the layers');
    // The same file of the same server, named through another host: the policy stops it first.
    const src = status.paths.base.replace('http://127.0.0.1:', 'http://localhost:');
    const seen = await hud.evaluate(loadImage, src);
    assert.equal(seen.outcome, 'error');
    assert.equal(seen.width, 0);
    assert.deepEqual(seen.violations.map((v) => v.directive), ['img-src'], JSON.stringify(seen));
  });
});
