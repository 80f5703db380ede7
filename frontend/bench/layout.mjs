// Cost of placing the HUD's panels for a window: the search that runs when the HUD opens, when a
// panel's measured size changes and on every window resize. Loads the page's own module through
// Vite; prints figures, asserts nothing.
//   npm run bench:layout            (BENCH_MS: time per case, default 1000)
import { createServer } from 'vite';

const budgetMs = Number(process.env.BENCH_MS ?? 1000);
const server = await createServer({ configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false }, appType: 'custom', optimizeDeps: { noDiscovery: true } });
const { arrangePanels } = await server.ssrLoadModule('/src/layout/arrange.ts');

const view = { w: 1280, h: 720 };
const reserved = [{ x: 0, y: 0, w: 1280, h: 72 }, { x: 460, y: 0, w: 360, h: 134 }];
const fit = (size, w, h) => ({ size, w, h });
// the open panels' usual extents at each size, the stored size first
const extents = {
  map: [fit('m', 440, 484), fit('s', 320, 364)],
  voice: [fit('m', 320, 200), fit('s', 260, 200)],
  friends: [fit('l', 420, 420), fit('m', 340, 420)],
  dinosaur: [fit('m', 380, 300), fit('s', 320, 300)],
  minimap: [fit('m', 300, 300), fit('s', 220, 220)],
};
const big = { w: 2560, h: 1440 };
const panel = (id, x, y, placedIn, movedAt) => ({ id, x, y, fits: extents[id], ...(placedIn ? { placedIn } : {}), ...(movedAt ? { movedAt } : {}) });

const cases = [
  {
    name: 'stored here, apart',
    panels: [panel('map', 12, 72, view), panel('voice', 22, 520, view), panel('friends', 860, 290, view), panel('dinosaur', 470, 400, view)],
  },
  {
    name: 'right-edge columns from 2560×1440',
    panels: [panel('dinosaur', 2158, 72, big), panel('friends', 2118, 380, big), panel('voice', 2218, 808, big), panel('map', 1550, 72, big), panel('minimap', 1790, 808, big)],
  },
  {
    name: 'bottom-edge row from 2560×1440',
    panels: [panel('dinosaur', 2158, 1118, big), panel('friends', 1730, 998, big), panel('voice', 1400, 1218, big), panel('map', 830, 814, big), panel('minimap', 520, 1118, big)],
  },
  {
    name: 'no room apart (stacked), 800×600',
    view: { w: 800, h: 600 },
    panels: [panel('map', 22, 72, big, 3), panel('voice', 600, 1200, big), panel('friends', 2100, 600, big, 2), panel('dinosaur', 2100, 300, big), panel('minimap', 1200, 700, big)],
  },
];

function measure({ name, panels, view: v = view }) {
  const times = [];
  const until = performance.now() + budgetMs;
  while (performance.now() < until) {
    const start = performance.now();
    arrangePanels(panels, v, reserved, 8);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { name, runs: times.length, median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)], max: times[times.length - 1] };
}

for (const c of cases) measure(c); // warm the compiler up
console.log('case                                    runs   median ms   p95 ms    max ms');
for (const r of cases.map(measure))
  console.log(`${r.name.padEnd(38)} ${String(r.runs).padStart(6)}   ${r.median.toFixed(3).padStart(9)}   ${r.p95.toFixed(3).padStart(6)}   ${r.max.toFixed(3).padStart(7)}`);
await server.close();
