// The map views under load in Debian's Chromium with a fake bridge: 300 players walking, 50 prime
// zones and 200 annotations. Prints, for the open live map and for the pinned, turning minimap:
// the script time of each animation frame (median, p95, max), the frames per second, the main
// thread's share of one core while the markers move and while nothing moves, the longest task, and
// the page's element count over a soak. The minimap is also measured with "mouse-delta" arriving
// every 2 ms (a player turning over a game that hides its cursor), moving and still, and what one
// delta costs is printed. Prints figures; asserts nothing.
//   npm run bench:map     (BENCH_SECONDS per phase, default 15; BENCH_SOAK_SECONDS, default 300)
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const seconds = Number(process.env.BENCH_SECONDS ?? 15);
const soakSeconds = Number(process.env.BENCH_SOAK_SECONDS ?? 300);

// Before the page: the load, and a timer around every animation-frame callback. A frame's script
// time runs from its first callback to the end of the microtasks its callbacks left (React's
// renders included).
function instrument() {
  const players = window.__fake.circlingPlayers(300);
  let still = null;
  // Self's facing in the answers follows the mouse (0.25 degrees per count, the predictor's
  // default gain), as the game's would: a facing that stays put under a moving mouse stops the
  // prediction.
  const facing = (list) => {
    const turn = window.__bench.dxTotal * 0.25;
    return turn ? list.map((m) => (m.self ? { ...m, yaw: (((m.yaw ?? 0) + turn) % 360 + 360) % 360 } : m)) : list;
  };
  window.__fake.state.players = (t) => facing(still ? still : players(t * 6));
  // "mouse-delta" every 2 ms: two 4-ms timers (the shortest a repeating timer runs at) 2 ms apart.
  let mouse = [];
  const delta = () => {
    window.__bench.dxTotal += 3;
    window.__fake.fire('mouse-delta', { dx: 3, dy: 0, atMs: Math.round(performance.now()) });
  };
  window.__bench = {
    freeze: () => (still = players(0)),
    thaw: () => (still = null),
    deltas: 0,
    dxTotal: 0,
    mouse(on) {
      for (const t of mouse) clearInterval(t);
      mouse = [];
      if (!on) return;
      const count = () => {
        window.__bench.deltas++;
        delta();
      };
      mouse.push(setInterval(count, 4));
      setTimeout(() => mouse.push(setInterval(count, 4)), 2);
    },
  };
  window.__fake.state.zones = Array.from({ length: 50 }, (_, i) =>
    i % 2
      ? { id: `z${i}`, category: ['MIGRATION', 'PATROL', 'SANCTUARY'][i % 3], shapes: [{ type: 'circle', cx: (i * 17) % 100, cy: (i * 29) % 100, radius: 2 + (i % 4) }] }
      : {
          id: `z${i}`,
          category: ['MIGRATION', 'PATROL', 'SANCTUARY'][i % 3],
          shapes: [{ type: 'polygon', points: Array.from({ length: 6 }, (_, k) => ({ x: ((i * 17) % 90) + 5 + 4 * Math.cos(k), y: ((i * 29) % 90) + 5 + 4 * Math.sin(k) })) }],
        },
  );
  window.__fake.state.annotations = Array.from({ length: 200 }, (_, i) => {
    const x = (i * 37) % 100;
    const y = (i * 61) % 100;
    if (i % 3 === 0) return { id: `a${i}`, type: 'LABEL', data: { x, y, text: `Place ${i}`, size: 'small', color: '#ece2c9' } };
    if (i % 3 === 1) return { id: `a${i}`, type: 'ICON', data: { x, y, icon: ['nest', 'water', 'skull', 'tree'][i % 4], size: 'medium', color: '#e6b357' } };
    // every point of a path on the map: a shape with a point off it is not drawn
    const [px, py] = [(x % 90) + 2, (y % 90) + 2];
    return { id: `a${i}`, type: 'PATH', data: { points: [{ x: px, y: py }, { x: px + 3, y: py + 2 }, { x: px + 5, y: py - 1 }], strokeWidth: 'thin', color: '#f2ca77' } };
  });
  const frames = [];
  window.__frames = frames;
  let open = null;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    raf((ts) => {
      const start = performance.now();
      if (!open) {
        open = { start, end: start };
        Promise.resolve().then(() =>
          setTimeout(() => {
            frames.push(open.end - open.start);
            open = null;
          }, 0),
        );
      }
      cb(ts);
      queueMicrotask(() => {
        if (open) open.end = performance.now();
      });
    });
  window.__longest = 0;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
  }).observe({ entryTypes: ['longtask'] });
}

const server = await serve();
const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
const page = await context.newPage();
await page.addInitScript({ path: join(here, 'fakeBridge.js') });
await page.addInitScript(instrument);
await page.addInitScript(() => localStorage.setItem('map:minimapAutoRotate', '1'));
await page.goto(`http://127.0.0.1:${server.address().port}/`);
await page.waitForSelector('[data-panel="minimap"] .map-dot');
if (process.env.BENCH_CSS) await page.addStyleTag({ content: process.env.BENCH_CSS });
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

async function phase(name, ms) {
  await page.evaluate(() => {
    window.__frames.length = 0;
    window.__longest = 0;
    window.__bench.deltas = 0;
  });
  const before = await metrics();
  await page.waitForTimeout(ms);
  const after = await metrics();
  const frames = (await page.evaluate(() => window.__frames.slice())).sort((a, b) => a - b);
  const longest = await page.evaluate(() => window.__longest);
  const deltas = await page.evaluate(() => window.__bench.deltas);
  const span = after.Timestamp - before.Timestamp;
  const task = ((after.TaskDuration - before.TaskDuration) / span) * 100;
  const share = (k) => (((after[k] - before[k]) / span) * 100).toFixed(2);
  if (process.env.BENCH_DETAIL) console.log(`  script ${share('ScriptDuration')} %, layout ${share('LayoutDuration')} %, style ${share('RecalcStyleDuration')} %`);
  const pick = (q) => (frames.length ? frames[Math.min(frames.length - 1, Math.floor(frames.length * q))] : 0);
  console.log(
    `${name.padEnd(50)} main thread ${task.toFixed(2).padStart(6)} % of one core; ${String(frames.length).padStart(5)} frames (${(frames.length / span).toFixed(1)}/s), ` +
      `script per frame median ${pick(0.5).toFixed(2)} ms, p95 ${pick(0.95).toFixed(2)} ms, max ${pick(1).toFixed(2)} ms; longest task ${longest ? `${longest.toFixed(0)} ms` : 'none over 50 ms'}` +
      (deltas ? `; ${(deltas / span).toFixed(0)} mouse-delta/s` : ''),
  );
  return { task, script: ((after.ScriptDuration - before.ScriptDuration) / span) * 1000, frames: frames.length / span, deltas: deltas / span };
}

const nodes = () => page.evaluate(() => document.getElementsByTagName('*').length);
const span = seconds * 1000;
console.log(`300 players, 50 zones, 200 annotations; ${seconds} s per phase`);
await page.waitForTimeout(2000);
await phase('minimap pinned, turning, moving', span);
await page.evaluate(() => window.__bench.mouse(true));
await phase('minimap pinned, moving, mouse-delta every 2 ms', span);
await page.evaluate(() => window.__bench.freeze());
await page.waitForTimeout(2500);
const turning = await phase('minimap pinned, still, mouse-delta every 2 ms', span);
await page.evaluate(() => window.__bench.mouse(false));
await page.waitForTimeout(500);
const still = await phase('minimap pinned, nothing moving', span);
console.log(
  `per mouse-delta (still players, motion against none): main thread ${(((turning.task - still.task) * 10) / turning.deltas * 1000).toFixed(1)} µs, ` +
    `script ${(((turning.script - still.script) / turning.deltas) * 1000).toFixed(1)} µs, ${((turning.frames - still.frames) / turning.deltas).toFixed(3)} animation frames`,
);
await page.evaluate(() => {
  window.__bench.thaw();
  window.__fake.setVisible(true);
});
await page.waitForSelector('[data-panel="map"] .map-dot');
await page.waitForTimeout(2000);
await phase('live map open, moving', span);
await page.evaluate(() => window.__bench.freeze());
await page.waitForTimeout(2500);
await phase('live map open, nothing moving', span);

// Soak: the minimap with everyone walking; the element count is sampled every 30 s.
await page.evaluate(() => {
  window.__bench.thaw();
  window.__fake.setVisible(false);
});
await page.waitForTimeout(2000);
const counts = [await nodes()];
for (let t = 0; t < soakSeconds; t += 30) {
  await page.waitForTimeout(Math.min(30, soakSeconds - t) * 1000);
  counts.push(await nodes());
}
const heap = (await metrics()).JSHeapUsedSize / 1048576;
console.log(`soak ${soakSeconds} s, elements every 30 s: ${counts.join(' ')}; JS heap ${heap.toFixed(1)} MiB`);

await browser.close();
server.close();
