// What the program costs while it sits passive beside a game, against floors of the same web engine
// measured in the same run, one process tree at a time (one private X server, same screen size, the
// same engine environment): for each whole process tree, CPU as a share of one core over the
// window, wake-ups (context switches of every thread) per second, threads, memory (its resident
// pages, each counted once however many of its processes map it; and the proportional set size,
// each tree measured alone so that no page is split between them), and the time from start to the
// page loaded. The program is signed in (a token in a private keyring) against the local
// companion service, started in a folder of its own, so the HUD page's polls run; the HUD stays
// passive. Several repetitions, each running the program and then its floors; prints the minimum,
// median and maximum of each figure, and the program's CPU and wake-ups as multiples of the floor
// doing the same work, with their spread.
//
// The floors: a blank page of the same engine (the engine alone), and a blank page carrying the
// same bridge traffic as the program (see BRIDGE_TRAFFIC in bench/common.mjs): the engine's own
// cost of the page's polls, without the program's work.
//
//   TARN_BINARY=build-dev/tarn node --experimental-websocket bench/passive/passive_cost.mjs [seconds] [runs] [--moving] [--threads] [--quick] [--fault …]
// The blank page is <build>/bench/passive/tarn_blank_page (TARN_BLANK_PAGE overrides it). Port
// 8443 must be free (or run it in a private network namespace). CPU figures depend on what else the
// machine runs (its load is printed); wake-ups, threads and memory much less.
//
// The live map holds still players unless --moving is given: the figure is what the program costs
// while nothing on the map moves. With --moving 100 players walk (the live map scripted every
// second) and the pinned minimap animates them; each floor then turns one 220-pixel element as many
// times a second as the program drew frames in the same repetition. With --threads it also prints,
// per run, where the program's wake-ups and CPU went thread by thread. --quick: one short
// repetition, a check of the benchmark itself; --fault injects a failed input (bench/common.mjs).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const harness = await import(path.join(here, '..', '..', 'tests', 'e2e', 'harness.mjs'));
const { SESSION_TOKEN, binaryPath, launch, makeProfile, sessionTokenFor, startDisplay, storeSecret } = harness;
const bench = await import(path.join(here, '..', 'common.mjs'));
const { CLOCK_TICKS, walkingPlayers } = await import(path.join(here, '..', 'proc.mjs'));

const { quick, fault, flag, argv } = bench.commandLine();
const numbers = argv.filter((a, i) => !a.startsWith('--') && argv[i - 1] !== '--fault');
const seconds = Number(numbers[0] ?? (quick ? 3 : 60));
const runs = Number(numbers[1] ?? (quick ? 1 : 3));
const MOVING = flag('--moving');
const width = 1600;
const height = 900;
const warmUpMs = quick ? 3000 : 15000;
const CLK_TCK = CLOCK_TICKS;

const TOKEN = sessionTokenFor('bench');
const { sleep } = bench;

function readOr(file, fallback = null) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

// The process and every descendant of it.
function tree(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readOr(`/proc/${name}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parent.set(Number(name), Number(fields[1]));
  }
  const pids = [root];
  for (let i = 0; i < pids.length; ++i)
    for (const [pid, ppid] of parent) if (ppid === pids[i] && !pids.includes(pid)) pids.push(pid);
  return pids.filter((pid) => parent.has(pid));
}

// CPU ticks, context switches per thread, threads and PSS of a process tree, now.
function sample(root) {
  let ticks = 0;
  let threads = 0;
  let pssKb = 0;
  const switches = new Map();
  const perThread = new Map();
  for (const pid of tree(root)) {
    const stat = readOr(`/proc/${pid}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(fields[11]) + Number(fields[12]); // utime, stime (all threads, live and gone)
    threads += Number(fields[17]);
    const rollup = readOr(`/proc/${pid}/smaps_rollup`, '');
    pssKb += Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
    const process = processName(pid);
    for (const tid of fs.readdirSync(`/proc/${pid}/task`, { withFileTypes: false }).map(String)) {
      const status = readOr(`/proc/${pid}/task/${tid}/status`, '');
      const v = Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      const n = Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      switches.set(`${pid}/${tid}`, v + n);
      const taskStat = readOr(`/proc/${pid}/task/${tid}/stat`);
      if (!taskStat) continue;
      const taskFields = taskStat.slice(taskStat.lastIndexOf(')') + 2).split(' ');
      const thread = taskStat.slice(taskStat.indexOf('(') + 1, taskStat.lastIndexOf(')'));
      perThread.set(`${pid}/${tid}`, {
        name: `${process}: ${thread}`,
        ticks: Number(taskFields[11]) + Number(taskFields[12]),
        switches: v + n,
      });
    }
  }
  return { at: performance.now(), ticks, runNs: bench.threadRunNs(root), threads, pssKb, switches, perThread };
}

// What a process is, for the per-thread table: the program, or the engine's process type.
function processName(pid) {
  // the engine's processes rewrite their command line into one space-separated string
  const cmdline = readOr(`/proc/${pid}/cmdline`, '');
  const type = cmdline.match(/--type=([^\s\0]+)/);
  return type ? type[1] : path.basename(cmdline.split(/[\0 ]/)[0] || String(pid));
}

// Threads of one name (summed over processes of one kind) by wake-ups over the window.
function threadTable(first, last, secondsPassed) {
  const rows = new Map();
  for (const [id, now] of last.perThread) {
    const before = first.perThread.get(id) ?? { ticks: 0, switches: 0 };
    const row = rows.get(now.name) ?? { name: now.name, count: 0, wakeups: 0, ticks: 0 };
    row.count++;
    row.wakeups += now.switches - before.switches;
    row.ticks += now.ticks - before.ticks;
    rows.set(now.name, row);
  }
  return [...rows.values()]
    .map((r) => ({ ...r, wakeupsPerSecond: r.wakeups / secondsPassed, cpuPercent: (r.ticks / CLK_TCK / secondsPassed) * 100 }))
    .filter((r) => r.wakeups > 0 || r.ticks > 0)
    .sort((a, b) => b.wakeups - a.wakeups);
}

function rates(first, last) {
  const secondsPassed = (last.at - first.at) / 1000;
  let wakeups = 0;
  for (const [tid, count] of last.switches) wakeups += count - (first.switches.get(tid) ?? 0);
  return {
    cpuPercent: ((last.ticks - first.ticks) / CLK_TCK / secondsPassed) * 100,
    // finer than the clock ticks: a blank page may use less than one tick in a short window
    runPercent: (bench.runNsSince(first.runNs, last.runNs) / 1e9 / secondsPassed) * 100,
    wakeupsPerSecond: wakeups / secondsPassed,
    threads: last.threads,
    pssMb: last.pssKb / 1024,
  };
}

// Milliseconds from the start until a page target of the program has loaded its document
// (`isReady` decides which page counts).
async function timeToLoaded(program, startedAt, isReady) {
  for (;;) {
    if (!program.alive()) throw new Error(`${program.name} exited:\n${program.tail()}`);
    try {
      for (const target of await program.targets()) {
        const page = await program.pageFor(target);
        if (await isReady(page)) return performance.now() - startedAt;
      }
    } catch {
      /* the debugging port is not up yet */
    }
    if (performance.now() - startedAt > 120000) throw new Error(`${program.name}: no page loaded within 120 s`);
    await sleep(20);
  }
}

const loaded = (page) => page.evaluate("document.readyState === 'complete'").catch(() => false);
const hudLoaded = async (page) =>
  (await loaded(page)) &&
  (await page.evaluate('window.__TARN_BRIDGE__ ? window.__TARN_BRIDGE__.then((b) => b.label) : null').catch(() => null)) === 'hud';

// The debugging sessions closed, so only the program itself is measured (a page's frame counter
// stays in the page and is read once the window is over).
function closeSessions(program) {
  for (const page of program.sessions.values()) page.close();
  program.sessions.clear();
}

// One tree alone: warm-up, then a window; `frames()` reads its page's frame counter.
async function measure(program, frames) {
  await sleep(warmUpMs);
  const frames0 = await frames();
  closeSessions(program);
  const first = sample(program.pid);
  await sleep(seconds * 1000);
  const last = sample(program.pid);
  const { resident } = bench.treeMemory(program.pid);
  if (!program.alive()) throw new bench.BenchStop(`${program.name} ended during the measurement`);
  const secondsPassed = (last.at - first.at) / 1000;
  return { ...rates(first, last), residentMb: resident ?? NaN, frameRate: ((await frames()) - frames0) / secondsPassed, threadRows: threadTable(first, last, secondsPassed) };
}

async function repetition(n, display, live) {
  const profile = await makeProfile(`passive-tarn-${n}`);
  const tarnStart = performance.now();
  const tarn = await launch({ display, profile, binary: binaryPath(), name: `passive-tarn-${n}`, env: bench.engineEnv(null) });
  let program;
  try {
    const startMs = await timeToLoaded(tarn, tarnStart, hudLoaded);
    const hud = await tarn.page('hud');
    await bench.countFrames(hud);
    program = { ...(await measure(tarn, async () => bench.framesSoFar(await tarn.page('hud')))), startMs };
    live.check();
    if (MOVING && !(program.frameRate > 0)) throw new bench.BenchStop('the minimap drew no frame while players walked');
  } finally {
    await tarn.stop();
    await profile.remove();
  }
  // The floors, each alone, animating as often as the program drew frames.
  const fps = MOVING ? bench.floorFps(program.frameRate) : 0;
  const floor = async (name, traffic) => {
    const start = performance.now();
    const f = await bench.startFloor({ display, name: `passive-${name}-${n}`, traffic, fps: MOVING ? 30 : 0, opaque: !traffic, fault });
    try {
      const startMs = performance.now() - start;
      if (MOVING) await f.setFps(fps);
      await bench.countFrames(f.page);
      const target = f.page.target;
      const r = await measure(f.program, async () => bench.framesSoFar(await f.program.pageFor(target)));
      bench.checkFloorWorked({ cpuPercent: r.runPercent, frameRate: r.frameRate, fps });
      return { ...r, startMs };
    } finally {
      await f.stop();
    }
  };
  const blank = await floor('blank', false);
  const traffic = await floor('traffic', true);
  return { tarn: program, blank, traffic, threadRows: program.threadRows, trafficThreadRows: traffic.threadRows };
}

await bench.runBenchmark(async () => {
  console.log(bench.machineLine());
  const stillPlayers = [
    { id: 'self', name: 'You', x: 48.5, y: 52.25, yaw: 0, self: true, online: true, species: 'Allosaurus' },
    { id: 'u-2', name: 'Player 2', x: 47, y: 55, yaw: 90, online: true, species: 'Pteranodon' },
    { id: 'u-3', name: 'Player 3', x: 51, y: 50, yaw: 200, online: true, species: 'Carnotaurus' },
  ];
  const stops = [];
  const results = [];
  try {
    const service = await bench.startOwnService({ fault });
    stops.push(() => service.stop());
    const live = await bench.posting(service, () => ({ inGame: true, markers: MOVING ? walkingPlayers(Date.now()) : stillPlayers }));
    stops.push(() => live.stop());
    for (let n = 1; n <= runs; ++n) {
      process.stderr.write(`run ${n}/${runs}: ${seconds} s passive, program then floors…\n`);
      const display = await startDisplay({ wm: true, keyring: true, width, height });
      try {
        await storeSecret(display, SESSION_TOKEN, TOKEN);
        results.push(await repetition(n, display, live));
      } finally {
        await display.stop();
      }
    }
    live.stop();
  } finally {
    for (const stop of stops.reverse()) await Promise.resolve().then(stop).catch(() => {});
  }
  report(results);
});

function report(results) {
  const figures = [
    ['CPU, % of one core', 'cpuPercent', 2],
    ['wake-ups per second', 'wakeupsPerSecond', 1],
    ['threads', 'threads', 0],
    ['resident, MiB (page once)', 'residentMb', 1],
    ['PSS, MiB (tree alone)', 'pssMb', 1],
    ['start to page loaded, ms', 'startMs', 0],
  ];
  if (MOVING) figures.push(['frames per second', 'frameRate', 1]);
  const cell = (values, digits) => {
    const { min, median, max } = bench.spread(values);
    return [min, median, max].map((v) => v.toFixed(digits)).join(' / ');
  };
  const players = MOVING ? '100 players walking on the pinned minimap, floors turning one 220-pixel element as often as the program drew frames' : 'still players';
  console.log(`passive cost over ${seconds} s, ${runs} runs of program then floors, ${width}x${height}, ${players}; min / median / max`);
  console.log(`${'figure'.padEnd(28)}${'program tree'.padEnd(30)}${'blank page tree'.padEnd(30)}blank page, same bridge traffic`);
  for (const [label, key, digits] of figures) {
    const column = (which) => cell(results.map((r) => r[which][key]), digits).padEnd(30);
    console.log(`${label.padEnd(28)}${column('tarn')}${column('blank')}${column('traffic')}`);
  }
  const ratio = (key) => bench.ratioText(results.map((r) => r.tarn[key]), results.map((r) => r.traffic[key]));
  console.log(`program / blank page with the same bridge traffic: CPU ${ratio('cpuPercent')}, wake-ups ${ratio('wakeupsPerSecond')}`);
  console.log(`load average at the end: ${bench.loadLine()}`);

  // With --threads: where the program's wake-ups and CPU went in each run, thread by thread (threads
  // of one name in processes of one kind summed; the engine's processes by their type).
  if (process.argv.includes('--threads')) {
    const print = (title, rows) => {
      console.log(`\n${title}: threads by wake-ups per second (CPU, % of one core)`);
      for (const row of rows.slice(0, 20)) {
        const name = row.count > 1 ? `${row.name} ×${row.count}` : row.name;
        console.log(`  ${name.padEnd(52)}${row.wakeupsPerSecond.toFixed(1).padStart(7)}${row.cpuPercent.toFixed(2).padStart(8)}`);
      }
    };
    results.forEach((r, i) => {
      print(`run ${i + 1}, program`, r.threadRows);
      print(`run ${i + 1}, blank page with the same bridge traffic`, r.trafficThreadRows);
    });
  }
}
