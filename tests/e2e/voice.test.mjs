// The program joins the local voice room: the HUD page asks the local companion service for a voice
// token (the program's own `voice_token` command), connects to the room's wss address with the
// pinned LiveKit client under the page's production policy, trusting the local test authority
// (development builds only), and talks with a second participant in Debian's Chromium: each hears
// the other. This proves the engine's WebRTC on loopback, the policy and the trust together.
//
// Needs a development build (service https://127.0.0.1:8443, its test authority) and port 8443 free.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { SESSION_TOKEN, freePort, launch, makeProfile, startDisplay, startFakeService, storeSecret, waitUntil } from './harness.mjs';
import { RoomServer } from '../../tools/voice-room/src/room-server.mjs';
import { mintToken, readKeysFile, writeNewKeysFile } from '../../tools/voice-room/src/token.mjs';
import { launchBrowser, speechFile, startPageServer } from '../../tools/voice-room/src/browser-participant.mjs';

const CLIENT_BUNDLE = new URL('../../tools/voice-room/node_modules/livekit-client/dist/livekit-client.umd.js', import.meta.url);
const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const PLAYER = 'e2e-voice-player';
const TOKEN = `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url({ sub: PLAYER, steamId64: '76561198000000077' })}.sig`;

let work;
let service;
let room;
let display;
let profile;
let program;
let browser;
let pages;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-e2e-voice-'));
  const keysFile = path.join(work, 'keys.txt');
  writeNewKeysFile(keysFile);
  const roomPort = await freePort();
  service = await startFakeService({ voice: { url: `wss://127.0.0.1:${roomPort}`, keysFile } });
  room = new RoomServer({
    keys: readKeysFile(keysFile),
    tls: { cert: fs.readFileSync(path.join(service.certDir, 'server.pem')), key: fs.readFileSync(path.join(service.certDir, 'server.key')) },
    log: () => {},
  });
  await room.listen(roomPort);
  room.keysFile = keysFile;

  display = await startDisplay({ wm: true, keyring: true });
  await storeSecret(display, SESSION_TOKEN, TOKEN);
  profile = await makeProfile('voice');
  // The program's microphone is the engine's fake device playing a speech file.
  const audio = speechFile(work);
  program = await launch({ display, profile, name: 'voice', chromiumFlags: ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${audio}`] });

  pages = await startPageServer();
  // The other participant takes the room's certificate by its key (Chromium's own switch).
  const cert = new crypto.X509Certificate(fs.readFileSync(path.join(service.certDir, 'server.pem')));
  const spki = crypto.createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
  browser = await launchBrowser({ audioFile: audio, pageUrl: pages.url, extraArgs: [`--ignore-certificate-errors-spki-list=${spki}`] });
});

after(async () => {
  await browser?.close();
  await pages?.stop();
  await program?.stop();
  await profile?.remove();
  await display?.stop();
  await room?.close();
  await service?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// Runs in the HUD page: the LiveKit client (its bundle evaluated into the page) joins with the
// program's own voice token, publishes the microphone and measures what it receives.
async function joinFromHud(hud) {
  await hud.evaluate(fs.readFileSync(CLIENT_BUNDLE, 'utf8'));
  return hud.evaluate(async () => {
    const bridge = await window.__TARN_BRIDGE__;
    const ticket = await bridge.invoke('voice_token');
    if (!ticket.connected) throw new Error(`voice_token: ${JSON.stringify(ticket)}`);
    const LK = window.LivekitClient;
    const room = new LK.Room();
    const t = (window.__voiceE2E = { room, analysers: new Map() });
    room.on(LK.RoomEvent.TrackSubscribed, (track, _pub, participant) => {
      if (track.kind !== 'audio') return;
      const element = track.attach();
      element.muted = true;
      document.body.appendChild(element);
      t.ctx ??= new AudioContext();
      const analyser = t.ctx.createAnalyser();
      t.ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack])).connect(analyser);
      t.analysers.set(participant.identity, analyser);
    });
    await room.connect(ticket.url, ticket.token, { autoSubscribe: false });
    await room.localParticipant.setMicrophoneEnabled(true);
    t.levels = async (ms) => {
      await t.ctx?.resume();
      const peaks = {};
      const buffer = new Float32Array(2048);
      for (const end = performance.now() + ms; performance.now() < end; await new Promise((r) => setTimeout(r, 20)))
        for (const [id, analyser] of t.analysers) {
          analyser.getFloatTimeDomainData(buffer);
          peaks[id] = Math.max(peaks[id] ?? 0, ...buffer.map(Math.abs));
        }
      return peaks;
    };
    return { url: ticket.url, identity: room.localParticipant.identity, state: room.state };
  });
}

test('the HUD page joins the local room with its voice token and hears, and is heard by, another participant', async () => {
  const hud = await program.page('hud');
  const joined = await joinFromHud(hud);
  assert.match(joined.url, /^wss:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(joined.identity, PLAYER);
  assert.equal(joined.state, 'connected');

  const other = await browser.page();
  const [apiKey, apiSecret] = [...readKeysFile(room.keysFile).entries()][0];
  await other.join({ url: room.url, token: mintToken({ apiKey, apiSecret, identity: 'fake-user-2', name: 'Pterra', room: 'tarn' }), singlePeerConnection: true });

  const heardByHud = await waitUntil(
    async () => {
      const levels = await hud.evaluate(() => window.__voiceE2E.levels(1500));
      return (levels['fake-user-2'] ?? 0) > 0.05 && levels;
    },
    { timeoutMs: 30000, what: 'the HUD page to hear the other participant' },
  );
  assert.ok(heardByHud['fake-user-2'] > 0.05);
  const heardByOther = await waitUntil(
    async () => {
      const levels = await other.levels(1500);
      return (levels[PLAYER] ?? 0) > 0.05 && levels;
    },
    { timeoutMs: 30000, what: 'the other participant to hear the HUD page' },
  );
  assert.ok(heardByOther[PLAYER] > 0.05);

  const inRoom = room.status().rooms[0].participants;
  assert.deepEqual(inRoom.map((p) => p.identity).sort(), ['fake-user-2', PLAYER].sort());
  assert.ok(inRoom.every((p) => p.tracks[0]?.packetsForwarded > 0));

  // The service's voice world follows what the test scripts: the positions the page would read.
  await service.control('POST', '/control/voice/player', { userId: 'fake-user-2', x: 250, y: 5, audibleRadiusUnits: 60, canBroadcastAll: true });
  const positions = await hud.invoke('voice_positions');
  assert.equal(positions.ok, true);
  assert.deepEqual(positions.value.peers, [{ audibleRadiusUnits: 60, canBroadcastAll: true, userId: 'fake-user-2', x: 250, y: 5 }]);
  assert.deepEqual(positions.value.self, { x: 0, y: 0, yaw: 0 });
});
