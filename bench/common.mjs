// What every measurement script shares, so that a figure it prints stands on work that was done:
//   - the local companion service started in a folder of its own (its control key there, where no
//     other service started meanwhile can rewrite it), and control posts that stop the run when
//     they fail;
//   - the floor: a window of the same web engine (bench/passive's tarn_blank_page) started with the
//     program's own environment (sandbox, scene graph), that must be seen working (its page loaded,
//     its frames drawn, its CPU used) before its figure counts;
//   - alternation of program and floor over repetitions, and each ratio printed with its spread;
//   - the machine and its load, printed with the figures;
//   - --quick (a short run, a check of the benchmark itself) and --fault NAME (a fault injected on
//     purpose: "control-key" rewrites the service's control key after the first post, as a second
//     service would; "floor" starts the floor without the engine's sandbox setting, so its page
//     never loads; "floor-still" keeps the floor's element from turning, so it draws no frames).
// A run whose inputs failed throws a BenchStop; `runBenchmark` prints its reason and exits 1.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { CLOCK_TICKS, processesOf, pssKiB } from './proc.mjs';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const harness = await import(path.join(ROOT, 'tests', 'e2e', 'harness.mjs'));
const { buildDir, launch, makeProfile, startFakeService, waitUntil } = harness;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A run that cannot give figures: its reason is printed and the script exits 1. */
export class BenchStop extends Error {}

/** Runs `main`; a failure of any kind ends the script with status 1 and its reason, never figures. */
export async function runBenchmark(main) {
  try {
    await main();
  } catch (error) {
    const reason = error instanceof BenchStop ? error.message : error?.stack ?? String(error);
    process.stderr.write(`benchmark stopped, no figures: ${reason}\n`);
    process.exitCode = 1;
  }
}

// ---- options ----

/** The command line: `option(name, fallback)`, `flag(name)`, and the shared --quick and --fault. */
export function commandLine(argv = process.argv.slice(2)) {
  const option = (name, fallback) => {
    const i = argv.indexOf(name);
    return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
  };
  const fault = option('--fault', null);
  if (fault !== null && !FAULTS.includes(fault)) throw new BenchStop(`--fault takes one of ${FAULTS.join(', ')}`);
  return { option, flag: (name) => argv.includes(name), quick: argv.includes('--quick'), fault, argv };
}
const FAULTS = ['control-key', 'floor', 'floor-still'];

// ---- the machine ----

/** Cores, CPU model and load average, for the head of a benchmark's output. */
export function machineLine() {
  const model = fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m)?.[1] ?? 'unknown CPU';
  return `machine: ${os.availableParallelism()} cores (${model}), load average ${loadLine()}`;
}
export const loadLine = () => os.loadavg().map((v) => v.toFixed(2)).join(' ');

// ---- the engine's environment, the same for program and floor ----

/** The scene graph through the player's override (QT_QUICK_BACKEND / QSG_RHI_BACKEND). */
export const RENDER_ENV = Object.freeze({
  software: { QT_QUICK_BACKEND: 'software' },
  opengl: { QSG_RHI_BACKEND: 'opengl' },
});

/** Checks a --render value: null (the program chooses), "software" or "opengl". */
export function renderOption(value) {
  if (value !== null && !(value in RENDER_ENV)) throw new BenchStop('--render takes software or opengl');
  return value;
}

/**
 * The environment the program and its floor both start with: the scene graph asked for and, as
 * root, the engine without its sandbox (Chromium refuses to start its renderers as root with it).
 */
export function engineEnv(render) {
  const env = { ...(render ? RENDER_ENV[render] : {}) };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

// ---- the local companion service, in a folder of its own ----

/**
 * Starts the local companion service with a copy of the build's test authority in a new folder, so
 * its control key is written there and no other service started meanwhile can rewrite it. The
 * program trusts the build's authority, which the copy is. `fault` "control-key" rewrites that key
 * after the first control post (see `posting`).
 */
export async function startOwnService({ fault = null, voice } = {}) {
  const shared = process.env.TARN_FAKE_SERVICE_CERT_DIR || path.join(buildDir(), 'fake-service-certs');
  const files = ['ca.pem', 'server.pem', 'server.key'];
  if (!files.every((f) => fs.existsSync(path.join(shared, f)))) {
    // A new build: the service makes its authority at its first start.
    const first = await startFakeService({ port: await harness.freePort() });
    await first.stop();
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-bench-service-'));
  for (const f of files) fs.copyFileSync(path.join(shared, f), path.join(dir, f));
  const before = process.env.TARN_FAKE_SERVICE_CERT_DIR;
  process.env.TARN_FAKE_SERVICE_CERT_DIR = dir;
  let service;
  try {
    service = await startFakeService({ voice });
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new BenchStop(`the local companion service did not start: ${error.message.split('\n')[0]}`);
  } finally {
    if (before === undefined) delete process.env.TARN_FAKE_SERVICE_CERT_DIR;
    else process.env.TARN_FAKE_SERVICE_CERT_DIR = before;
  }
  const stop = service.stop;
  let posted = false;
  const control = service.control;
  return {
    ...service,
    // Every control post either succeeds or stops the run with its reason.
    control: async (method, route, body) => {
      try {
        const answer = await control(method, route, body);
        if (!posted && fault === 'control-key') fs.writeFileSync(path.join(dir, 'control.key'), '0'.repeat(64) + '\n');
        posted = true;
        return answer;
      } catch (error) {
        throw new BenchStop(`a control post to the local service failed (${error.message.split('\n')[0]})`);
      }
    },
    stop: async () => {
      await stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * Posts `answer()` to the service's live map now and then every `everyMs`; `check()` throws the
 * first failure, so a measurement window that ran with failed posts gives no figure.
 */
export async function posting(service, answer, everyMs = 1000) {
  let failure = null;
  const post = async () => service.control('POST', '/control/answer/live', await answer());
  await post();
  const timer = setInterval(() => post().catch((error) => (failure ??= error)), everyMs);
  return {
    check() {
      if (failure) throw failure;
    },
    stop() {
      clearInterval(timer);
      if (failure) throw failure;
    },
  };
}

// ---- the floor ----

/**
 * The program's bridge traffic while passive, as counted on its web channel (10 s, still players):
 * `map_live` every second (about 300 characters back), "voice-debug-state" sent every second
 * (about 120), `friends_list` every 2.5 s (about 500), `dinosaur_live` and `voice_token` every 5 s.
 * The floor's page carries it when it stands for the program's polls.
 */
export const BRIDGE_TRAFFIC = Object.freeze([
  { everyMs: 1000, kind: 'invoke', bytes: 300 },
  { everyMs: 1000, kind: 'emit', bytes: 120 },
  { everyMs: 2500, kind: 'invoke', bytes: 500 },
  { everyMs: 5000, kind: 'invoke', bytes: 400 },
  { everyMs: 5000, kind: 'invoke', bytes: 60 },
]);
// About how long the program takes to answer a poll from the local service (one request on a kept
// connection): the floor answers that much later, so that a request and its answer do not share one
// wake-up there when they cannot in the program.
const ANSWER_DELAY_MS = 2;

export const blankPageBinary = () => process.env.TARN_BLANK_PAGE || path.join(buildDir(), 'bench', 'passive', 'tarn_blank_page');

/**
 * Starts the floor on `display`: tarn_blank_page with the program's engine environment
 * (`engineEnv(render)`), translucent unless `opaque`, carrying the program's bridge traffic when
 * `traffic`, turning one 220-pixel element `fps` times a second when `fps` > 0. Resolves once its
 * page has loaded (within `timeoutMs`): a floor whose engine never draws stops the run.
 * `fault` "floor" starts it without the sandbox setting.
 */
export async function startFloor({ display, name, render = null, traffic = false, fps = 0, opaque = false, fault = null, chromiumFlags = [], url, timeoutMs = 30000 }) {
  const env = engineEnv(render);
  if (fault === 'floor') env.QTWEBENGINE_DISABLE_SANDBOX = undefined; // removed from the environment
  const args = [];
  if (!opaque) args.push('--translucent');
  if (traffic) args.push(`--bridge-traffic=${JSON.stringify(BRIDGE_TRAFFIC)}`, `--answer-delay-ms=${ANSWER_DELAY_MS}`);
  if (fps > 0) args.push(`--animate=${fps}`);
  if (url) args.push(`--url=${url}`);
  const profile = await makeProfile(name);
  const program = await launch({ display, profile, binary: blankPageBinary(), name, args, env, chromiumFlags });
  const stop = async () => {
    await program.stop();
    await profile.remove();
  };
  try {
    // The page it was given: its own address, the built-in one, or the blank one.
    const address = url ?? (traffic || fps > 0 ? 'https://blank.invalid/' : 'about:blank');
    const page = await loadedPage(program, address, fps > 0, timeoutMs);
    // Turning `fps` times a second from now on (0: still).
    const setFps = (rate) => page.evaluate((rate) => window.setFloorFps(rate), fault === 'floor-still' ? 0 : rate);
    return { program, page, pid: program.pid, setFps, stop };
  } catch (error) {
    await stop();
    throw new BenchStop(`the floor's page did not load (${error.message.split('\n')[0]})`);
  }
}

/**
 * The first page target of `program` whose document at `address` has loaded (with `animated`, its
 * turning element too; evaluations that hang count as not loaded).
 */
async function loadedPage(program, address, animated, timeoutMs) {
  const probe = `location.href.startsWith(${JSON.stringify(address)}) && document.readyState === 'complete'` + (animated ? " && typeof window.setFloorFps === 'function'" : '');
  return waitUntil(
    async () => {
      if (!program.alive()) throw Object.assign(new Error(`it exited ${JSON.stringify(program.exitStatus)}`), { fatal: true });
      for (const target of await program.targets()) {
        const page = await program.pageFor(target);
        const ready = await Promise.race([page.evaluate(probe).catch(() => false), sleep(1000).then(() => false)]);
        if (ready) return page;
      }
      return null;
    },
    { timeoutMs, intervalMs: 250, what: 'a loaded page' },
  );
}

/**
 * Counts the page's animation-frame callbacks in `window.__benchFrames` (the same wrapper in the
 * program's page and the floor's, so both count alike).
 */
export const countFrames = (page) =>
  page.evaluate(() => {
    if (window.__benchFrames !== undefined) return;
    window.__benchFrames = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) =>
      raf((t) => {
        window.__benchFrames++;
        cb(t);
      });
  });
export const framesSoFar = (page) => page.evaluate(() => window.__benchFrames ?? 0);

/**
 * Stops the run when the floor did no work over a window: no CPU at all, or (animating at `fps`)
 * fewer than a quarter of the frames it was asked for (a loaded machine may cost it some).
 */
export function checkFloorWorked({ cpuPercent, frameRate = null, fps = 0 }) {
  if (!(cpuPercent > 0)) throw new BenchStop(`the floor did no work: ${cpuPercent.toFixed(2)} % of one core`);
  if (fps > 0 && !(frameRate >= fps / 4)) throw new BenchStop(`the floor did no work: ${frameRate?.toFixed(1)} frames a second where ${fps} were asked for`);
}

/** The frame rate the floor is asked for, standing for a program that drew `programRate` frames a second. */
export const floorFps = (programRate) => (programRate >= 0.5 ? Math.min(60, Math.round(programRate)) : 0);

// ---- process trees ----

/**
 * Nanoseconds on a processor of every live thread of a process group, by thread (schedstat): finer
 * than the clock ticks, to tell a floor that did little in a short window from one that did
 * nothing. `runNsSince(before, after)` is the time the threads used in between (a thread that ended
 * meanwhile counts for nothing, so it never goes below zero).
 */
export function threadRunNs(group) {
  const byThread = new Map();
  for (const { pid } of processesOf(group)) {
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch {
      continue; // ended meanwhile
    }
    for (const tid of tasks) {
      try {
        byThread.set(tid, Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]));
      } catch {
        /* ended meanwhile */
      }
    }
  }
  return byThread;
}
export function runNsSince(before, after) {
  let ns = 0;
  for (const [tid, now] of after) ns += Math.max(0, now - (before.get(tid) ?? 0));
  return ns;
}

/**
 * A process group's CPU over a window, from now: the returned function gives `share` (% of one
 * core from the clock ticks, which count ended threads too), `byProcess`, and `runShare` (the same
 * from schedstat, live threads only).
 */
export function cpuWindow(group) {
  const start = new Map(processesOf(group).map((p) => [p.pid, p.cpuTicks]));
  const runNs = threadRunNs(group);
  const at = performance.now();
  return () => {
    const seconds = (performance.now() - at) / 1000;
    const byProcess = processesOf(group).map((p) => ({ ...p, share: ((p.cpuTicks - (start.get(p.pid) ?? 0)) / CLOCK_TICKS / seconds) * 100 }));
    const runShare = (runNsSince(runNs, threadRunNs(group)) / 1e9 / seconds) * 100;
    return { share: byProcess.reduce((sum, p) => sum + p.share, 0), byProcess, runShare, seconds };
  };
}

/**
 * Proportional set size of a process group, in MiB. The benchmarks measure one tree at a time
 * (program and floor alternate, never run together), so their shared pages are not split between
 * them; pages shared with other programs on the machine still are.
 */
export const treePssMiB = (group) => processesOf(group).reduce((sum, p) => sum + (pssKiB(p.pid) ?? 0), 0) / 1024;

/**
 * The memory of a process group in MiB counting each physical page once however many of its
 * processes map it, and whoever else does (its resident pages through /proc/<pid>/pagemap): a
 * figure no other process can split. Null where the page frames cannot be read (they need root).
 */
export function treeResidentMiB(group) {
  const frames = new Set();
  for (const { pid } of processesOf(group)) {
    let smaps;
    let fd;
    try {
      smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // ended meanwhile
    }
    try {
      // only the mappings with resident pages
      const ranges = [];
      let range = null;
      for (const line of smaps.split('\n')) {
        const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) /);
        if (head) range = { first: parseInt(head[1], 16) / 4096, end: parseInt(head[2], 16) / 4096 };
        else if (range && /^Rss:\s+[1-9]/.test(line)) ranges.push(range);
      }
      const chunk = 1 << 16;
      const buffer = Buffer.alloc(chunk * 8);
      for (const { first, end } of ranges) {
        for (let page = first; page < end; page += chunk) {
          const count = Math.min(chunk, end - page);
          const bytes = fs.readSync(fd, buffer, 0, count * 8, page * 8);
          for (let i = 0; i + 8 <= bytes; i += 8) {
            const high = buffer.readUInt32LE(i + 4);
            if (!(high & 0x80000000)) continue; // not present
            const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(i);
            if (frame === 0) return null; // frames hidden: not root
            frames.add(frame);
          }
        }
      }
    } catch {
      /* ended meanwhile */
    } finally {
      fs.closeSync(fd);
    }
  }
  return (frames.size * 4096) / 2 ** 20;
}

/** Both memory figures of a process group: `resident` (each page once, or null) and `pss`, in MiB. */
export const treeMemory = (group) => ({ resident: treeResidentMiB(group), pss: treePssMiB(group) });

/** "resident R MiB (each page once), PSS P MiB" over runs, each as median (min–max). */
export function memoryText(runs) {
  const resident = runs.map((m) => m.resident);
  const head = resident.every((v) => v !== null) ? `${spreadText(resident, 1, ' MiB')} resident (each page once)` : 'resident: page frames unreadable (needs root)';
  return `${head}, PSS ${spreadText(runs.map((m) => m.pss), 1, ' MiB')}`;
}

// ---- alternation and spread ----

/** Minimum, median and maximum of a list of numbers. */
export function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const half = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
  return { min: sorted[0], median, max: sorted[sorted.length - 1], n: sorted.length };
}

/** "median (min–max, n runs)" of a list, with `digits` decimals and an optional unit. */
export function spreadText(values, digits = 2, unit = '') {
  const s = spread(values);
  const f = (v) => v.toFixed(digits);
  return `${f(s.median)}${unit} (${f(s.min)}–${f(s.max)}, ${s.n} run${s.n === 1 ? '' : 's'})`;
}

/** The ratios of program to floor, repetition by repetition, as "median × (min–max, n runs)". */
export function ratioText(program, floor) {
  if (program.length !== floor.length) throw new Error('ratioText: one floor figure per program figure');
  return spreadText(
    program.map((p, i) => p / floor[i]),
    2,
    ' ×',
  );
}

/**
 * Runs `repetitions` repetitions, each measuring the program and then its floor (the floor's
 * inputs may follow what the program did in the same repetition), and returns their results:
 * { program: [...], floor: [...] }.
 */
export async function alternate(repetitions, { program, floor }) {
  const results = { program: [], floor: [] };
  for (let n = 0; n < repetitions; n++) {
    process.stderr.write(`repetition ${n + 1}/${repetitions}: program…\n`);
    const p = await program(n);
    results.program.push(p);
    process.stderr.write(`repetition ${n + 1}/${repetitions}: floor…\n`);
    results.floor.push(await floor(n, p));
  }
  return results;
}
