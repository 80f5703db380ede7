#!/usr/bin/env node
// How much of one core the HUD page's main thread uses while the HUD is passive and only its polls
// run (live map every second, friends every 2.5 s, the dinosaur at the service's pace), measured in
// the real program under a private X server through the DevTools protocol (Performance.getMetrics:
// TaskDuration and ScriptDuration deltas per second). Also prints the CPU time of all the program's
// processes over the same window and, at the end, their memory (PSS from /proc/<pid>/smaps_rollup).
// Prints figures only; the aim is under 1 % of one core for the page's main thread.
//
// With --map (needs the local service): the pinned minimap turning with the player (auto-rotate on)
// while 100 players walk (the service's live map scripted every second); with --map-hidden: the same
// 100 players, the minimap not pinned, so no map is drawn. The aim for the whole program with the
// turning minimap is under 5 % of one core.
//
//   node --experimental-websocket bench/frontend/page_main_thread.mjs [--seconds 30] [--signed-out] [--map | --map-hidden]
//
// Environment: TARN_BINARY (the built program, e.g. build/tarn). With a development build
// (service https://127.0.0.1:8443) the local companion service is started on port 8443 and the
// player is signed in, so the polls get real answers; --signed-out skips both (the polls are then
// refused at once with "not signed in"). Run it inside tools/with-test-env.sh on a machine without
// a display, for example:
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/frontend/page_main_thread.mjs

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const harness = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'e2e', 'harness.mjs');
const { CLOCK_TICKS, cpuTicks, processesOf, pssKiB } = await import(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'proc.mjs'));
const { SESSION_TOKEN, controlFakeService, sessionTokenFor, startFakeService, startTarn, storeSecret, waitUntil } = await import(harness);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const SECONDS = Number(option('--seconds', '30'));
const SIGNED_OUT = args.includes('--signed-out');
const MAP = args.includes('--map') ? 'pinned' : args.includes('--map-hidden') ? 'hidden' : null;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 100 players walking slow circles across the map; the first is the signed-in player.
function walkingPlayers(t) {
  return Array.from({ length: 100 }, (_, i) => {
    const a = t / 15000 + i;
    return {
      id: i === 0 ? 'self' : `p${i}`,
      x: 10 + ((i * 37) % 80) + 2 * Math.cos(a),
      y: 10 + ((i * 53) % 80) + 2 * Math.sin(a),
      yaw: ((a * 180) / Math.PI + 90) % 360,
      self: i === 0,
      online: true,
      species: ['Allosaurus', 'Pteranodon', 'Carnotaurus', 'Stegosaurus'][i % 4],
      name: i === 0 ? 'You' : `Player ${i}`,
    };
  });
}

// ---- run ----

let service = null;
if (!SIGNED_OUT) {
  try {
    service = await startFakeService();
  } catch (error) {
    console.log(`# local companion service not started (${error.message.split('\n')[0]}): measuring signed out`);
  }
}
let walking = null;
const tarn = await startTarn({ name: 'bench-page', display: { compositor: true, keyring: !!service } });
try {
  if (service) {
    await storeSecret(tarn.display, SESSION_TOKEN, sessionTokenFor('bench-page', '76561198000000077'));
  }
  if (MAP && service) {
    const post = () => controlFakeService(service, 'live', { inGame: true, markers: walkingPlayers(Date.now()) }).catch(() => {});
    await post();
    walking = setInterval(post, 1000);
  }
  const hud = await tarn.program.page('hud');
  if (MAP === 'pinned') {
    await hud.evaluate(async () => {
      localStorage.setItem('map:minimapAutoRotate', '1');
      await (await window.__TARN_BRIDGE__).emit('map-setting', { setting: 'minimapAutoRotate', value: true });
    });
    await waitUntil(() => hud.evaluate(() => document.querySelectorAll('[data-panel="minimap"] .map-dot').length > 0), {
      what: 'the pinned minimap with its markers',
      timeoutMs: 60000,
    });
  } else if (MAP === 'hidden') {
    // The layout as the toolbar would leave it with the minimap taken out of the pinned layout.
    await hud.evaluate(() => {
      const layout = JSON.parse(localStorage.getItem('hud:layout:v2') ?? '{}');
      layout.minimap = { ...(layout.minimap ?? {}), pinned: false };
      localStorage.setItem('hud:layout:v2', JSON.stringify(layout));
      location.reload();
    });
    await sleep(2000);
    await waitUntil(() => hud.evaluate(() => !!document.querySelector('.hud-layer') && !document.querySelector('[data-panel="minimap"]')), {
      what: 'the passive HUD without the minimap',
      timeoutMs: 30000,
    });
  }
  // Passive, and (signed in) the pinned panels drawn from the first answers.
  const state = await hud.invoke('hud_state');
  if (state.value?.visible !== false) throw new Error(`the HUD is not passive: ${JSON.stringify(state)}`);
  if (service) {
    await waitUntil(() => hud.evaluate(() => document.querySelectorAll('.dino-hex').length === 2), {
      what: 'the pinned dinosaur panel drawn from the service',
      timeoutMs: 30000,
    });
  }
  await sleep(3000); // start-up work (first layout, fonts, map assets) settles

  await hud.cdp.send('Performance.enable');
  const metrics = async () => {
    const { metrics: list } = await hud.cdp.send('Performance.getMetrics');
    return Object.fromEntries(list.map((m) => [m.name, m.value]));
  };

  const group = tarn.program.pid;
  const rows = [];
  let previous = await metrics();
  const startTicks = cpuTicks(group);
  const startByPid = new Map(processesOf(group).map((p) => [p.pid, p.cpuTicks]));
  const startWall = Date.now();
  for (let i = 0; i < SECONDS; i++) {
    await sleep(1000);
    const now = await metrics();
    const span = now.Timestamp - previous.Timestamp; // seconds
    rows.push({
      second: i + 1,
      taskMs: ((now.TaskDuration - previous.TaskDuration) * 1000) / span,
      scriptMs: ((now.ScriptDuration - previous.ScriptDuration) * 1000) / span,
      layoutMs: (((now.LayoutDuration ?? 0) - (previous.LayoutDuration ?? 0)) * 1000) / span,
      styleMs: (((now.RecalcStyleDuration ?? 0) - (previous.RecalcStyleDuration ?? 0)) * 1000) / span,
    });
    previous = now;
  }
  const wallSeconds = (Date.now() - startWall) / 1000;
  const programCpuShare = ((cpuTicks(group) - startTicks) / CLOCK_TICKS / wallSeconds) * 100;
  const byProcess = processesOf(group).map((p) => ({ ...p, share: ((p.cpuTicks - (startByPid.get(p.pid) ?? 0)) / CLOCK_TICKS / wallSeconds) * 100 }));

  const fmt = (v, w = 8) => v.toFixed(2).padStart(w);
  const mapNote = MAP === 'pinned' ? ', minimap pinned and turning, 100 players walking' : MAP === 'hidden' ? ', no map drawn, 100 players walking' : '';
  console.log(`HUD page main thread, HUD passive, ${service ? 'signed in (local service)' : 'signed out'}${mapNote}, ${SECONDS} s`);
  console.log('second  task ms/s  script ms/s  layout ms/s  style ms/s');
  for (const r of rows)
    console.log(`${String(r.second).padStart(6)}  ${fmt(r.taskMs, 9)}  ${fmt(r.scriptMs, 11)}  ${fmt(r.layoutMs, 11)}  ${fmt(r.styleMs, 10)}`);
  const mean = (key) => rows.reduce((s, r) => s + r[key], 0) / rows.length;
  const sorted = (key) => rows.map((r) => r[key]).sort((a, b) => a - b);
  const pct = (key, p) => sorted(key)[Math.min(rows.length - 1, Math.floor((p / 100) * rows.length))];
  console.log('');
  console.log(`main-thread task time: mean ${mean('taskMs').toFixed(2)} ms/s, median ${pct('taskMs', 50).toFixed(2)}, max ${Math.max(...rows.map((r) => r.taskMs)).toFixed(2)}`);
  console.log(`main-thread script time: mean ${mean('scriptMs').toFixed(2)} ms/s`);
  console.log(`share of one core (page main thread): ${(mean('taskMs') / 10).toFixed(3)} %   (aim: under 1 %)`);
  console.log(`share of one core (all the program's processes, /proc): ${programCpuShare.toFixed(2)} %`);
  for (const p of byProcess) console.log(`  ${String(p.pid).padStart(7)}  ${p.type.padEnd(14)} ${p.comm.padEnd(16)} ${p.share.toFixed(2).padStart(7)} %`);

  console.log('');
  console.log('memory at the end (PSS):');
  let total = 0;
  for (const p of processesOf(group).sort((a, b) => a.pid - b.pid)) {
    const kib = pssKiB(p.pid);
    if (kib === null) continue;
    total += kib;
    console.log(`  ${String(p.pid).padStart(7)}  ${p.type.padEnd(14)} ${p.comm.padEnd(16)} ${(kib / 1024).toFixed(1).padStart(8)} MiB`);
  }
  console.log(`  total ${(total / 1024).toFixed(1)} MiB`);
} finally {
  if (walking) clearInterval(walking);
  await tarn.stop();
  await service?.stop();
}
