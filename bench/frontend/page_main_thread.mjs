#!/usr/bin/env node
// How much of one core the HUD page's main thread uses while the HUD is passive and only its polls
// run (live map every second, friends every 2.5 s, the dinosaur at the service's pace), measured in
// the real program under a private X server through the DevTools protocol (Performance.getMetrics:
// TaskDuration and ScriptDuration deltas per second). Also prints the CPU time of all the program's
// processes over the same window and, at the end, their memory (PSS from /proc/<pid>/smaps_rollup).
// Prints figures only; the aim is under 1 % of one core for the page's main thread.
//
// With --map (needs the local service): the pinned minimap turning with the player (auto-rotate on),
// in four phases: 100 players walking (the service's live map scripted every second); the same
// with "mouse-delta" every 2 ms (real mouse motion over a stand-in for the game, its window in
// front and its cursor hidden, as a player turning); the players standing still with the same
// mouse motion; and the players still without it. For each phase: the page's main thread, its
// animation frames and the turns of the map it drew per second, the "mouse-delta" events it
// received, and the CPU of all the program's processes. Then what one delta costs the page.
// With --render software|opengl the program and the floor are run with that scene graph (the
// program through the player's override: QT_QUICK_BACKEND=software, or QSG_RHI_BACKEND=opengl for Qt's OpenGL one);
// without it the program chooses for itself. The floor (with --render) is a translucent window of
// the same engine turning one 220-pixel element 30 times a second (bench/passive's blank page with
// --animate), measured after the program on the same display; the program's CPU in each phase is
// given as a multiple of it (aim: within 1.2 in the software mode).
// With --map-hidden: the same 100 players, the minimap not pinned, so no map is drawn.
//
//   node --experimental-websocket bench/frontend/page_main_thread.mjs [--seconds 30] [--signed-out] [--map [--render software|opengl] | --map-hidden]
//
// Environment: TARN_BINARY (the built program, e.g. build/tarn). With a development build
// (service https://127.0.0.1:8443) the local companion service is started on port 8443 and the
// player is signed in, so the polls get real answers; --signed-out skips both (the polls are then
// refused at once with "not signed in"). The mouse phases need the build's theisle-fake and
// tarn-x-mouse (TARN_THEISLE_FAKE, TARN_X_MOUSE; found in the build folder by default), the floor
// its tarn_blank_page (TARN_BLANK_PAGE). Run it inside tools/with-test-env.sh on a machine without
// a display, for example:
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/frontend/page_main_thread.mjs

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const harness = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'e2e', 'harness.mjs');
const { CLOCK_TICKS, cpuTicks, processesOf, pssKiB, walkingPlayers } = await import(path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'proc.mjs'));
const { SESSION_TOKEN, buildDir, controlFakeService, launch, makeProfile, pinTurningMinimap, sessionTokenFor, startFakeService, startTarn, storeSecret, waitUntil } = await import(harness);

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const SECONDS = Number(option('--seconds', '30'));
const SIGNED_OUT = args.includes('--signed-out');
const MAP = args.includes('--map') ? 'pinned' : args.includes('--map-hidden') ? 'hidden' : null;
const RENDER = option('--render', null);
if (RENDER !== null && RENDER !== 'software' && RENDER !== 'opengl') throw new Error('--render takes software or opengl');
// The scene graph through the player's override; the floor's engine takes the same.
const renderEnv = RENDER === 'software' ? { QT_QUICK_BACKEND: 'software' } : RENDER === 'opengl' ? { QSG_RHI_BACKEND: 'opengl' } : {};
const floorEnv = RENDER === 'software' ? { QT_QUICK_BACKEND: 'software' } : {};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const helper = (variable, relative) => {
  const file = process.env[variable] || path.join(buildDir(), relative);
  return fs.existsSync(file) ? file : null;
};
const GAME = helper('TARN_THEISLE_FAKE', 'tests/input/x11/theisle-fake');
const MOUSE = helper('TARN_X_MOUSE', 'tests/input/x11/tarn-x-mouse');
const BLANK = helper('TARN_BLANK_PAGE', 'bench/passive/tarn_blank_page');

// The same places, standing still.
const stillPlayers = walkingPlayers(0);

// A process group's CPU over `seconds`: in all, and by process.
async function groupCpu(group, seconds) {
  const startTicks = cpuTicks(group);
  const startByPid = new Map(processesOf(group).map((p) => [p.pid, p.cpuTicks]));
  const startWall = Date.now();
  await sleep(seconds * 1000);
  const wallSeconds = (Date.now() - startWall) / 1000;
  return {
    share: ((cpuTicks(group) - startTicks) / CLOCK_TICKS / wallSeconds) * 100,
    byProcess: processesOf(group).map((p) => ({ ...p, share: ((p.cpuTicks - (startByPid.get(p.pid) ?? 0)) / CLOCK_TICKS / wallSeconds) * 100 })),
  };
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
let game = null;
const tarn = await startTarn({ name: 'bench-page', display: { compositor: true, keyring: !!service }, env: renderEnv });
try {
  if (service) {
    await storeSecret(tarn.display, SESSION_TOKEN, sessionTokenFor('bench-page', '76561198000000077'));
  }
  // The game in front with its cursor hidden (putting the pointer back after every move, as Wine
  // does for a game that holds the mouse): mouse motion then reaches the page as "mouse-delta".
  if (MAP === 'pinned' && GAME && MOUSE) {
    game = spawn(GAME, ['--warp'], { env: { ...process.env, ...tarn.display.env }, stdio: ['ignore', 'pipe', 'ignore'] });
    await new Promise((resolve, reject) => {
      game.stdout.on('data', (d) => String(d).includes('ready') && resolve());
      game.on('exit', (code) => reject(new Error(`theisle-fake exited ${code}`)));
    });
  } else if (MAP === 'pinned') console.log('# theisle-fake or tarn-x-mouse not found: no mouse phases');
  let players = walkingPlayers;
  // Self's facing in the answers follows the mouse motion the page received (0.25 degrees per
  // count, the predictor's default gain), as the game's would: a facing that stays put under a
  // moving mouse stops the prediction.
  let hud = null;
  const facing = async (list) => {
    const dx = MAP === 'pinned' && hud ? await hud.evaluate(() => window.__benchCounts?.dx ?? 0).catch(() => 0) : 0;
    return dx ? list.map((m) => (m.self ? { ...m, yaw: (((m.yaw + dx * 0.25) % 360) + 360) % 360 } : m)) : list;
  };
  if (MAP && service) {
    const post = async () => controlFakeService(service, 'live', { inGame: true, markers: await facing(players(Date.now())) }).catch(() => {});
    await post();
    walking = setInterval(post, 1000);
  }
  hud = await tarn.program.page('hud');
  if (MAP === 'pinned') {
    await pinTurningMinimap(hud);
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

  // Counters in the page: "mouse-delta" events received, animation-frame callbacks run, and turns
  // of the minimap drawn (writes of its rotation).
  if (MAP === 'pinned') {
    await hud.evaluate(async () => {
      const counts = { deltas: 0, dx: 0, frames: 0, turns: 0 };
      window.__benchCounts = counts;
      (await window.__TARN_BRIDGE__).listen('mouse-delta', (p) => {
        counts.deltas++;
        counts.dx += Number(p?.dx) || 0;
      });
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) => raf((t) => {
        counts.frames++;
        cb(t);
      });
      const rotate = document.querySelector('[data-panel="minimap"] .map-rotate');
      if (rotate) new MutationObserver(() => counts.turns++).observe(rotate, { attributes: true, attributeFilter: ['style'] });
    });
  }
  const counts = () => (MAP === 'pinned' ? hud.evaluate(() => ({ ...window.__benchCounts })) : { deltas: 0, frames: 0, turns: 0 });

  await hud.cdp.send('Performance.enable');
  const metrics = async () => {
    const { metrics: list } = await hud.cdp.send('Performance.getMetrics');
    return Object.fromEntries(list.map((m) => [m.name, m.value]));
  };

  const group = tarn.program.pid;
  // One phase: per second, the page's main thread; over the phase, the page's counters and the CPU
  // of every process of the program.
  async function phase(name, seconds) {
    const rows = [];
    let previous = await metrics();
    const counts0 = await counts();
    const cpu = groupCpu(group, seconds);
    const startWall = Date.now();
    for (let i = 0; i < seconds; i++) {
      await sleep(Math.max(0, startWall + (i + 1) * 1000 - Date.now()));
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
    const counts1 = await counts();
    const wall = (Date.now() - startWall) / 1000;
    const { share, byProcess } = await cpu;
    const mean = (key) => rows.reduce((sum, r) => sum + r[key], 0) / rows.length;
    const rate = (key) => (counts1[key] - counts0[key]) / wall;
    return { name, rows, share, byProcess, mean, task: mean('taskMs'), script: mean('scriptMs'), deltas: rate('deltas'), frames: rate('frames'), turns: rate('turns') };
  }
  // Mouse motion for a phase: 3 counts to the right every 2 ms.
  const withMouse = async (name, seconds) => {
    const mouse = spawn(MOUSE, ['3', '0', String(Math.ceil((seconds * 1000 + 2000) / 2)), '2'], { env: { ...process.env, ...tarn.display.env }, stdio: 'ignore' });
    try {
      await sleep(500);
      return await phase(name, seconds);
    } finally {
      mouse.kill();
    }
  };

  const fmt = (v, w = 8) => v.toFixed(2).padStart(w);
  const phases = [];
  if (MAP === 'pinned') {
    phases.push(await phase('players walking', SECONDS));
    if (game) {
      phases.push(await withMouse('players walking, mouse-delta every 2 ms', SECONDS));
      players = () => stillPlayers;
      await sleep(2500);
      phases.push(await withMouse('players still, mouse-delta every 2 ms', SECONDS));
      phases.push(await phase('players still', SECONDS));
    }
  } else {
    phases.push(await phase('', SECONDS));
  }

  const mapNote = MAP === 'pinned' ? ', minimap pinned and turning, 100 players' : MAP === 'hidden' ? ', no map drawn, 100 players walking' : '';
  const renderNote = RENDER ? `, ${RENDER} scene graph` : '';
  console.log(`HUD page main thread, HUD passive, ${service ? 'signed in (local service)' : 'signed out'}${mapNote}${renderNote}, ${SECONDS} s per phase`);
  for (const p of phases) {
    if (p.name) console.log(`\n${p.name}`);
    console.log('second  task ms/s  script ms/s  layout ms/s  style ms/s');
    for (const r of p.rows)
      console.log(`${String(r.second).padStart(6)}  ${fmt(r.taskMs, 9)}  ${fmt(r.scriptMs, 11)}  ${fmt(r.layoutMs, 11)}  ${fmt(r.styleMs, 10)}`);
    const sorted = p.rows.map((r) => r.taskMs).sort((a, b) => a - b);
    console.log(`main-thread task time: mean ${p.task.toFixed(2)} ms/s, median ${sorted[Math.floor(sorted.length / 2)].toFixed(2)}, max ${sorted[sorted.length - 1].toFixed(2)}`);
    console.log(`main-thread script time: mean ${p.script.toFixed(2)} ms/s`);
    console.log(`share of one core (page main thread): ${(p.task / 10).toFixed(3)} %   (aim: under 1 %)`);
    if (MAP === 'pinned')
      console.log(`page: ${p.deltas.toFixed(0)} mouse-delta/s, ${p.frames.toFixed(1)} animation frames/s, ${p.turns.toFixed(1)} turns of the map drawn/s`);
    console.log(`share of one core (all the program's processes, /proc): ${p.share.toFixed(2)} %`);
    for (const q of p.byProcess) console.log(`  ${String(q.pid).padStart(7)}  ${q.type.padEnd(14)} ${q.comm.padEnd(16)} ${q.share.toFixed(2).padStart(7)} %`);
  }
  // What one delta costs the page: the difference its motion makes to still players, per delta.
  const moving = phases.find((p) => p.name === 'players still, mouse-delta every 2 ms');
  const still = phases.find((p) => p.name === 'players still');
  if (moving && still && moving.deltas > 0) {
    const per = (key) => ((moving[key] - still[key]) / moving.deltas) * 1000;
    console.log(
      `\nper mouse-delta (still players, motion against none): main thread ${per('task').toFixed(1)} µs, script ${per('script').toFixed(1)} µs, ` +
        `${((moving.frames - still.frames) / moving.deltas).toFixed(3)} animation frames`,
    );
  }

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

  // The floor: the same engine, with the same scene graph, turning one 220-pixel element.
  if (MAP === 'pinned' && RENDER && BLANK) {
    await tarn.program.stop();
    const profile = await makeProfile('bench-floor');
    const floor = await launch({ display: tarn.display, profile, binary: BLANK, name: 'bench-floor', args: ['--translucent', '--animate'], env: floorEnv });
    try {
      await sleep(8000);
      const { share } = await groupCpu(floor.pid, SECONDS);
      console.log(`\nfloor (a translucent window of the same engine turning one 220-pixel element, ${RENDER} scene graph): ${share.toFixed(2)} % of one core`);
      for (const p of phases) console.log(`  ${p.name.padEnd(42)} ${p.share.toFixed(2).padStart(7)} %  = ${(p.share / share).toFixed(2)} × the floor`);
    } finally {
      await floor.stop();
      await profile.remove();
    }
  }
} finally {
  if (walking) clearInterval(walking);
  game?.kill();
  await tarn.stop();
  await service?.stop();
}
