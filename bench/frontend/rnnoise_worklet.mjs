#!/usr/bin/env node
// The RNNoise worklet's time per 10 ms frame in the real program's web engine (Qt WebEngine), for
// one and for two channels: the page build's worklet script and module, loaded by the HUD page from
// the program's own origin, render noise offline with and without the denoising node (see
// frontend/e2e/rnnoiseCost.mjs). Prints figures only; the aim is under 1 ms per frame.
//
//   node --experimental-websocket bench/frontend/rnnoise_worklet.mjs [--seconds 20]
//
// Environment: TARN_BINARY (the built program, e.g. build/tarn), TARN_FRONTEND_DIST (default
// frontend/dist: the build the program embeds). Run it inside tools/with-test-env.sh on a machine
// without a display:
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/frontend/rnnoise_worklet.mjs

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { startTarn } = await import(path.join(root, 'tests', 'e2e', 'harness.mjs'));
const { rnnoiseCostInPage } = await import(path.join(root, 'frontend', 'e2e', 'rnnoiseCost.mjs'));

const args = process.argv.slice(2);
const at = args.indexOf('--seconds');
const SECONDS = Number(at >= 0 ? args[at + 1] : '20');
const dist = process.env.TARN_FRONTEND_DIST || path.join(root, 'frontend', 'dist');
const assets = fs.readdirSync(path.join(dist, 'assets'));
const worklet = assets.find((f) => /^workletProcessor-[\w-]+\.js$/.test(f));
const wasm = assets.find((f) => /^rnnoise-[\w-]+\.wasm$/.test(f));
if (!worklet || !wasm) {
  console.log(`# ${dist} carries no noise suppressor: nothing to measure`);
  process.exit(0);
}

const tarn = await startTarn({ name: 'bench-rnnoise' });
try {
  const hud = await tarn.program.page('hud');
  const engine = await hud.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? navigator.userAgent);
  console.log(`RNNoise worklet in the program (${engine}), ${SECONDS} s of noise rendered offline at 48 kHz`);
  for (const channels of [1, 2]) {
    const r = await hud.evaluate(rnnoiseCostInPage, { workletUrl: `/assets/${worklet}`, wasmUrl: `/assets/${wasm}`, seconds: SECONDS, channels });
    console.log(
      `${channels} channel${channels > 1 ? 's' : ' '}: ${r.msPerFrame.toFixed(3)} ms per 10 ms frame (aim: under 1 ms)` +
        `  [${r.frames} frames; render ${r.renderMs.plain.toFixed(0)} ms plain, ${r.renderMs.denoised.toFixed(0)} ms denoised]`,
    );
  }
} finally {
  await tarn.stop();
}
