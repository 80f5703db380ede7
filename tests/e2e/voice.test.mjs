// Proximity voice in the real program, joined to the local voice room (tools/voice-room) with a
// second player (Debian's Chromium with the pinned LiveKit client, speaking from a speech file): the
// voice panel shows the room, the second player is heard while in range and silenced when the local
// companion service moves them away, a real push-to-talk key press (on the Xvfb keyboard) opens the
// microphone at the room and its release closes it, deafen silences everyone, and the voice-debug
// window lists the participants.
//
// The voice answers come from the local companion service's voice world, scripted through its
// control paths; the program reaches the room over wss: (as the page's production policy demands)
// by its development build's trust of the service's test authority.
//
// Needs a development build and port 8443 free:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/voice.test.mjs

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { SESSION_TOKEN, buildDir, launch, makeProfile, sessionTokenFor, startDisplay, storeSecret, waitUntil } from './harness.mjs';
import { startVoiceWorld, voiceChromiumFlags } from './voice-support.mjs';

const SESSION = sessionTokenFor('e2e-voice');
// the service's voice identity of the signed-in player is the session token's subject
const ME = 'e2e-voice';
// the second player of the service's voice world ("Pterra", 30 units away)
const OTHER = 'fake-user-2';

// the tool that presses keys on the Xvfb keyboard (real input)
const xkeyPath = () => process.env.TARN_XKEY || path.join(buildDir(), 'tests', 'input', 'x11', 'tarn-xkey');

// What the HUD page shows of voice, and what its audio elements do.
function voiceSnapshot() {
  const panel = document.querySelector('[data-panel="voice"] .hud-panel-body');
  const elements = [...document.querySelectorAll('body > audio, body > video')];
  return {
    text: panel?.textContent.replace(/\s+/g, ' ').trim() ?? '',
    status: panel?.querySelector('.voice-status-text')?.textContent ?? '',
    count: panel?.querySelector('.voice-count')?.textContent ?? '',
    elements: elements.map((e) => ({ volume: e.volume, muted: e.muted, paused: e.paused, hasStream: !!e.srcObject })),
  };
}

// The loudest sample (0 to 1) the HUD page receives from the remote voices over `ms`, read from
// the playback elements' streams (what the elements would play, before their volume).
async function receivedPeak(ms) {
  const t = (window.__voiceProbe ??= { ctx: new AudioContext(), analysers: new Map() });
  if (t.ctx.state === 'suspended') await t.ctx.resume();
  for (const el of document.querySelectorAll('body > audio, body > video')) {
    if (!el.srcObject || t.analysers.has(el)) continue;
    const analyser = t.ctx.createAnalyser();
    t.ctx.createMediaStreamSource(el.srcObject).connect(analyser);
    t.analysers.set(el, analyser);
  }
  const buffer = new Float32Array(2048);
  let peak = 0;
  const end = performance.now() + ms;
  while (performance.now() < end) {
    for (const a of t.analysers.values()) {
      a.getFloatTimeDomainData(buffer);
      for (const v of buffer) peak = Math.max(peak, Math.abs(v));
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return peak;
}

const clickButton = (label) =>
  `(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === ${JSON.stringify(label)}); if (!b) return false; b.click(); return true; })()`;

describe('proximity voice in the real program', { timeout: 240000 }, () => {
  let display, profile, program, hud, room, service, world, other;

  before(async () => {
    world = await startVoiceWorld('tarn-e2e-voice');
    ({ service, room } = world);
    await service.control('POST', '/control/voice/player', { userId: ME, displayName: 'Bramble' });
    // the second player, speaking, with a token of the service's own room keys
    other = await world.join(OTHER, 'Pterra');

    display = await startDisplay({ wm: true, keyring: true });
    await storeSecret(display, SESSION_TOKEN, SESSION);
    profile = await makeProfile('voice');
    program = await launch({ display, profile, name: 'voice', chromiumFlags: voiceChromiumFlags(world.speech) });
    hud = await program.page('hud');
  });

  after(async () => {
    await program?.stop();
    await profile?.remove();
    await display?.stop();
    await world?.stop();
  });

  const roomParticipant = (identity) => room.status().rooms.flatMap((r) => r.participants).find((p) => p.identity === identity);
  const moveOther = (x) => service.control('POST', '/control/voice/player', { userId: OTHER, x, y: 0 });
  const snapshot = () => hud.evaluate(voiceSnapshot);
  const waitForVoice = (check, what, timeoutMs = 30000) =>
    waitUntil(
      async () => {
        const s = await snapshot();
        return check(s) ? s : null;
      },
      { what, timeoutMs },
    );
  const me = () => roomParticipant(ME);
  // the microphone track as the room sees it: muted, or undefined while none is published
  const myMicMuted = () => me()?.tracks?.find((t) => t.source === 'MICROPHONE')?.muted;

  test('connects from the panel, hears the second player in range and silences them out of range', async () => {
    await hud.invoke('toggle_hud');
    await waitForVoice((s) => s.status === 'Not connected', 'the voice panel offering Connect');
    assert.equal(await hud.evaluate(clickButton('Connect')), true);
    const joined = await waitForVoice((s) => s.status === 'Connected' && s.count === '2', 'the panel connected with the second player', 60000);
    assert.ok(joined.text.includes('Mute') && joined.text.includes('Deafen') && joined.text.includes('Disconnect'), joined.text);

    const heard = await waitForVoice((s) => s.elements.length === 1 && s.elements[0].volume === 1, "the second player's voice at full volume", 30000);
    assert.equal(heard.elements[0].hasStream, true);
    const peak = await waitUntil(async () => {
      const p = await hud.evaluate(receivedPeak, 1500);
      return p > 0.05 ? p : null;
    }, { what: 'speech received from the second player', timeoutMs: 30000 });
    assert.ok(peak > 0.05, `received peak ${peak}`);

    // both in the room under their service identities, each forwarding audio to the other
    assert.deepEqual(room.status().rooms[0].participants.map((p) => p.identity).sort(), [ME, OTHER].sort());
    await waitUntil(() => [ME, OTHER].every((id) => roomParticipant(id)?.tracks?.[0]?.packetsForwarded > 0), {
      what: 'both players forwarding audio to each other',
    });

    await moveOther(250);
    await waitForVoice((s) => s.elements[0]?.volume === 0, 'the second player silenced out of range', 10000);
    // what the page read: the positions as the service's world now has them
    const positions = await hud.invoke('voice_positions');
    assert.equal(positions.ok, true);
    assert.deepEqual(positions.value.self, { x: 0, y: 0, yaw: 0 });
    assert.deepEqual(positions.value.peers, [{ audibleRadiusUnits: 100, canBroadcastAll: false, userId: OTHER, x: 250, y: 0 }]);
    await moveOther(99);
    await waitForVoice((s) => s.elements[0]?.volume === 1, 'the second player heard again in range', 10000);
  });

  test('a real push-to-talk key opens the microphone at the room and its release closes it', async () => {
    const keybinds = { pushToTalk: 'KeyV', pushToMute: '', toggleMic: '', toggleDeafen: 'KeyB', toggleHud: 'F1', captureKeybinds: true };
    assert.equal((await hud.invoke('set_keybinds', { keybinds })).ok, true);
    // binding push-to-talk mutes at once
    await waitForVoice((s) => s.status === 'Connected — muted', 'muted by the new push-to-talk binding', 10000);
    await waitUntil(() => myMicMuted() !== false, { what: 'the room seeing the microphone muted or absent', timeoutMs: 10000 });

    const xkey = (action) => execFileSync(xkeyPath(), ['KeyV', action], { env: { ...process.env, ...display.env } });
    xkey('press');
    await waitUntil(() => myMicMuted() === false, { what: 'the microphone open at the room while the key is held', timeoutMs: 15000 });
    assert.equal((await snapshot()).status, 'Connected');
    await waitUntil(async () => ((await other.levels(1500))[ME] ?? 0) > 0.05, {
      what: 'the second player hearing the program while the key is held',
      timeoutMs: 30000,
    });
    xkey('release');
    await waitUntil(() => myMicMuted() === true, { what: 'the microphone muted at the room after the release', timeoutMs: 10000 });
    await waitForVoice((s) => s.status === 'Connected — muted', 'the panel muted after the release', 10000);
  });

  test('deafen silences everyone; undeafen brings the voices back', async () => {
    const xkey = () => execFileSync(xkeyPath(), ['KeyB', 'tap'], { env: { ...process.env, ...display.env } });
    xkey();
    const deaf = await waitForVoice((s) => s.status === 'Connected — deafened', 'the panel deafened', 10000);
    assert.ok(deaf.elements.every((e) => e.volume === 0), JSON.stringify(deaf.elements));
    await waitUntil(() => roomParticipant(ME)?.attributes?.voiceDeafened === '1', { what: 'the deafened attribute at the room', timeoutMs: 10000 });
    xkey();
    await waitForVoice((s) => s.status === 'Connected — muted' && s.elements[0]?.volume === 1, 'voices back after undeafening', 10000);
  });

  test('the voice-debug window lists both participants with who hears them', async () => {
    assert.equal((await hud.invoke('open_debug_window')).ok, true);
    const debug = await program.page('debug');
    const cards = await waitUntil(
      async () => {
        const names = await debug.evaluate(() => [...document.querySelectorAll('.debug-card .debug-name')].map((e) => e.textContent));
        return names.length === 2 ? names : null;
      },
      { what: 'two participant cards in the voice-debug window', timeoutMs: 20000 },
    );
    assert.deepEqual(cards, ['Bramble (you)', 'Pterra']);
    const lines = await waitUntil(
      async () => {
        const details = await debug.evaluate(() => [...document.querySelectorAll('.debug-card .debug-detail')].map((e) => e.textContent));
        return details.every((d) => d.startsWith('Heard by')) ? details : null;
      },
      { what: 'the hearer lines from the service positions', timeoutMs: 20000 },
    );
    assert.deepEqual(lines, ['Heard by: Pterra', 'Heard by: Bramble']);
  });
});
