// Main-thread time and React renders of the built page while the HUD idles and only its polls
// run (friends, dinosaur, live map against a fake bridge whose answers do not change), first
// click-through, then open. Main-thread figures come from the DevTools protocol's
// Performance.getMetrics; renders are the components React rendered, counted on each commit
// through the developer-tools hook. Prints figures; asserts nothing.
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.env.BENCH_SECONDS ?? 30);

// Installed before React loads: React reports every commit to this hook. A component counts
// as rendered when it mounted or did work in the commit; subtrees React left alone are skipped.
function countRenders() {
  window.__renders = 0;
  const componentTags = new Set([0, 1, 11, 14, 15]);
  const performedWork = 1;
  const visit = (fiber) => {
    const prev = fiber.alternate;
    if (componentTags.has(fiber.tag) && (prev === null || (fiber.flags & performedWork) !== 0)) window.__renders++;
    if (prev !== null && fiber.child === prev.child) return;
    for (let child = fiber.child; child; child = child.sibling) visit(child);
  };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    isDisabled: false,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberRoot: (_id, root) => visit(root.current),
    onPostCommitFiberRoot: () => {},
    onCommitFiberUnmount: () => {},
  };
}

const server = await serve();
const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
const page = await context.newPage();
await page.addInitScript(countRenders);
await page.addInitScript({ path: join(here, 'fakeBridge.js') });
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForSelector('[data-panel="dinosaur"] .dino-hex');
await page.waitForTimeout(3000);

const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
const read = async () => ({
  ...Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value])),
  renders: await page.evaluate(() => window.__renders),
  calls: await page.evaluate(() => window.__fake.calls.length),
});

async function measure(label) {
  const before = await read();
  await page.waitForTimeout(seconds * 1000);
  const after = await read();
  const span = after.Timestamp - before.Timestamp;
  const per = (name) => ((after[name] - before[name]) / span) * 1000;
  console.log(`${label}: window ${span.toFixed(1)} s, ${after.calls - before.calls} bridge calls`);
  console.log(`  component renders       ${((after.renders - before.renders) / span).toFixed(2)} /s`);
  console.log(`  main-thread task time   ${per('TaskDuration').toFixed(2)} ms/s (${(per('TaskDuration') / 10).toFixed(3)} % of one core)`);
  console.log(`  script time             ${per('ScriptDuration').toFixed(2)} ms/s`);
  console.log(`  layout + style time     ${(per('LayoutDuration') + per('RecalcStyleDuration')).toFixed(2)} ms/s`);
  console.log(`  JS heap used            ${(after.JSHeapUsedSize / 1048576).toFixed(1)} MiB`);
}

const hookSeen = await page.evaluate(() => window.__renders);
if (!hookSeen) console.log('(React did not report its commits: render counts are not available)');
await measure('HUD click-through, idle');
await page.evaluate(() => window.__fake.setVisible(true));
await page.waitForSelector('.hud-toolbar');
await page.click('.hud-toolbar >> text=Settings');
await page.waitForSelector('.settings-modal');
await page.waitForTimeout(3000);
await measure('HUD open with the settings, idle');

await browser.close();
server.close();
