#!/usr/bin/env node
// How much of one core the HUD page's main thread uses while the HUD is passive and only its polls
// run (live map every second, friends every 2.5 s, the dinosaur at the service's pace), measured in
// the real program under a private X server through the DevTools protocol (Performance.getMetrics:
// TaskDuration and ScriptDuration deltas per second). Also prints the CPU time of all the program's
// processes over the same window and, at the end, their memory (PSS from /proc/<pid>/smaps_rollup).
// Prints figures only; the aim is under 1 % of one core for the page's main thread.
//
//   node --experimental-websocket bench/frontend/page_main_thread.mjs [--seconds 30] [--signed-out]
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
const { SESSION_TOKEN, startFakeService, startTarn, storeSecret, waitUntil } = await import(harness);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const SECONDS = Number(option('--seconds', '30'));
const SIGNED_OUT = args.includes('--signed-out');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- run ----

let service = null;
if (!SIGNED_OUT) {
  try {
    service = await startFakeService();
  } catch (error) {
    console.log(`# local companion service not started (${error.message.split('\n')[0]}): measuring signed out`);
  }
}
const tarn = await startTarn({ name: 'bench-page', display: { compositor: true, keyring: !!service } });
try {
  if (service) {
    const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
    await storeSecret(tarn.display, SESSION_TOKEN, `${b64({ alg: 'none' })}.${b64({ steamId64: '76561198000000077' })}.bench`);
  }
  const hud = await tarn.program.page('hud');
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
  const programCpuShare = ((cpuTicks(group) - startTicks) / CLOCK_TICKS / ((Date.now() - startWall) / 1000)) * 100;

  const fmt = (v, w = 8) => v.toFixed(2).padStart(w);
  console.log(`HUD page main thread, HUD passive, ${service ? 'signed in (local service)' : 'signed out'}, ${SECONDS} s`);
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
  await tarn.stop();
  await service?.stop();
}
