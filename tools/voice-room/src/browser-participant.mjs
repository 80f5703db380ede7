// Participants in Debian's Chromium: pages that join a room with the pinned LiveKit client, publish
// the fake microphone (a sound file that Chromium loops) and measure what they receive with an
// analyser. Used by the room's tests, its benchmark and the local second player.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumPath, fakeMicrophoneArgs, headlessChromiumArgs, loopbackWebRtcArgs } from '../../headless-chromium.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CLIENT_BUNDLE = path.join(here, '..', 'node_modules', 'livekit-client', 'dist', 'livekit-client.umd.js');

// What the speakers say. A page that plays one speaker's voice while its own fake microphone plays
// the same recording has its own voice taken for the echo of what it plays whenever the two loops
// line up, and Chromium's echo canceller then silences its microphone; so a page that speaks as well
// as listens (the program in its voice tests) is given the other text, said in another voice.
const speeches = {
  remote: {
    text:
      'The herd moves north along the river. Stay close to the water and keep your voice low. ' +
      'Carnivores hunt at the edge of the forest after dark. Meet me by the gateway before the storm.',
    voice: 'en',
    pitch: 50,
  },
  own: {
    text:
      'I found fresh tracks near the old bridge, heading up into the hills. ' +
      'Wait for the rain to stop, then follow the ridge west until you reach the lake.',
    voice: 'en+f3',
    pitch: 70,
  },
};

/**
 * A WAV file of speech (espeak-ng), 48 kHz mono, long enough that the fake microphone, which loops
 * it, is rarely silent: `speaker` 'remote' for the voices a page hears, 'own' for a page's own.
 */
export function speechFile(dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-voice-')), speaker = 'remote') {
  const { text, voice, pitch } = speeches[speaker];
  const name = speaker === 'remote' ? 'speech' : `speech-${speaker}`;
  const raw = path.join(dir, `${name}-raw.wav`);
  const out = path.join(dir, `${name}.wav`);
  if (fs.existsSync(out)) return out;
  execFileSync('espeak-ng', ['-v', voice, '-p', String(pitch), '-s', '170', '-w', raw, text]);
  execFileSync('sox', [raw, '-r', '48000', '-c', '1', '-b', '16', out, 'norm', '-3']);
  return out;
}

/** Serves the LiveKit client bundle and an empty page on a loopback port. */
export async function startPageServer() {
  const bundle = fs.readFileSync(CLIENT_BUNDLE);
  const server = http.createServer((req, res) => {
    if (req.url === '/livekit-client.umd.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end(bundle);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><meta charset="utf-8"><title>voice room test</title><script src="/livekit-client.umd.js"></script>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, stop: () => new Promise((resolve) => server.close(resolve)) };
}

function chromiumArgs(audioFile) {
  return [
    ...headlessChromiumArgs,
    ...loopbackWebRtcArgs,
    ...fakeMicrophoneArgs(audioFile),
  ];
}

// Runs in the page: joins, publishes the microphone, records events and measures received audio.
export function installClient() {
  const LK = window.LivekitClient;
  const t = (window.voiceTest = {
    room: null,
    events: [],
    disconnectReason: null,
    speakers: [],
    analysers: new Map(),
    ctx: null,
  });
  t.join = async ({ url, token, singlePeerConnection, publish = true }) => {
    const room = new LK.Room({ singlePeerConnection });
    t.room = room;
    room
      .on(LK.RoomEvent.Disconnected, (reason) => {
        t.disconnectReason = reason === undefined ? null : LK.DisconnectReason[reason] ?? String(reason);
        t.events.push('disconnected');
      })
      .on(LK.RoomEvent.ActiveSpeakersChanged, (list) => {
        t.speakers = list.map((p) => p.identity);
      })
      .on(LK.RoomEvent.TrackSubscribed, (track, _pub, participant) => {
        if (track.kind !== 'audio') return;
        t.events.push(`subscribed:${participant.identity}`);
        const element = track.attach();
        element.muted = true;
        document.body.appendChild(element);
        t.ctx ??= new AudioContext();
        const source = t.ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
        const analyser = t.ctx.createAnalyser();
        analyser.fftSize = 2048;
        source.connect(analyser);
        t.analysers.set(participant.identity, analyser);
      });
    await room.connect(url, token, { autoSubscribe: false });
    if (publish) await room.localParticipant.setMicrophoneEnabled(true);
    return room.localParticipant.sid;
  };
  // The loudest sample (0 to 1) received from each remote participant over `ms`.
  t.levels = async (ms) => {
    if (t.ctx?.state === 'suspended') await t.ctx.resume();
    const peaks = {};
    const buffer = new Float32Array(2048);
    const end = performance.now() + ms;
    while (performance.now() < end) {
      for (const [identity, analyser] of t.analysers) {
        analyser.getFloatTimeDomainData(buffer);
        let peak = 0;
        for (const v of buffer) peak = Math.max(peak, Math.abs(v));
        peaks[identity] = Math.max(peaks[identity] ?? 0, peak);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    return peaks;
  };
  t.setMicrophone = (on) => t.room.localParticipant.setMicrophoneEnabled(on);
  t.setAttributes = (attributes) => t.room.localParticipant.setAttributes(attributes);
  t.state = () => {
    const room = t.room;
    return {
      connection: room?.state ?? 'none',
      disconnectReason: t.disconnectReason,
      speakers: t.speakers,
      events: t.events,
      local: room ? { identity: room.localParticipant.identity, attributes: { ...room.localParticipant.attributes } } : null,
      remote: room
        ? [...room.remoteParticipants.values()].map((p) => ({
            identity: p.identity,
            name: p.name,
            metadata: p.metadata,
            attributes: { ...p.attributes },
            micMuted: p.getTrackPublication(LK.Track.Source.Microphone)?.isMuted ?? null,
          }))
        : [],
    };
  };
  t.leave = () => t.room?.disconnect();
}

/** One browser for a test file; `page()` opens a fresh context (its own participant). */
export async function launchBrowser({ audioFile, pageUrl, extraArgs = [] }) {
  const browser = await chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs(audioFile), ...extraArgs], headless: true });
  return {
    browser,
    async page() {
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await page.goto(pageUrl);
      await page.waitForFunction(() => !!window.LivekitClient);
      await page.evaluate(installClient);
      return {
        page,
        problems,
        join: (options) => page.evaluate((o) => window.voiceTest.join(o), options),
        levels: (ms = 2000) => page.evaluate((ms) => window.voiceTest.levels(ms), ms),
        state: () => page.evaluate(() => window.voiceTest.state()),
        setMicrophone: (on) => page.evaluate((on) => window.voiceTest.setMicrophone(on), on),
        setAttributes: (a) => page.evaluate((a) => window.voiceTest.setAttributes(a), a),
        leave: () => page.evaluate(() => window.voiceTest.leave()),
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}
