// The noise suppressor in the real program: the page build's audio-worklet script and RNNoise
// module load from the program's own origin under its production content-security policy (a
// worklet module is subject to script-src, compiling the module to 'wasm-unsafe-eval'), and the
// worklet denoises. The audio is rendered offline, so no sound device is needed.
//
//   TARN_BINARY=build-dev/tarn TARN_FRONTEND_DIST=frontend/dist node --experimental-websocket --test tests/e2e/audio.test.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { rnnoiseCostInPage } from '../../frontend/e2e/rnnoiseCost.mjs';
import { E2E_DIR, startTarn } from './harness.mjs';

const DIST = process.env.TARN_FRONTEND_DIST || path.join(E2E_DIR, '..', '..', 'frontend', 'dist');
const assets = fs.existsSync(path.join(DIST, 'assets')) ? fs.readdirSync(path.join(DIST, 'assets')) : [];
const worklet = assets.find((f) => /^workletProcessor-[\w-]+\.js$/.test(f));
const wasm = assets.find((f) => /^rnnoise-[\w-]+\.wasm$/.test(f));

test(
  'the RNNoise worklet loads under the production policy and denoises two channels',
  { skip: worklet && wasm ? false : 'the page build carries no noise suppressor (nothing imports the microphone processor yet)' },
  async () => {
    const tarn = await startTarn({ name: 'audio' });
    try {
      const hud = await tarn.program.page('hud');
      const policy = await hud.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '');
      assert.match(policy, /script-src 'self' 'wasm-unsafe-eval'/);
      const result = await hud.evaluate(rnnoiseCostInPage, {
        workletUrl: `/assets/${worklet}`,
        wasmUrl: `/assets/${wasm}`,
        seconds: 3,
        channels: 2,
      });
      // A worklet whose module never ran sends silence; a running one takes some of the noise away
      // (how much varies from run to run on white noise: the browser tests measure the denoising).
      assert.ok(result.level.denoised > 0, 'the worklet sent silence: its module did not run');
      assert.ok(result.level.denoised < result.level.input, `white noise ${result.level.input} → ${result.level.denoised}`);
    } finally {
      await tarn.stop();
    }
  },
);
