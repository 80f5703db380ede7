#!/usr/bin/env node
// What proximity voice costs the whole program: the CPU time of all its processes as a share of one
// core, first passive and not in a room, then connected to the local voice room with four remote
// speakers (Debian's Chromium, each playing a speech file), noise suppression and 3D audio on and
// the microphone open; and the memory (PSS of all its processes) that joining added. Prints figures
// only; the aims are under 8 % of one core connected and under 40 MB added.
//
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/voice/voice_cpu_memory.mjs [--seconds 30]
//
// Needs a development build (service https://127.0.0.1:8443), port 8443 free, and the voice room's
// packages (tools/voice-room, `npm ci`). The voice answers come from the local companion service's
// voice world and the room is tools/voice-room, as with `make run`. The live map holds three still
// players (the service's walking players would move the pinned minimap, whose cost is the map
// benchmarks'), so the figures are voice alone.

import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.join(here, '..', '..');
const { SESSION_TOKEN, controlFakeService, launch, makeProfile, sessionTokenFor, startDisplay, storeSecret, waitUntil } = await import(
  path.join(ROOT, 'tests', 'e2e', 'harness.mjs')
);
const { startVoiceWorld, voiceChromiumFlags } = await import(path.join(ROOT, 'tests', 'e2e', 'voice-support.mjs'));
const { CLOCK_TICKS, groupPssKiB, processesOf } = await import(path.join(ROOT, 'bench', 'proc.mjs'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const SECONDS = Number(option('--seconds', '30'));
// for comparisons: --speakers N, --spatial 0, --rnnoise 0, --mic 0 (push-to-talk bound and never
// pressed: the program joins muted and never captures its microphone)
const SPEAKERS = Number(option('--speakers', '4'));
const SPATIAL = option('--spatial', '1') === '1';
const RNNOISE = option('--rnnoise', '1') === '1';
const MIC = option('--mic', '1') === '1';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const SESSION = sessionTokenFor('bench-voice', '76561198000000043');

const ticksByPid = (group) => new Map(processesOf(group).map((p) => [p.pid, p]));

/** The HUD page's main-thread busy time so far, in seconds (the DevTools protocol's TaskDuration). */
async function pageTaskSeconds(page) {
  const { metrics } = await page.cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration')?.value ?? 0;
}

/**
 * The program's share of one core over `seconds`, in all and by kind of process (main, renderer,
 * utility …), and the part of it that the HUD page's main thread took.
 */
async function cpuShare(group, seconds, page) {
  const before = ticksByPid(group);
  const task0 = await pageTaskSeconds(page);
  const w0 = Date.now();
  await sleep(seconds * 1000);
  const wall = (Date.now() - w0) / 1000;
  const pageMain = ((await pageTaskSeconds(page)) - task0) / wall * 100;
  const byType = {};
  let total = 0;
  for (const p of processesOf(group)) {
    const share = ((p.cpuTicks - (before.get(p.pid)?.cpuTicks ?? 0)) / CLOCK_TICKS / wall) * 100;
    byType[p.type] = (byType[p.type] ?? 0) + share;
    total += share;
  }
  return { total, byType, pageMain };
}
const fmt = ({ total, byType, pageMain }) =>
  `${total.toFixed(2)} % of one core (${Object.entries(byType)
    .map(([type, share]) => `${type} ${share.toFixed(1)}`)
    .join(', ')}; of it the HUD page's main thread ${pageMain.toFixed(1)})`;

const stops = [];
try {
  const world = await startVoiceWorld('tarn-bench-voice');
  stops.push(() => world.stop());
  const { service, room } = world;

  // the map's players stand still: nothing on the pinned minimap moves
  await controlFakeService(service, 'live', {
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
  const profile = await makeProfile('bench-voice');
  stops.push(() => profile.remove());
  const program = await launch({ display, profile, name: 'bench-voice', chromiumFlags: voiceChromiumFlags(world.speech) });
  stops.push(() => program.stop());
  let hud = await program.page('hud');
  // 3D audio and noise suppression on (the stored settings the voice client starts from)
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
  const group = program.pid;

  // passive, not in a room
  await sleep(5000);
  await hud.cdp.send('Performance.enable');
  const passive = await cpuShare(group, SECONDS, hud);
  const pssBefore = groupPssKiB(group);

  if (!MIC) {
    const keybinds = { pushToTalk: 'KeyV', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };
    await hud.invoke('set_keybinds', { keybinds });
  }
  // join from the panel, then back to passive
  await hud.invoke('toggle_hud');
  await waitUntil(
    () => hud.evaluate(() => {
      const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Connect' && !e.disabled);
      b?.click();
      return !!b;
    }),
    { what: 'the Connect button', timeoutMs: 30000 },
  );
  await waitUntil(
    () => hud.evaluate((n) => document.querySelector('[data-panel="voice"] .voice-count')?.textContent === String(n), SPEAKERS + 1),
    { what: `the room with ${SPEAKERS} remote speakers`, timeoutMs: 90000 },
  );
  await hud.invoke('toggle_hud');
  if (MIC) {
    await waitUntil(() => room.status().rooms.flatMap((r) => r.participants).find((p) => p.identity === 'bench-voice')?.tracks?.some((t) => t.source === 'MICROPHONE' && !t.muted), {
      what: 'the program publishing its microphone',
      timeoutMs: 30000,
    });
  }
  await sleep(5000);
  const audible = await hud.evaluate(() => [...document.querySelectorAll('body > audio')].map((e) => [e.muted, e.volume]));
  const connected = await cpuShare(group, SECONDS, hud);
  const pssAfter = groupPssKiB(group);

  console.log(`voice benchmark over ${SECONDS} s per phase (${os.cpus().length} cores, ${os.cpus()[0]?.model ?? 'unknown CPU'})`);
  console.log(`playback elements while connected (muted, volume): ${JSON.stringify(audible)}`);
  console.log(`whole program, passive and not in a room: ${fmt(passive)}`);
  const features = `RNNoise ${RNNOISE ? 'on' : 'off'}, 3D audio ${SPATIAL ? 'on' : 'off'}, microphone ${MIC ? 'open' : 'never captured'}`;
  console.log(`whole program, connected with ${SPEAKERS} remote speakers, ${features}: ${fmt(connected)} (aim: under 8 %)`);
  console.log(`memory (PSS of every process): ${(pssBefore / 1024).toFixed(1)} MB before joining, ${(pssAfter / 1024).toFixed(1)} MB connected`);
  console.log(`memory added by joining: ${((pssAfter - pssBefore) / 1024).toFixed(1)} MB (aim: under 40 MB)`);
} finally {
  for (const stop of stops.reverse()) await Promise.resolve().then(stop).catch(() => {});
}
