// Cost of one marker frame: the motion tween's step plus the grouping into screen cells, for
// N moving players. Loads the page's own modules through Vite; prints figures, asserts nothing.
//   npm run bench:markers            (BENCH_MS: time per size, default 1500)
import { createServer } from 'vite';

const sizes = [10, 100, 300, 1000, 5000];
const budgetMs = Number(process.env.BENCH_MS ?? 1500);

const server = await createServer({ configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false }, appType: 'custom', optimizeDeps: { noDiscovery: true } });
const { MarkerTween, clusterMarkers, clusterCellPx } = await server.ssrLoadModule('/src/map/markers.ts');
const { projectPoint } = await server.ssrLoadModule('/src/map/viewport.ts');

// A reproducible spread of players over the map.
function players(n, seed, jitter) {
  let s = seed;
  const rnd = () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 2 ** 32);
  return Array.from({ length: n }, (_, i) => ({
    id: `p${i}`,
    x: 5 + rnd() * 90 + jitter,
    y: 5 + rnd() * 90 - jitter,
    yaw: rnd() * 360,
    self: i === 0,
    online: true,
    name: `Player ${i}`,
  }));
}

const scale = 1.456; // the large live map zoomed to follow
const project = (x, y) => projectPoint(x, y, scale);
const positionOf = (m) => m;

function measure(n) {
  const tween = new MarkerTween(1000);
  tween.setTargets(players(n, 7, 0), 0);
  tween.setTargets(players(n, 7, 0.4), 0);
  const times = [];
  let t = 0;
  let groups = 0;
  const until = performance.now() + budgetMs;
  while (performance.now() < until) {
    t = (t + 33) % 1000;
    const start = performance.now();
    tween.step(t);
    groups += clusterMarkers(tween.shown, positionOf, project, clusterCellPx).length;
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  return { n, frames: times.length, mean, median: times[Math.floor(times.length / 2)], p95: times[Math.floor(times.length * 0.95)], groups: groups / times.length };
}

measure(300); // warm the compiler up
const rows = sizes.map(measure);
console.log('N      frames    mean ms   median ms   p95 ms   groups');
for (const r of rows)
  console.log(`${String(r.n).padEnd(6)} ${String(r.frames).padStart(7)}   ${r.mean.toFixed(4).padStart(8)}   ${r.median.toFixed(4).padStart(9)}   ${r.p95.toFixed(4).padStart(6)}   ${r.groups.toFixed(0).padStart(6)}`);
const at = (n) => rows.find((r) => r.n === n).median;
console.log(`time(1000) / time(100) = ${(at(1000) / at(100)).toFixed(2)} (medians)`);
await server.close();
