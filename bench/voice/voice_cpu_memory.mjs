#!/usr/bin/env node
// What proximity voice costs the whole program: the CPU time of all its processes as a share of one
// core, first passive and not in a room, then connected to the local voice room with four remote
// speakers (Debian's Chromium, each playing a speech file), noise suppression and 3D audio on and
// the microphone open; and the memory that joining added (the resident pages of all its processes,
// each counted once, and their PSS). Against a floor measured in the same run: a window of the
// same web engine with the same environment and the program's bridge traffic, loading the
// speakers' room client, which joins the same room, hears the same speakers (each played through
// an audio element) and publishes the same fake microphone. Program and floor alternate over
// several repetitions; each figure is printed as median (min–max) and each ratio of program to
// floor likewise. The aims are under 8 % of one core connected and under 40 MB added.
//
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/voice/voice_cpu_memory.mjs
//       [--seconds 30] [--repetitions 3] [--quick] [--fault control-key|floor]
//
// Needs a development build (service https://127.0.0.1:8443, started in a folder of its own; port
// 8443 free) and the voice room's packages (tools/voice-room, `npm ci`). The voice answers come
// from the local companion service's voice world and the room is tools/voice-room, as with `make
// run`. The live map holds three still players (the service's walking players would move the
// pinned minimap, whose cost is the map benchmarks'), so the figures are voice alone. --quick: one
// short repetition with two speakers, a check of the benchmark itself; --fault injects a failed
// input (bench/common.mjs).

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.join(here, '..', '..');
const { SESSION_TOKEN, launch, makeProfile, sessionTokenFor, startDisplay, storeSecret, waitUntil } = await import(path.join(ROOT, 'tests', 'e2e', 'harness.mjs'));
const { startVoiceWorld, voiceChromiumFlags } = await import(path.join(ROOT, 'tests', 'e2e', 'voice-support.mjs'));
const { installClient } = await import(path.join(ROOT, 'tools', 'voice-room', 'src', 'browser-participant.mjs'));
const bench = await import(path.join(ROOT, 'bench', 'common.mjs'));
const { BenchStop, sleep, spreadText, ratioText } = bench;

const SESSION = sessionTokenFor('bench-voice', '76561198000000043');

/** The page's main-thread busy time so far, in seconds (the DevTools protocol's TaskDuration). */
async function pageTaskSeconds(page) {
  const { metrics } = await page.cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0;
}

/**
 * A process group's share of one core over `seconds`, in all and by kind of process (main,
 * renderer, utility …), the part of it that the page's main thread took, and its memory after.
 */
async function window_(group, seconds, page) {
  const cpu = bench.cpuWindow(group);
  const task0 = await pageTaskSeconds(page);
  await sleep(seconds * 1000);
  const { share, byProcess, runShare, seconds: wall } = cpu();
  const pageMain = (((await pageTaskSeconds(page)) - task0) / wall) * 100;
  const byType = {};
  for (const p of byProcess) byType[p.type] = (byType[p.type] ?? 0) + p.share;
  return { total: share, runShare, byType, pageMain, memory: bench.treeMemory(group) };
}
const byTypeText = (runs) => {
  const types = [...new Set(runs.flatMap((r) => Object.keys(r.byType)))];
  return types.map((type) => `${type} ${spreadText(runs.map((r) => r.byType[type] ?? 0), 1)}`).join(', ');
};

await bench.runBenchmark(async () => {
  const { option, quick, fault } = bench.commandLine();
  const SECONDS = Number(option('--seconds', quick ? '3' : '30'));
  const REPETITIONS = Number(option('--repetitions', quick ? '1' : '3'));
  // for comparisons: --speakers N, --spatial 0, --rnnoise 0, --mic 0 (push-to-talk bound and never
  // pressed: the program joins muted and never captures its microphone; the floor does not publish)
  const SPEAKERS = Number(option('--speakers', quick ? '2' : '4'));
  const SPATIAL = option('--spatial', '1') === '1';
  const RNNOISE = option('--rnnoise', '1') === '1';
  const MIC = option('--mic', '1') === '1';
  console.log(bench.machineLine());

  const stops = [];
  try {
    const world = await startVoiceWorld('tarn-bench-voice', { startService: (options) => bench.startOwnService({ ...options, fault }) });
    stops.push(() => world.stop());
    const { service, room } = world;

    // the map's players stand still: nothing on the pinned minimap moves
    await service.control('POST', '/control/answer/live', {
      inGame: true,
      markers: [
        { id: 'self', name: 'You', x: 48.5, y: 52.25, yaw: 0, self: true, online: true, species: 'Allosaurus' },
        { id: 'u-2', name: 'Player 2', x: 47, y: 55, yaw: 90, online: true, species: 'Pteranodon' },
        { id: 'u-3', name: 'Player 3', x: 51, y: 50, yaw: 200, online: true, species: 'Carnotaurus' },
      ],
    });
    // everybody stands within everybody's radius, spread around the player for 3D audio
    const speakers = Array.from({ length: SPEAKERS }, (_, n) => `speaker-${n + 1}`);
    // a player without voice debugging, so the page builds no diagnostic lines
    await service.control('POST', '/control/voice/state', { debugAllowed: false });
    await service.control('POST', '/control/voice/remove', { userId: 'fake-user-2' });
    for (const [n, userId] of speakers.entries()) {
      const angle = (n * Math.PI) / 2;
      await service.control('POST', '/control/voice/player', { userId, x: 40 * Math.cos(angle), y: 40 * Math.sin(angle), audibleRadiusUnits: 100 });
    }
    for (const identity of speakers) await world.join(identity);

    const display = await startDisplay({ wm: true, keyring: true });
    stops.push(() => display.stop());
    await storeSecret(display, SESSION_TOKEN, SESSION);

    async function runProgram(n) {
      const profile = await makeProfile(`bench-voice-${n}`);
      const program = await launch({ display, profile, name: `bench-voice-${n}`, env: bench.engineEnv(null), chromiumFlags: voiceChromiumFlags(world.ownSpeech) });
      try {
        let hud = await program.page('hud');
        // 3D audio and noise suppression as asked (the stored settings the voice client starts from)
        await hud.evaluate(
          ([spatial, rnnoise]) => {
            localStorage.setItem('voice:spatialAudio', spatial ? '1' : '0');
            localStorage.setItem('voice:noiseSuppression', rnnoise ? '1' : '0');
            location.reload();
          },
          [SPATIAL, RNNOISE],
        );
        await sleep(3000);
        hud = await program.page('hud');
        // passive, not in a room
        await sleep(5000);
        await hud.cdp.send('Performance.enable');
        const passive = await window_(program.pid, SECONDS, hud);
        if (!MIC) {
          const keybinds = { pushToTalk: 'KeyV', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };
          await hud.invoke('set_keybinds', { keybinds });
        }
        // join from the panel, then back to passive
        await hud.invoke('toggle_hud');
        await waitUntil(
          () =>
            hud.evaluate(() => {
              const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Connect' && !e.disabled);
              b?.click();
              return !!b;
            }),
          { what: 'the Connect button', timeoutMs: 30000 },
        );
        await waitUntil(() => hud.evaluate((count) => document.querySelector('[data-panel="voice"] .voice-count')?.textContent === String(count), SPEAKERS + 1), {
          what: `the room with ${SPEAKERS} remote speakers`,
          timeoutMs: 90000,
        });
        await hud.invoke('toggle_hud');
        if (MIC) {
          await waitUntil(
            () => room.status().rooms.flatMap((r) => r.participants).find((p) => p.identity === 'bench-voice')?.tracks?.some((t) => t.source === 'MICROPHONE' && !t.muted),
            { what: 'the program publishing its microphone', timeoutMs: 30000 },
          );
        }
        await sleep(5000);
        const playing = await hud.evaluate(() => document.querySelectorAll('audio').length);
        const connected = await window_(program.pid, SECONDS, hud);
        return { passive, connected, playing };
      } finally {
        await program.stop();
        await profile.remove();
      }
    }

    async function runFloor(n) {
      const floor = await bench.startFloor({
        display,
        name: `bench-voice-floor-${n}`,
        traffic: true,
        url: world.pageUrl,
        chromiumFlags: [...voiceChromiumFlags(world.ownSpeech), world.roomCertFlag],
        fault,
      });
      try {
        const page = floor.page;
        await waitUntil(() => page.evaluate(() => !!window.LivekitClient), { what: "the floor's room client", timeoutMs: 30000 }).catch((error) => {
          throw new BenchStop(`the floor's page did not load its room client (${error.message})`);
        });
        await page.evaluate(installClient);
        await sleep(5000);
        await page.cdp.send('Performance.enable');
        const passive = await window_(floor.pid, SECONDS, page);
        bench.checkFloorWorked({ cpuPercent: passive.runShare });
        await page.evaluate((o) => window.voiceTest.join(o), { url: room.url, token: world.token(`floor-${n}`), singlePeerConnection: true, publish: MIC });
        // every speaker heard through an audio element that plays, as the program plays them
        await waitUntil(() => page.evaluate((count) => window.voiceTest.analysers.size >= count, SPEAKERS), { what: `the floor hearing ${SPEAKERS} speakers`, timeoutMs: 60000 }).catch((error) => {
          throw new BenchStop(`the floor did not join the room (${error.message})`);
        });
        await page.evaluate(() => {
          for (const e of document.querySelectorAll('audio')) e.muted = false;
        });
        await sleep(5000);
        const playing = await page.evaluate(() => document.querySelectorAll('audio').length);
        const connected = await window_(floor.pid, SECONDS, page);
        bench.checkFloorWorked({ cpuPercent: connected.runShare });
        return { passive, connected, playing };
      } finally {
        await floor.stop();
      }
    }

    const results = await bench.alternate(REPETITIONS, { program: runProgram, floor: runFloor });

    const features = `RNNoise ${RNNOISE ? 'on' : 'off'}, 3D audio ${SPATIAL ? 'on' : 'off'}, microphone ${MIC ? 'open' : 'never captured'}`;
    console.log(`voice over ${SECONDS} s per phase, ${REPETITIONS} repetitions of program then floor, ${SPEAKERS} remote speakers, ${features}; median (min–max)`);
    console.log('floor: a window of the same engine with the program\'s bridge traffic whose page joins the same room with the speakers\' room client');
    const of = (side, phase, key) => results[side].map((r) => r[phase][key]);
    for (const side of ['program', 'floor']) {
      const runs = results[side];
      console.log(`\n${side}: audio elements of remote voices while connected ${spreadText(runs.map((r) => r.playing), 0)}`);
      console.log(`  passive, not in a room: ${spreadText(of(side, 'passive', 'total'), 2, ' %')} of one core (${byTypeText(runs.map((r) => r.passive))}; page main thread ${spreadText(of(side, 'passive', 'pageMain'), 1)})`);
      console.log(`  connected: ${spreadText(of(side, 'connected', 'total'), 2, ' %')} of one core (${byTypeText(runs.map((r) => r.connected))}; page main thread ${spreadText(of(side, 'connected', 'pageMain'), 1)})${side === 'program' ? ' (aim: under 8 %)' : ''}`);
      const before = runs.map((r) => r.passive.memory);
      const after = runs.map((r) => r.connected.memory);
      const key = before.every((m) => m.resident !== null) && after.every((m) => m.resident !== null) ? 'resident' : 'pss';
      const added = runs.map((r) => r.connected.memory[key] - r.passive.memory[key]);
      console.log(`  memory before joining: ${bench.memoryText(before)}`);
      console.log(`  memory connected: ${bench.memoryText(after)}`);
      console.log(`  memory added by joining (${key === 'resident' ? 'each page once' : 'PSS'}): ${spreadText(added, 1, ' MiB')}${side === 'program' ? ' (aim: under 40 MB)' : ''}`);
    }
    console.log(`\nprogram / floor: passive ${ratioText(of('program', 'passive', 'total'), of('floor', 'passive', 'total'))}, connected ${ratioText(of('program', 'connected', 'total'), of('floor', 'connected', 'total'))}`);
    console.log(`load average at the end: ${bench.loadLine()}`);
  } finally {
    for (const stop of stops.reverse()) await Promise.resolve().then(stop).catch(() => {});
  }
});
