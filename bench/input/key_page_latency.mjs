#!/usr/bin/env node
// Push-to-talk from the key to the page, in the real program: a real key press on the Xvfb keyboard
// (tarn-key-presses) to the "voice-action" event handled in the HUD page, with the pinned minimap
// turning over still players and then over 100 walking players (the local service's live map
// scripted every second). Prints the median, 90th and 99th percentile and the largest delay of
// each phase, and the moving phase's as a multiple of the still one's (aim: within 1.2).
//
// Both ends are on the monotonic clock: the helper prints each press's time on it, and the page's
// performance.now() is brought onto it by the shortest of 50 round trips of the DevTools protocol
// (its error is at most half that round trip, printed).
//
//   TARN_BINARY=build-dev/tarn tools/with-test-env.sh node --experimental-websocket bench/input/key_page_latency.mjs [--presses 300] [--render software|opengl]
//
// Needs a development build (the local service on 127.0.0.1:8443, which must be free) and its
// tarn-key-presses (TARN_KEY_PRESSES; found in the build folder by default). --render runs the
// program with that scene graph through the player's override (QT_QUICK_BACKEND=software or QSG_RHI_BACKEND=opengl).
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const {
  SESSION_TOKEN,
  buildDir,
  controlFakeService,
  launch,
  makeProfile,
  pinTurningMinimap,
  sessionTokenFor,
  startDisplay,
  startFakeService,
  storeSecret,
} = await import(path.join(here, '..', '..', 'tests', 'e2e', 'harness.mjs'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const PRESSES = Number(option('--presses', '300'));
const RENDER = option('--render', null);
const renderEnv = RENDER === 'software' ? { QT_QUICK_BACKEND: 'software' } : RENDER === 'opengl' ? { QSG_RHI_BACKEND: 'opengl' } : {};
const KEY_PRESSES = process.env.TARN_KEY_PRESSES || path.join(buildDir(), 'bench', 'input', 'tarn-key-presses');
const { walkingPlayers } = await import(path.join(here, '..', 'proc.mjs'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const still = walkingPlayers(0);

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

const service = await startFakeService();
const display = await startDisplay({ compositor: true, keyring: true });
const profile = await makeProfile('bench-key-page');
let program = null;
let walking = null;
try {
  await controlFakeService(service, 'live', { inGame: true, markers: still });
  await storeSecret(display, SESSION_TOKEN, sessionTokenFor('bench-key-page', '76561198000000078'));
  program = await launch({ display, profile, name: 'bench-key-page', env: renderEnv });
  const hud = await program.page('hud');
  await pinTurningMinimap(hud);
  const keybinds = { pushToTalk: 'KeyV', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true };
  const set = await hud.invoke('set_keybinds', { keybinds });
  if (!set.ok) throw new Error(`set_keybinds: ${JSON.stringify(set)}`);
  // A listener after the voice client's: it runs once the page has handled the event.
  await hud.evaluate(async () => {
    window.__pressedAt = [];
    (await window.__TARN_BRIDGE__).listen('voice-action', (p) => {
      if (p && p.action === 'pushToTalk' && p.pressed) window.__pressedAt.push(performance.now());
    });
  });
  await sleep(3000);

  async function phase(name) {
    const { rtt, origin } = await pageOrigin(hud);
    await hud.evaluate(() => (window.__pressedAt.length = 0));
    const presses = [];
    const helper = spawn(KEY_PRESSES, ['KeyV', String(PRESSES), '40'], { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let buffer = '';
    helper.stdout.on('data', (d) => {
      buffer += d;
      const lines = buffer.split('\n');
      buffer = lines.pop();
      for (const line of lines) if (line.startsWith('press ')) presses.push(Number(BigInt(line.slice(6))) / 1e6);
    });
    const code = await new Promise((resolve) => helper.on('exit', resolve));
    if (code !== 0) throw new Error(`tarn-key-presses exited ${code}`);
    await sleep(500);
    const seen = (await hud.evaluate(() => window.__pressedAt.slice())).map((t) => t + origin);
    // each press with the first event not taken yet that came after it (within half a second:
    // each press makes one event, in order, even when it comes after the next press)
    const delays = [];
    let j = 0;
    for (let i = 0; i < presses.length; i++) {
      while (j < seen.length && seen[j] < presses[i] - rtt / 2) j++;
      if (j < seen.length && seen[j] < presses[i] + 500) delays.push(Math.max(0, seen[j++] - presses[i]));
    }
    delays.sort((a, b) => a - b);
    return { name, rtt, presses: presses.length, delays };
  }

  const results = [await phase('minimap over still players')];
  const post = () => controlFakeService(service, 'live', { inGame: true, markers: walkingPlayers(Date.now()) }).catch(() => {});
  await post();
  walking = setInterval(post, 1000);
  await sleep(3000);
  results.push(await phase('minimap over 100 walking players'));

  console.log(`key press to "voice-action" handled in the HUD page, ${PRESSES} presses per phase${RENDER ? `, ${RENDER} scene graph` : ''}`);
  for (const r of results) {
    const d = r.delays;
    console.log(
      `${r.name.padEnd(36)} median ${percentile(d, 0.5).toFixed(2)} ms, p90 ${percentile(d, 0.9).toFixed(2)}, p99 ${percentile(d, 0.99).toFixed(2)}, ` +
        `max ${d[d.length - 1].toFixed(2)}; ${d.length}/${r.presses} events seen; clock error within ±${(r.rtt / 2).toFixed(2)} ms`,
    );
  }
  const [a, b] = results.map((r) => r.delays);
  console.log(
    `walking against still: median ${(percentile(b, 0.5) / percentile(a, 0.5)).toFixed(2)} ×, p99 ${(percentile(b, 0.99) / percentile(a, 0.99)).toFixed(2)} × (aim: within 1.2)`,
  );
} finally {
  if (walking) clearInterval(walking);
  await program?.stop();
  await profile.remove();
  await display.stop();
  await service.stop();
}
