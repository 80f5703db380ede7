// What the program costs while it sits passive beside a game, against a blank page of the same web
// engine started side by side in the same run (one private X server, same screen size): for each
// whole process tree, CPU as a share of one core over the window, wake-ups (context switches of
// every thread) per second, threads, proportional set size, and the time from start to the page
// loaded. The program is signed in (a token in a private keyring) against the local companion
// service, so the HUD page's polls run; the HUD stays passive. Several repetitions; prints the
// minimum, median and maximum of each figure.
//
// The third column is the blank page carrying the same bridge traffic as the program (see
// `bridgeTraffic`): the engine's own cost of the page's polls, without the program's work.
//
// Needs a development build (the local service on 127.0.0.1:8443, which must be free) and Node 20:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket bench/passive/passive_cost.mjs [seconds] [runs]
// The blank page is <build>/bench/passive/tarn_blank_page (TARN_BLANK_PAGE overrides it).
// CPU figures depend on what else the machine runs; wake-ups, threads and memory much less.
//
// The live map holds still players unless --moving is given: the figure is what the program costs
// while nothing on the map moves. With --moving the local service's default players walk, and the
// pinned minimap animates them (the map benchmarks measure that cost on their own). With --threads
// it also prints, per run, where the program's wake-ups and CPU went thread by thread.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const harness = await import(path.join(here, '..', '..', 'tests', 'e2e', 'harness.mjs'));
const {
  SESSION_TOKEN,
  binaryPath,
  buildDir,
  controlFakeService,
  launch,
  makeProfile,
  sessionTokenFor,
  startDisplay,
  startFakeService,
  storeSecret,
} = harness;

const numbers = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const seconds = Number(numbers[0] ?? 60);
const runs = Number(numbers[1] ?? 3);
const width = 1600;
const height = 900;
const warmUpMs = 15000;
const CLK_TCK = 100; // Linux USER_HZ

// The program's bridge traffic while passive, as counted on its web channel (10 s, still players):
// `map_live` every second (about 300 characters back), "voice-debug-state" sent every second
// (about 120), `friends_list` every 2.5 s (about 500), `dinosaur_live` and `voice_token` every 5 s.
const bridgeTraffic = [
  { everyMs: 1000, kind: 'invoke', bytes: 300 },
  { everyMs: 1000, kind: 'emit', bytes: 120 },
  { everyMs: 2500, kind: 'invoke', bytes: 500 },
  { everyMs: 5000, kind: 'invoke', bytes: 400 },
  { everyMs: 5000, kind: 'invoke', bytes: 60 },
];
// About how long the program takes to answer a poll from the local service (one request on a kept
// connection): the blank page answers that much later, so that a request and its answer do not
// share one wake-up there when they cannot in the program.
const answerDelayMs = 2;

const TOKEN = sessionTokenFor('bench');
// Chromium refuses its sandbox as root; both programs then run without it alike.
if (process.getuid() === 0) process.env.QTWEBENGINE_DISABLE_SANDBOX = '1';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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
  return { at: performance.now(), ticks, threads, pssKb, switches, perThread };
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

async function repetition(n) {
  const display = await startDisplay({ wm: true, keyring: true, width, height });
  const profiles = [
    await makeProfile(`passive-tarn-${n}`),
    await makeProfile(`passive-blank-${n}`),
    await makeProfile(`passive-traffic-${n}`),
  ];
  const programs = [];
  try {
    await storeSecret(display, SESSION_TOKEN, TOKEN);
    const blankBinary = process.env.TARN_BLANK_PAGE || path.join(buildDir(), 'bench', 'passive', 'tarn_blank_page');
    const tarnStart = performance.now();
    const tarn = await launch({ display, profile: profiles[0], binary: binaryPath(), name: `passive-tarn-${n}` });
    programs.push(tarn);
    const blankStart = performance.now();
    const blank = await launch({ display, profile: profiles[1], binary: blankBinary, name: `passive-blank-${n}` });
    programs.push(blank);
    const trafficStart = performance.now();
    const traffic = await launch({
      display,
      profile: profiles[2],
      binary: blankBinary,
      name: `passive-traffic-${n}`,
      args: ['--translucent', `--bridge-traffic=${JSON.stringify(bridgeTraffic)}`, `--answer-delay-ms=${answerDelayMs}`],
    });
    programs.push(traffic);
    const [tarnStartMs, blankStartMs, trafficStartMs] = await Promise.all([
      timeToLoaded(tarn, tarnStart, hudLoaded),
      timeToLoaded(blank, blankStart, loaded),
      timeToLoaded(traffic, trafficStart, loaded),
    ]);
    // Close the debugging sessions: only the programs themselves are measured.
    for (const program of programs) {
      for (const page of program.sessions.values()) page.close();
      program.sessions.clear();
    }
    await sleep(warmUpMs);
    const first = programs.map((p) => sample(p.pid));
    await sleep(seconds * 1000);
    const last = programs.map((p) => sample(p.pid));
    if (!programs.every((p) => p.alive())) throw new Error('a program ended during the measurement');
    const secondsPassed = (last[0].at - first[0].at) / 1000;
    return {
      tarn: { ...rates(first[0], last[0]), startMs: tarnStartMs },
      blank: { ...rates(first[1], last[1]), startMs: blankStartMs },
      traffic: { ...rates(first[2], last[2]), startMs: trafficStartMs },
      threads: threadTable(first[0], last[0], secondsPassed),
      trafficThreads: threadTable(first[2], last[2], secondsPassed),
    };
  } finally {
    for (const program of programs) await program.stop();
    for (const profile of profiles) await profile.remove();
    await display.stop();
  }
}

const service = await startFakeService();
if (!process.argv.includes('--moving')) {
  const still = [
    { id: 'self', name: 'You', x: 48.5, y: 52.25, yaw: 0, self: true, online: true, species: 'Allosaurus' },
    { id: 'u-2', name: 'Player 2', x: 47, y: 55, yaw: 90, online: true, species: 'Pteranodon' },
    { id: 'u-3', name: 'Player 3', x: 51, y: 50, yaw: 200, online: true, species: 'Carnotaurus' },
  ];
  await controlFakeService(service, 'live', { inGame: true, markers: still });
}
const results = [];
try {
  for (let n = 1; n <= runs; ++n) {
    process.stderr.write(`run ${n}/${runs}: ${seconds} s passive…\n`);
    results.push(await repetition(n));
  }
} finally {
  await service.stop();
}

const figures = [
  ['CPU, % of one core', 'cpuPercent', 2],
  ['wake-ups per second', 'wakeupsPerSecond', 1],
  ['threads', 'threads', 0],
  ['PSS, MB', 'pssMb', 1],
  ['start to page loaded, ms', 'startMs', 0],
];
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return [sorted[0], sorted[Math.floor(sorted.length / 2)], sorted[sorted.length - 1]];
};
const cell = (values, digits) => stats(values).map((v) => v.toFixed(digits)).join(' / ');
console.log(`passive cost over ${seconds} s, ${runs} runs, ${width}x${height}; min / median / max`);
console.log(`${'figure'.padEnd(28)}${'program tree'.padEnd(30)}${'blank page tree'.padEnd(30)}blank page, same bridge traffic`);
for (const [label, key, digits] of figures) {
  const column = (which) => cell(results.map((r) => r[which][key]), digits).padEnd(30);
  console.log(`${label.padEnd(28)}${column('tarn')}${column('blank')}${column('traffic')}`);
}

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
    print(`run ${i + 1}, program`, r.threads);
    print(`run ${i + 1}, blank page with the same bridge traffic`, r.trafficThreads);
  });
}
