// Main-thread time of the built page while the HUD is passive and only its polls run
// (friends, dinosaur, live map against a fake bridge), measured with the DevTools
// protocol's Performance.getMetrics. Prints figures; asserts nothing.
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.env.BENCH_SECONDS ?? 30);

const server = await serve();
const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
const page = await context.newPage();
await page.addInitScript({ path: join(here, 'fakeBridge.js') });
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForSelector('[data-panel="dinosaur"] .dino-hex');
await page.waitForTimeout(3000);

const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
const read = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
const before = await read();
await page.waitForTimeout(seconds * 1000);
const after = await read();
const calls = await page.evaluate(() => window.__fake.calls.length);

const span = after.Timestamp - before.Timestamp;
const per = (name) => ((after[name] - before[name]) / span) * 1000;
console.log(`window ${span.toFixed(1)} s, ${calls} bridge calls in total`);
console.log(`main-thread task time   ${per('TaskDuration').toFixed(2)} ms/s (${(per('TaskDuration') / 10).toFixed(3)} % of one core)`);
console.log(`script time             ${per('ScriptDuration').toFixed(2)} ms/s`);
console.log(`layout + style time     ${(per('LayoutDuration') + per('RecalcStyleDuration')).toFixed(2)} ms/s`);
console.log(`JS heap used            ${(after.JSHeapUsedSize / 1048576).toFixed(1)} MiB`);

await browser.close();
server.close();
