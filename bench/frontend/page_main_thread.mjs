#!/usr/bin/env node
// How much the HUD page's main thread and the whole program use while the HUD is passive and its
// polls run (live map every second, friends every 2.5 s, the dinosaur at the service's pace),
// measured in the real program under a private X server through the DevTools protocol
// (Performance.getMetrics: TaskDuration and ScriptDuration per second) and /proc (CPU, and memory
// at each run's end: resident pages counted once per tree, and PSS), against a floor
// measured in the same run: a translucent window of the same web engine with the same environment
// (sandbox, scene graph), carrying the program's bridge traffic and, in each phase, turning one
// 220-pixel element as many times a second as the program drew frames there (bench/passive's
// blank page). Program and floor alternate over several repetitions on one display with the same
// inputs; each figure is printed as median (min–max) and each ratio of program to floor likewise.
// The aim for the page's main thread is under 1 % of one core.
//
// With --map: the pinned minimap turning with the player (auto-rotate on), in four phases: 100
// players walking (the service's live map scripted every second); the same with mouse motion every
// 2 ms (real motion over a stand-in for the game, its window in front and its cursor hidden, as a
// player turning; the program gets it as "mouse-delta"); the players standing still with the same
// motion; and the players still without it. The floor gets the same mouse motion over the same
// game. Then what one delta costs the page.
// With --map-hidden: the same 100 players walking, the minimap not pinned, so no map is drawn.
// With --render software|opengl program and floor take that scene graph (QT_QUICK_BACKEND=software
// or QSG_RHI_BACKEND=opengl, the player's override); without it the program chooses for itself.
//
//   node --experimental-websocket bench/frontend/page_main_thread.mjs [--seconds 30] [--repetitions 3]
//       [--map [--render software|opengl] | --map-hidden] [--quick] [--fault control-key|floor]
//
// --quick: one short repetition, as a check of the benchmark itself (CTest runs it); --fault
// injects a failed input to see the run stop (see bench/common.mjs).
//
// Environment: TARN_BINARY (a development build, e.g. build-dev/tarn: the local companion service
// is started on port 8443 in a folder of its own and the player is signed in). The mouse phases
// need the build's theisle-fake and tarn-x-mouse (TARN_THEISLE_FAKE, TARN_X_MOUSE), the floor its
// tarn_blank_page (TARN_BLANK_PAGE); all found in the build folder by default. Run it inside
// tools/with-test-env.sh on a machine without a display, for example:
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/frontend/page_main_thread.mjs --map

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { SESSION_TOKEN, buildDir, launch, makeProfile, pinTurningMinimap, sessionTokenFor, startDisplay, storeSecret, waitUntil } = await import(
  path.join(ROOT, 'tests', 'e2e', 'harness.mjs')
);
const { walkingPlayers } = await import(path.join(ROOT, 'bench', 'proc.mjs'));
const bench = await import(path.join(ROOT, 'bench', 'common.mjs'));
const { BenchStop, alternate, checkFloorWorked, countFrames, cpuWindow, engineEnv, floorFps, framesSoFar, posting, sleep, spreadText, ratioText } = bench;

await bench.runBenchmark(async () => {
  const { option, flag, quick, fault } = bench.commandLine();
  const SECONDS = Number(option('--seconds', quick ? '3' : '30'));
  const REPETITIONS = Number(option('--repetitions', quick ? '1' : '3'));
  const MAP = flag('--map') ? 'pinned' : flag('--map-hidden') ? 'hidden' : null;
  const RENDER = bench.renderOption(option('--render', null));
  const helper = (variable, relative) => {
    const file = process.env[variable] || path.join(buildDir(), relative);
    if (!fs.existsSync(file)) throw new BenchStop(`${file} not found (set ${variable})`);
    return file;
  };
  helper('TARN_BLANK_PAGE', 'bench/passive/tarn_blank_page');
  const GAME = MAP === 'pinned' ? helper('TARN_THEISLE_FAKE', 'tests/input/x11/theisle-fake') : null;
  const MOUSE = MAP === 'pinned' ? helper('TARN_X_MOUSE', 'tests/input/x11/tarn-x-mouse') : null;

  // The phases: whether players walk and whether the mouse moves. A quick run measures the first
  // with mouse motion where there is some, so every input is exercised.
  let PHASES = MAP === 'pinned'
    ? [
        { name: 'players walking', walking: true, mouse: false },
        { name: 'players walking, mouse-delta every 2 ms', walking: true, mouse: true },
        { name: 'players still, mouse-delta every 2 ms', walking: false, mouse: true },
        { name: 'players still', walking: false, mouse: false },
      ]
    : [{ name: MAP === 'hidden' ? 'players walking' : 'players still', walking: MAP === 'hidden', mouse: false }];
  if (quick) PHASES = [PHASES.find((p) => p.mouse) ?? PHASES[0]];

  console.log(bench.machineLine());
  const stillPlayers = walkingPlayers(0);
  const stops = [];
  try {
    const service = await bench.startOwnService({ fault });
    stops.push(() => service.stop());
    const display = await startDisplay({ compositor: true, keyring: true });
    stops.push(() => display.stop());
    await storeSecret(display, SESSION_TOKEN, sessionTokenFor('bench-page', '76561198000000077'));

    // The game in front with its cursor hidden (putting the pointer back after every move, as Wine
    // does for a game that holds the mouse): mouse motion then reaches the program as "mouse-delta".
    if (GAME) {
      const game = spawn(GAME, ['--warp'], { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'ignore'] });
      stops.push(() => game.kill());
      await new Promise((resolve, reject) => {
        game.stdout.on('data', (d) => String(d).includes('ready') && resolve());
        game.on('exit', (code) => reject(new BenchStop(`theisle-fake exited ${code}`)));
      });
    }

    // What the live map answers: walking or still players, self facing where the mouse motion the
    // page received turned it (0.25 degrees per count, the predictor's default gain), as the game's
    // would: a facing that stays put under a moving mouse stops the prediction.
    let walking = true;
    let facingDx = async () => 0;
    const answer = async () => {
      const list = walking ? walkingPlayers(Date.now()) : stillPlayers;
      const dx = await facingDx().catch(() => 0);
      return { inGame: true, markers: dx ? list.map((m) => (m.self ? { ...m, yaw: (((m.yaw + dx * 0.25) % 360) + 360) % 360 } : m)) : list };
    };
    const live = await posting(service, answer);
    stops.push(() => live.stop());

    // Mouse motion for a phase: 3 counts to the right every 2 ms.
    const withMouse = async (on, seconds, measure) => {
      if (!on) return measure();
      const mouse = spawn(MOUSE, ['3', '0', String(Math.ceil((seconds * 1000 + 2000) / 2)), '2'], { env: { ...process.env, ...display.env }, stdio: 'ignore' });
      try {
        await sleep(500);
        return await measure();
      } finally {
        mouse.kill();
      }
    };

    // One measurement window of a page and its process tree: the main thread per second, frames,
    // CPU, and what `extra()` counts in the page.
    async function window_(page, group, seconds, extra = async () => ({})) {
      const metrics = async () => Object.fromEntries((await page.cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const before = { m: await metrics(), frames: await framesSoFar(page), extra: await extra() };
      const cpu = cpuWindow(group);
      const start = Date.now();
      const taskPerSecond = [];
      let previous = before.m;
      for (let i = 0; i < seconds; i++) {
        await sleep(Math.max(0, start + (i + 1) * 1000 - Date.now()));
        const now = await metrics();
        taskPerSecond.push(((now.TaskDuration - previous.TaskDuration) * 1000) / (now.Timestamp - previous.Timestamp));
        previous = now;
      }
      const { share, runShare } = cpu();
      const wall = (Date.now() - start) / 1000;
      const after = { m: previous, frames: await framesSoFar(page), extra: await extra() };
      const span = after.m.Timestamp - before.m.Timestamp;
      const rate = (key) => ((after.extra[key] ?? 0) - (before.extra[key] ?? 0)) / wall;
      return {
        cpu: share,
        run: runShare,
        task: ((after.m.TaskDuration - before.m.TaskDuration) * 1000) / span,
        script: ((after.m.ScriptDuration - before.m.ScriptDuration) * 1000) / span,
        taskMax: Math.max(...taskPerSecond),
        frames: (after.frames - before.frames) / wall,
        deltas: rate('deltas'),
        turns: rate('turns'),
      };
    }

    async function runProgram(n) {
      const profile = await makeProfile(`bench-page-${n}`);
      const program = await launch({ display, profile, name: `bench-page-${n}`, env: engineEnv(RENDER) });
      try {
        let hud = await program.page('hud');
        facingDx = () => (MAP === 'pinned' ? hud.evaluate(() => window.__benchCounts?.dx ?? 0) : Promise.resolve(0));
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
          hud = await program.page('hud');
          await waitUntil(() => hud.evaluate(() => !!document.querySelector('.hud-layer') && !document.querySelector('[data-panel="minimap"]')), {
            what: 'the passive HUD without the minimap',
            timeoutMs: 30000,
          });
        }
        const state = await hud.invoke('hud_state');
        if (state.value?.visible !== false) throw new BenchStop(`the HUD is not passive: ${JSON.stringify(state)}`);
        // Signed in: the pinned panels drawn from the service's first answers.
        await waitUntil(() => hud.evaluate(() => document.querySelectorAll('.dino-hex').length === 2), {
          what: 'the pinned dinosaur panel drawn from the service',
          timeoutMs: 30000,
        }).catch((error) => {
          throw new BenchStop(`the HUD page did not load its answers (${error.message})`);
        });
        await sleep(3000); // start-up work (first layout, fonts, map assets) settles
        // "mouse-delta" events received and turns of the minimap drawn (writes of its rotation).
        await hud.evaluate(async () => {
          const counts = (window.__benchCounts = { deltas: 0, dx: 0, turns: 0 });
          (await window.__TARN_BRIDGE__).listen('mouse-delta', (p) => {
            counts.deltas++;
            counts.dx += Number(p?.dx) || 0;
          });
          const rotate = document.querySelector('[data-panel="minimap"] .map-rotate');
          if (rotate) new MutationObserver(() => counts.turns++).observe(rotate, { attributes: true, attributeFilter: ['style'] });
        });
        await countFrames(hud);
        await hud.cdp.send('Performance.enable');
        const phases = [];
        for (const phase of PHASES) {
          walking = phase.walking;
          await sleep(2500); // the next answers
          const r = await withMouse(phase.mouse, SECONDS, () => window_(hud, program.pid, SECONDS, () => hud.evaluate(() => ({ ...window.__benchCounts }))));
          live.check();
          if (phase.mouse && !(r.deltas > 0)) throw new BenchStop(`the program received no mouse motion in "${phase.name}"`);
          if (MAP === 'pinned' && phase.walking && !(r.frames > 0)) throw new BenchStop(`the minimap drew no frame while players walked in "${phase.name}"`);
          phases.push(r);
        }
        return { phases, memory: bench.treeMemory(program.pid) };
      } finally {
        await program.stop();
        await profile.remove();
      }
    }

    async function runFloor(n, programRun) {
      const floor = await bench.startFloor({ display, name: `bench-page-floor-${n}`, render: RENDER, traffic: true, fps: 30, fault });
      try {
        await countFrames(floor.page);
        await floor.page.cdp.send('Performance.enable');
        const phases = [];
        for (const [i, phase] of PHASES.entries()) {
          const fps = floorFps(programRun.phases[i].frames);
          await floor.setFps(fps);
          await sleep(2500);
          const r = await withMouse(phase.mouse, SECONDS, () => window_(floor.page, floor.pid, SECONDS));
          checkFloorWorked({ cpuPercent: r.run, frameRate: r.frames, fps });
          phases.push({ ...r, fps });
        }
        return { phases, memory: bench.treeMemory(floor.pid) };
      } finally {
        await floor.stop();
      }
    }

    const results = await alternate(REPETITIONS, { program: runProgram, floor: runFloor });
    live.stop();

    const mapNote = MAP === 'pinned' ? ', minimap pinned and turning, 100 players' : MAP === 'hidden' ? ', no map drawn, 100 players walking' : ', still players';
    console.log(
      `HUD passive, signed in (local service)${mapNote}, ${RENDER ? `${RENDER} scene graph` : 'scene graph of the program\'s choice'}; ` +
        `${SECONDS} s per phase, ${REPETITIONS} repetitions of program then floor; median (min–max)`,
    );
    console.log('floor: a translucent window of the same engine with the program\'s bridge traffic, turning one 220-pixel element as many times a second as the program drew frames');
    const column = (side, i, key) => results[side].map((r) => r.phases[i][key]);
    for (const [i, phase] of PHASES.entries()) {
      console.log(`\n${phase.name}`);
      console.log(`  page main thread, program: ${spreadText(column('program', i, 'task').map((v) => v / 10), 3, ' %')} of one core (aim: under 1 %), script ${spreadText(column('program', i, 'script'), 2, ' ms/s')}, worst second ${spreadText(column('program', i, 'taskMax'), 2, ' ms')}`);
      console.log(`  page main thread, floor:   ${spreadText(column('floor', i, 'task').map((v) => v / 10), 3, ' %')} of one core`);
      console.log(`  frames a second: program ${spreadText(column('program', i, 'frames'), 1)}, floor ${spreadText(column('floor', i, 'frames'), 1)}`);
      if (MAP === 'pinned') console.log(`  program: ${spreadText(column('program', i, 'deltas'), 0)} mouse-delta/s, ${spreadText(column('program', i, 'turns'), 1)} turns of the map drawn/s`);
      console.log(`  all processes, program: ${spreadText(column('program', i, 'cpu'), 2, ' %')} of one core`);
      console.log(`  all processes, floor:   ${spreadText(column('floor', i, 'cpu'), 2, ' %')} of one core`);
      console.log(`  program / floor: ${ratioText(column('program', i, 'cpu'), column('floor', i, 'cpu'))}`);
    }
    // What one delta costs the page: the difference its motion makes to still players, per delta.
    const moving = PHASES.findIndex((p) => p.mouse && !p.walking);
    const still = PHASES.findIndex((p) => !p.mouse && !p.walking);
    if (MAP === 'pinned' && moving >= 0 && still >= 0) {
      const per = results.program.map((r) => {
        const [m, s] = [r.phases[moving], r.phases[still]];
        return { task: ((m.task - s.task) / m.deltas) * 1000, frames: (m.frames - s.frames) / m.deltas };
      });
      console.log(`\nper mouse-delta (still players, motion against none): main thread ${spreadText(per.map((p) => p.task), 1, ' µs')}, ${spreadText(per.map((p) => p.frames), 3)} animation frames`);
    }
    console.log(`\nmemory at each run's end, each tree measured alone: program ${bench.memoryText(results.program.map((r) => r.memory))}; floor ${bench.memoryText(results.floor.map((r) => r.memory))}`);
    console.log(`load average at the end: ${bench.loadLine()}`);
  } finally {
    for (const stop of stops.reverse()) await Promise.resolve().then(stop).catch(() => {});
  }
});
