#!/usr/bin/env node
// Push-to-talk from the key to the page, in the real program: a real key press on the Xvfb keyboard
// (tarn-key-presses) to the "voice-action" event handled in the HUD page, with the pinned minimap
// turning over still players and over 100 walking players (the local service's live map scripted
// every second). Against a floor measured in the same run: a window of the same web engine with the
// same environment, focused, whose page takes the same key presses as "keydown" events while it
// turns one 220-pixel element as many times a second as the program's minimap drew frames over the
// walking players (and stands still for the still players). Program and floor alternate over
// several repetitions, the order of the still and moving phases alternating too. Prints the median
// and 99th percentile of each phase as median (min–max) over the repetitions, the moving phase
// against the still one (aim: within 1.2) and the program against the floor.
//
// Both ends are on the monotonic clock: the helper prints each press's time on it, and the page's
// performance.now() is brought onto it by the shortest of 50 round trips of the DevTools protocol
// (its error is at most half that round trip, printed).
//
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/input/key_page_latency.mjs
//       [--presses 300] [--repetitions 3] [--render software|opengl] [--quick] [--fault control-key|floor|floor-still]
//
// Needs a development build (the local service on 127.0.0.1:8443, started in a folder of its own;
// the port must be free), its tarn-key-presses (TARN_KEY_PRESSES) and tarn_blank_page
// (TARN_BLANK_PAGE), found in the build folder by default. --render runs program and floor with
// that scene graph (QT_QUICK_BACKEND=software or QSG_RHI_BACKEND=opengl). --quick: one short
// repetition, a check of the benchmark itself; --fault injects a failed input (bench/common.mjs).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { SESSION_TOKEN, buildDir, launch, makeProfile, pinTurningMinimap, sessionTokenFor, startDisplay, storeSecret } = await import(
  path.join(here, '..', '..', 'tests', 'e2e', 'harness.mjs')
);
const { walkingPlayers } = await import(path.join(here, '..', 'proc.mjs'));
const bench = await import(path.join(here, '..', 'common.mjs'));
const { BenchStop, sleep, spreadText, ratioText } = bench;

// The page's clock on the monotonic one: monotonic milliseconds = page time + origin.
async function pageOrigin(page) {
  let best = { rtt: Infinity, origin: 0 };
  for (let i = 0; i < 50; i++) {
    const t0 = process.hrtime.bigint();
    const v = await page.evaluate('performance.now()');
    const t1 = process.hrtime.bigint();
    const rtt = Number(t1 - t0) / 1e6;
    if (rtt < best.rtt) best = { rtt, origin: Number(t0 + t1) / 2e6 - v };
  }
  return best;
}

const percentile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

await bench.runBenchmark(async () => {
  const { option, quick, fault } = bench.commandLine();
  const PRESSES = Number(option('--presses', quick ? '30' : '300'));
  const REPETITIONS = Number(option('--repetitions', quick ? '1' : '3'));
  const RENDER = bench.renderOption(option('--render', null));
  const KEY_PRESSES = process.env.TARN_KEY_PRESSES || path.join(buildDir(), 'bench', 'input', 'tarn-key-presses');
  if (!fs.existsSync(KEY_PRESSES)) throw new BenchStop(`${KEY_PRESSES} not found (set TARN_KEY_PRESSES)`);
  console.log(bench.machineLine());

  const still = walkingPlayers(0);
  const stops = [];
  try {
    const service = await bench.startOwnService({ fault });
    stops.push(() => service.stop());
    let walking = false;
    const live = await bench.posting(service, () => ({ inGame: true, markers: walking ? walkingPlayers(Date.now()) : still }));
    stops.push(() => live.stop());
    const display = await startDisplay({ compositor: true, keyring: true });
    stops.push(() => display.stop());
    await storeSecret(display, SESSION_TOKEN, sessionTokenFor('bench-key-page', '76561198000000078'));

    // One phase: PRESSES presses of V, 40 ms apart; each matched with the first event not taken yet
    // that came after it (within half a second: each press makes one event, in order, even when it
    // comes after the next press). `seen(page)` gives the page times of the events since `reset`.
    async function presses(page, { reset, seen }) {
      const { rtt, origin } = await pageOrigin(page);
      await page.evaluate(reset);
      const times = [];
      const helper = spawn(KEY_PRESSES, ['KeyV', String(PRESSES), '40'], { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'inherit'] });
      let buffer = '';
      helper.stdout.on('data', (d) => {
        buffer += d;
        const lines = buffer.split('\n');
        buffer = lines.pop();
        for (const line of lines) if (line.startsWith('press ')) times.push(Number(BigInt(line.slice(6))) / 1e6);
      });
      const code = await new Promise((resolve) => helper.on('exit', resolve));
      if (code !== 0) throw new BenchStop(`tarn-key-presses exited ${code}`);
      await sleep(500);
      const events = (await page.evaluate(seen)).map((t) => t + origin);
      const delays = [];
      let j = 0;
      for (let i = 0; i < times.length; i++) {
        while (j < events.length && events[j] < times[i] - rtt / 2) j++;
        if (j < events.length && events[j] < times[i] + 500) delays.push(Math.max(0, events[j++] - times[i]));
      }
      if (delays.length < times.length / 2) throw new BenchStop(`only ${delays.length} of ${times.length} key presses reached the page`);
      delays.sort((a, b) => a - b);
      return { rtt, median: percentile(delays, 0.5), p99: percentile(delays, 0.99), max: delays[delays.length - 1], seen: delays.length, presses: times.length };
    }

    // The phases of a repetition, still and moving, in turns first.
    const order = (n) => (n % 2 === 0 ? ['still', 'moving'] : ['moving', 'still']);

    async function runProgram(n) {
      const profile = await makeProfile(`bench-key-page-${n}`);
      const program = await launch({ display, profile, name: `bench-key-page-${n}`, env: bench.engineEnv(RENDER) });
      try {
        walking = false;
        const hud = await program.page('hud');
        await pinTurningMinimap(hud);
        const keybinds = { pushToTalk: 'KeyV', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };
        const set = await hud.invoke('set_keybinds', { keybinds });
        if (!set.ok) throw new BenchStop(`set_keybinds: ${JSON.stringify(set)}`);
        // A listener after the voice client's: it runs once the page has handled the event.
        await hud.evaluate(async () => {
          window.__pressedAt = [];
          (await window.__TARN_BRIDGE__).listen('voice-action', (p) => {
            if (p && p.action === 'pushToTalk' && p.pressed) window.__pressedAt.push(performance.now());
          });
        });
        await bench.countFrames(hud);
        const result = {};
        for (const phase of order(n)) {
          walking = phase === 'moving';
          await sleep(3000);
          const frames0 = await bench.framesSoFar(hud);
          const t0 = performance.now();
          const r = await presses(hud, { reset: () => (window.__pressedAt.length = 0), seen: () => window.__pressedAt.slice() });
          r.frameRate = ((await bench.framesSoFar(hud)) - frames0) / ((performance.now() - t0) / 1000);
          live.check();
          if (walking && !(r.frameRate > 0)) throw new BenchStop('the minimap drew no frame while players walked');
          result[phase] = r;
        }
        return result;
      } finally {
        await program.stop();
        await profile.remove();
      }
    }

    async function runFloor(n, programRun) {
      const floor = await bench.startFloor({ display, name: `bench-key-floor-${n}`, render: RENDER, traffic: true, fps: 30, fault });
      try {
        // The floor's window takes the keyboard: the same key presses reach its page as "keydown".
        // (The engine's process has more than one window of the screen's size: the one whose
        // focus reaches the page.)
        let focused = false;
        for (const id of await display.windows({ pid: floor.pid, onlyVisible: true })) {
          await display.x('xdotool', 'windowfocus', '--sync', String(id));
          await sleep(200);
          if ((focused = await floor.page.evaluate(() => document.hasFocus()))) break;
        }
        if (!focused) throw new BenchStop('the floor\'s page could not take the keyboard');
        await floor.page.evaluate(() => {
          window.__pressedAt = [];
          window.addEventListener('keydown', (e) => e.code === 'KeyV' && !e.repeat && window.__pressedAt.push(performance.now()));
        });
        await bench.countFrames(floor.page);
        const result = {};
        for (const phase of order(n)) {
          const fps = phase === 'moving' ? bench.floorFps(programRun.moving.frameRate) : 0;
          await floor.setFps(fps);
          await sleep(3000);
          const frames0 = await bench.framesSoFar(floor.page);
          const t0 = performance.now();
          const runNs0 = bench.threadRunNs(floor.pid);
          const r = await presses(floor.page, { reset: () => (window.__pressedAt.length = 0), seen: () => window.__pressedAt.slice() });
          const seconds = (performance.now() - t0) / 1000;
          r.frameRate = ((await bench.framesSoFar(floor.page)) - frames0) / seconds;
          bench.checkFloorWorked({ cpuPercent: (bench.runNsSince(runNs0, bench.threadRunNs(floor.pid)) / 1e9 / seconds) * 100, frameRate: r.frameRate, fps });
          result[phase] = r;
        }
        return result;
      } finally {
        await floor.stop();
      }
    }

    const results = await bench.alternate(REPETITIONS, { program: runProgram, floor: runFloor });
    live.stop();

    console.log(
      `key press to the page, ${PRESSES} presses per phase, ${REPETITIONS} repetitions of program then floor${RENDER ? `, ${RENDER} scene graph` : ''}; median (min–max) over the repetitions`,
    );
    console.log('program: "voice-action" handled in the HUD page, pinned minimap turning; floor: "keydown" in a focused page of the same engine with the program\'s bridge traffic');
    const of = (side, phase, key) => results[side].map((r) => r[phase][key]);
    for (const phase of ['still', 'moving']) {
      const title = phase === 'still' ? 'still players' : '100 walking players';
      for (const side of ['program', 'floor']) {
        const rtt = Math.max(...of(side, phase, 'rtt'));
        console.log(
          `${`${side}, ${title}`.padEnd(30)} median ${spreadText(of(side, phase, 'median'), 2, ' ms')}, p99 ${spreadText(of(side, phase, 'p99'), 2, ' ms')}, ` +
            `frames ${spreadText(of(side, phase, 'frameRate'), 1, '/s')}; clock error within ±${(rtt / 2).toFixed(2)} ms`,
        );
      }
      console.log(`${`program / floor, ${title}`.padEnd(30)} median ${ratioText(of('program', phase, 'median'), of('floor', phase, 'median'))}`);
    }
    for (const side of ['program', 'floor'])
      console.log(
        `${side}, walking against still: median ${ratioText(of(side, 'moving', 'median'), of(side, 'still', 'median'))}, ` +
          `p99 ${ratioText(of(side, 'moving', 'p99'), of(side, 'still', 'p99'))}${side === 'program' ? ' (aim: within 1.2)' : ''}`,
      );
    console.log(`load average at the end: ${bench.loadLine()}`);
  } finally {
    for (const stop of stops.reverse()) await Promise.resolve().then(stop).catch(() => {});
  }
});
