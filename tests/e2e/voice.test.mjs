// Proximity voice in the real program, joined to the local voice room (tools/voice-room) with a
// second player (Debian's Chromium with the pinned LiveKit client, speaking from a speech file): the
// voice panel shows the room, the second player is heard while in range and silenced when the local
// companion service moves them away, another microphone chosen during the call goes on being heard
// (as do muting, unmuting, leaving and joining again), a real push-to-talk key press (on the Xvfb keyboard) opens the
// microphone at the room and its release closes it, deafen silences everyone, with 3D audio the
// second player is heard at the page's audio output (turned on in the room, and in a room joined
// with it on), and the voice-debug window lists the participants.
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

import { outputLevel, tapTheOutput } from '../../frontend/e2e/outputTap.mjs';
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
  // by stream: a room joined again may hand a recycled element a new stream
  for (const el of document.querySelectorAll('body > audio, body > video')) {
    if (!el.srcObject || t.analysers.has(el.srcObject)) continue;
    const analyser = t.ctx.createAnalyser();
    t.ctx.createMediaStreamSource(el.srcObject).connect(analyser);
    t.analysers.set(el.srcObject, analyser);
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

// clicks the enabled button of that label; false when there is none ("Connect" waits for the voice token)
const clickButton = (label) =>
  `(() => { const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === ${JSON.stringify(label)} && !e.disabled); if (!b) return false; b.click(); return true; })()`;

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
    program = await launch({ display, profile, name: 'voice', chromiumFlags: voiceChromiumFlags(world.ownSpeech) });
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
  // on a timeout the error tells what the panel showed last
  const waitForVoice = async (check, what, timeoutMs = 30000) => {
    let last;
    try {
      return await waitUntil(
        async () => {
          last = await snapshot();
          return check(last) ? last : null;
        },
        { what, timeoutMs },
      );
    } catch (error) {
      error.message += ` (the panel showed: ${JSON.stringify(last)})`;
      throw error;
    }
  };
  const me = () => roomParticipant(ME);
  // the microphone track as the room sees it: muted, or undefined while none is published
  const myMicMuted = () => me()?.tracks?.find((t) => t.source === 'MICROPHONE')?.muted;

  test('connects from the panel, hears the second player in range and silences them out of range', async () => {
    await hud.invoke('toggle_hud');
    await waitForVoice((s) => s.status === 'Not connected', 'the voice panel offering Connect');
    await waitUntil(() => hud.evaluate(clickButton('Connect')), { what: 'Connect enabled by the voice token', timeoutMs: 30000 });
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

  // The loudest sample of the program's voice at the second player over a window, once what was on
  // its way before has played.
  const levelAtOther = async (ms = 1500) => (await other.levels(ms))[ME] ?? 0;
  const heardByOther = async (what) => {
    await new Promise((r) => setTimeout(r, 1000));
    const deadline = Date.now() + 20000;
    let level = 0;
    while (Date.now() < deadline) {
      level = await levelAtOther();
      if (level > 0.05) return level;
    }
    assert.fail(`the second player hears nothing of the program ${what} (level ${level})`);
  };
  const silentAtOther = async (what) => {
    await new Promise((r) => setTimeout(r, 1000));
    const level = await levelAtOther(2500);
    assert.ok(level < 0.01, `the second player still hears the program ${what} (level ${level})`);
    return level;
  };
  const failureLine = () => hud.evaluate(() => document.querySelector('[data-panel="voice"] .hud-banner[role="alert"]')?.textContent ?? '');

  test('another microphone during the call keeps the program heard; mute, unmute, leave and join again', async () => {
    const levels = { before: await heardByOther('before the switch') };
    await hud.evaluate(() => document.querySelector('[data-panel="voice"] .voice-disclosure-button').click());
    // the microphones the panel offers, after "System default"
    const inputs = await waitUntil(
      async () => {
        const values = await hud.evaluate(() => [...(document.querySelector('[data-panel="voice"] .audio-settings select')?.options ?? [])].map((o) => o.value));
        return values.length > 1 ? values : null;
      },
      { what: 'the microphones in the audio settings', timeoutMs: 10000 },
    );
    const chosen = inputs.find((id) => id !== '' && id !== 'default' && id !== 'communications');
    assert.ok(chosen, `no microphone to switch to among ${JSON.stringify(inputs)}`);
    await hud.evaluate((id) => {
      const select = document.querySelector('[data-panel="voice"] .audio-settings select');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, id);
      select.dispatchEvent(new Event('change', { bubbles: true }));
    }, chosen);
    await waitUntil(async () => (await hud.evaluate(() => localStorage.getItem('voice:inputDevice'))) === chosen, { what: 'the choice stored', timeoutMs: 5000 });
    levels.switched = await heardByOther('after the switch');
    assert.equal(await failureLine(), '');
    assert.equal((await snapshot()).status, 'Connected');

    assert.equal(await hud.evaluate(clickButton('Mute')), true);
    await waitForVoice((s) => s.status === 'Connected — muted', 'the panel muted', 10000);
    levels.muted = await silentAtOther('while muted');
    assert.equal(await hud.evaluate(clickButton('Unmute')), true);
    await waitForVoice((s) => s.status === 'Connected', 'the panel unmuted', 10000);
    levels.unmuted = await heardByOther('after unmuting');

    assert.equal(await hud.evaluate(clickButton('Disconnect')), true);
    await waitForVoice((s) => s.status === 'Not connected', 'the panel disconnected', 20000);
    await waitUntil(() => !me(), { what: 'the program gone from the room', timeoutMs: 20000 });
    await waitUntil(() => hud.evaluate(clickButton('Connect')), { what: 'Connect offered again', timeoutMs: 30000 });
    await waitForVoice((s) => s.status === 'Connected' && s.count === '2', 'the panel connected again', 60000);
    levels.rejoined = await heardByOther('after joining again');
    assert.equal(await failureLine(), '');
    await hud.evaluate(() => document.querySelector('[data-panel="voice"] .voice-disclosure-button').click());
    console.log(`levels at the second player: ${JSON.stringify(levels)}`);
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

  test('with 3D audio on, the second player in range is heard at the output about as loud as without it', async () => {
    // without 3D audio: what the playback element plays, at volume 1
    const plain = await waitUntil(async () => {
      const p = await hud.evaluate(receivedPeak, 1500);
      return p > 0.05 ? p : null;
    }, { what: 'speech received from the second player', timeoutMs: 30000 });
    // the mixer's audio context comes with 3D audio: the tap is in place before it
    await hud.evaluate(tapTheOutput);
    if (!(await hud.invoke('hud_state')).value.visible) await hud.invoke('toggle_hud');
    await waitForVoice((s) => s.text.includes('Audio devices'), 'the open voice panel');
    await hud.evaluate(() => {
      if (!document.querySelector('[data-panel="voice"] .audio-settings')) document.querySelector('[data-panel="voice"] .voice-disclosure-button').click();
    });
    await waitUntil(() => hud.evaluate(() => !!document.querySelector('[data-panel="voice"] .audio-settings')), { what: 'the audio settings' });
    await hud.evaluate(() => [...document.querySelectorAll('[data-panel="voice"] .audio-check')].find((l) => l.textContent.includes('3D audio')).querySelector('input').click());
    await waitForVoice((s) => s.elements[0]?.muted === true, 'the playback element muted under 3D audio', 10000);
    // speech has pauses, and the next positions answer sets the mixer's volume: the loudest of a few seconds
    const heardAtOutput = async (what) => {
      let heard = { peak: 0, contexts: [] };
      for (let i = 0; i < 10 && heard.peak < plain / 4; i++) heard = await hud.evaluate(outputLevel, 1500);
      assert.ok(heard.peak > plain / 4 && heard.peak < plain * 4, `${what}: 3D audio plays the voice at a peak of ${heard.peak}, the element's stream peaks at ${plain} (contexts: ${heard.contexts.join(', ') || 'none'})`);
    };
    await heardAtOutput('3D audio turned on in the room');
    // a room joined with 3D audio on: the voice goes to the mixer as it is subscribed
    assert.equal(await hud.evaluate(clickButton('Disconnect')), true);
    await waitForVoice((s) => s.status === 'Not connected', 'the voice panel offering Connect again');
    assert.equal(await hud.evaluate(clickButton('Connect')), true);
    await waitForVoice((s) => s.status.startsWith('Connected') && s.count === '2' && s.elements[0]?.muted === true, 'connected again under 3D audio', 60000);
    await heardAtOutput('a room joined with 3D audio on');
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

  test("joining and leaving the room put none of the web engine's own lines on the error stream", async () => {
    // the HUD went passive when the voice-debug window took the focus
    await hud.invoke('set_hud_visible', { visible: true });
    await waitUntil(() => hud.evaluate(clickButton('Disconnect')), { what: "the voice panel's Disconnect", timeoutMs: 10000 });
    await waitForVoice((s) => s.status === 'Not connected', 'the panel out of the room', 15000);
    await waitUntil(() => !me(), { what: 'the room without the program', timeoutMs: 15000 });
    // Chromium's log lines: "[pid:tid:date/time:LEVEL:file(line)] text"
    const engineLines = program.stderrLines.filter((line) => /^\[\d+:\d+:\d+\/[\d.]+:[A-Z_]+:/.test(line));
    assert.deepEqual(engineLines, []);
  });
});
