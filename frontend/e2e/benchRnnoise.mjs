// The RNNoise worklet's time per 10 ms frame in Debian's Chromium, under the production
// content-security policy, for one and for two channels. Prints figures; asserts nothing.
// The aim is under 1 ms per frame. `npm run bench:rnnoise` (BENCH_SECONDS, default 20).
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildAudioPage, scratch } from './audioPage.mjs';
import { rnnoiseCostInPage } from './rnnoiseCost.mjs';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';

const seconds = Number(process.env.BENCH_SECONDS ?? 20);
const work = await scratch();
try {
  const site = join(work.dir, 'site');
  await buildAudioPage(site);
  const server = await serve({ root: site });
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => window.__audioTest !== undefined);
  const files = await page.evaluate(() => window.__audioTest.files);
  console.log(`RNNoise worklet, ${await browser.version()}, ${seconds} s of noise rendered offline at 48 kHz`);
  for (const channels of [1, 2]) {
    const r = await page.evaluate(rnnoiseCostInPage, { ...files, seconds, channels });
    console.log(
      `${channels} channel${channels > 1 ? 's' : ' '}: ${r.msPerFrame.toFixed(3)} ms per 10 ms frame (aim: under 1 ms)` +
        `  [${r.frames} frames; render ${r.renderMs.plain.toFixed(0)} ms plain, ${r.renderMs.denoised.toFixed(0)} ms denoised;` +
        ` noise level ${r.level.input.toFixed(4)} → ${r.level.denoised.toFixed(4)}]`,
    );
  }
  await browser.close();
  server.close();
} finally {
  await work.done();
}
