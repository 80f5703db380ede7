// What the program costs while it sits passive beside a game, against a blank page of the same web
// engine started side by side in the same run (one private X server, same screen size): for each
// whole process tree, CPU as a share of one core over the window, wake-ups (context switches of
// every thread) per second, threads, proportional set size, and the time from start to the page
// loaded. The program is signed in (a token in a private keyring) against the local companion
// service, so the HUD page's polls run; the HUD stays passive. Several repetitions; prints the
// minimum, median and maximum of each figure.
//
// Needs a development build (the local service on 127.0.0.1:8443, which must be free) and Node 20:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket bench/passive/passive_cost.mjs [seconds] [runs]
// The blank page is <build>/bench/passive/tarn_blank_page (TARN_BLANK_PAGE overrides it).
// CPU figures depend on what else the machine runs; wake-ups, threads and memory much less.
//
// The live map holds still players unless --moving is given: the figure is what the program costs
// while nothing on the map moves. With --moving the local service's default players walk, and the
// pinned minimap animates them (the map benchmarks measure that cost on their own).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const harness = await import(path.join(here, '..', '..', 'tests', 'e2e', 'harness.mjs'));
const { SESSION_TOKEN, binaryPath, buildDir, controlFakeService, launch, makeProfile, startDisplay, startFakeService, storeSecret } =
  harness;

const seconds = Number(process.argv[2] ?? 60);
const runs = Number(process.argv[3] ?? 3);
const width = 1600;
const height = 900;
const warmUpMs = 15000;
const CLK_TCK = 100; // Linux USER_HZ

const b64url = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const TOKEN = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url({ sub: 'bench', steamId64: '76561198000000042' })}.sig`;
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
  for (const pid of tree(root)) {
    const stat = readOr(`/proc/${pid}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    ticks += Number(fields[11]) + Number(fields[12]); // utime, stime (all threads, live and gone)
    threads += Number(fields[17]);
    const rollup = readOr(`/proc/${pid}/smaps_rollup`, '');
    pssKb += Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
    for (const tid of fs.readdirSync(`/proc/${pid}/task`, { withFileTypes: false }).map(String)) {
      const status = readOr(`/proc/${pid}/task/${tid}/status`, '');
      const v = Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      const n = Number(status.match(/^nonvoluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0);
      switches.set(`${pid}/${tid}`, v + n);
    }
  }
  return { at: performance.now(), ticks, threads, pssKb, switches };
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
  const profiles = [await makeProfile(`passive-tarn-${n}`), await makeProfile(`passive-blank-${n}`)];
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
    const [tarnStartMs, blankStartMs] = await Promise.all([
      timeToLoaded(tarn, tarnStart, hudLoaded),
      timeToLoaded(blank, blankStart, loaded),
    ]);
    // Close the debugging sessions: only the programs themselves are measured.
    for (const program of programs) {
      for (const page of program.sessions.values()) page.close();
      program.sessions.clear();
    }
    await sleep(warmUpMs);
    const first = [sample(tarn.pid), sample(blank.pid)];
    await sleep(seconds * 1000);
    const last = [sample(tarn.pid), sample(blank.pid)];
    if (!tarn.alive() || !blank.alive()) throw new Error('a program ended during the measurement');
    return {
      tarn: { ...rates(first[0], last[0]), startMs: tarnStartMs },
      blank: { ...rates(first[1], last[1]), startMs: blankStartMs },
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
console.log(`${'figure'.padEnd(28)}${'program tree'.padEnd(30)}blank page tree`);
for (const [label, key, digits] of figures) {
  console.log(
    `${label.padEnd(28)}${cell(results.map((r) => r.tarn[key]), digits).padEnd(30)}${cell(results.map((r) => r.blank[key]), digits)}`,
  );
}
