// What the voice test and the voice benchmark share: the local voice world (a room key file, the
// local companion service whose voice token points at a local room, that room on the service's
// certificate, and a Chromium of remote speakers that trusts it), and the engine flags that let the
// program's page capture a fake microphone and play remote voices without a user gesture. (WebRTC
// on loopback and the trust of the local test authority come with every development build.)
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { fakeMicrophoneArgs } from '../../tools/headless-chromium.mjs';
import { launchBrowser, speechFile, startPageServer } from '../../tools/voice-room/test/support.mjs';
import { RoomServer } from '../../tools/voice-room/src/room-server.mjs';
import { mintToken, readKeysFile, writeNewKeysFile } from '../../tools/voice-room/src/token.mjs';
import { freePort, startFakeService } from './harness.mjs';

/** Engine flags for the program in tests: WebRTC on loopback and a fake microphone playing `audioFile`. */
export function voiceChromiumFlags(audioFile) {
  return ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns', ...fakeMicrophoneArgs(audioFile)];
}

/**
 * Starts the local voice world in a new folder named after `prefix`:
 *   world.service   the local companion service, its voice token pointing at world.room
 *   world.room      the local voice room (wss, the service's certificate)
 *   world.speech    a speech file, which every remote speaker plays
 *   world.ownSpeech another speech file, for the program's own fake microphone:
 *                   voiceChromiumFlags(world.ownSpeech) (never the remote speakers' one, see speechFile)
 *   await world.join(identity, name?)   a remote speaker joined to the room (a page of the browser)
 *   world.pageUrl   a page with the room client (the speakers' page), world.token(identity) a room
 *                   token, world.roomCertFlag the engine switch that trusts the room's certificate
 *   await world.stop()                  ends everything it started
 * `startService(options)` starts the service (the harness's startFakeService by default).
 */
export async function startVoiceWorld(prefix, { startService = startFakeService } = {}) {
  const stops = [];
  const stop = async () => {
    for (const s of stops.reverse()) await Promise.resolve().then(s).catch(() => {});
  };
  try {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
    stops.push(() => fs.rmSync(work, { recursive: true, force: true }));
    const keysFile = path.join(work, 'keys.txt');
    writeNewKeysFile(keysFile);
    const keys = readKeysFile(keysFile);
    const roomPort = await freePort();
    const service = await startService({ voice: { url: `wss://127.0.0.1:${roomPort}`, keysFile } });
    stops.push(() => service.stop());
    const certFile = path.join(service.certDir, 'server.pem');
    const room = new RoomServer({
      keys,
      tls: { cert: fs.readFileSync(certFile), key: fs.readFileSync(path.join(service.certDir, 'server.key')) },
      log: () => {},
    });
    await room.listen(roomPort);
    stops.push(() => room.close());

    const speech = speechFile(work);
    const ownSpeech = speechFile(work, 'own');
    const pages = await startPageServer();
    stops.push(() => pages.stop());
    // the speakers' browser takes the room's certificate by its key (Chromium's own switch)
    const cert = new crypto.X509Certificate(fs.readFileSync(certFile));
    const spki = crypto.createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
    const roomCertFlag = `--ignore-certificate-errors-spki-list=${spki}`;
    const browser = await launchBrowser({ audioFile: speech, pageUrl: pages.url, extraArgs: [roomCertFlag] });
    stops.push(() => browser.close());
    const [apiKey, apiSecret] = [...keys.entries()][0];

    const token = (identity, name) => mintToken({ apiKey, apiSecret, identity, name, room: 'tarn' });
    const join = async (identity, name) => {
      const page = await browser.page();
      stops.push(() => page.close());
      await page.join({ url: room.url, token: token(identity, name), singlePeerConnection: true });
      return page;
    };
    return { service, room, speech, ownSpeech, join, token, pageUrl: pages.url, roomCertFlag, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
