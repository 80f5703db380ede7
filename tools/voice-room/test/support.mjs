// Test helpers: a room on a free port with fresh keys, a speech file, and Debian's Chromium pages
// that join the room with the pinned LiveKit client, publish the fake microphone (the speech file)
// and measure what they receive with an analyser.
import crypto from 'node:crypto';
import { RoomServer } from '../src/room-server.mjs';
import { mintToken } from '../src/token.mjs';

export { launchBrowser, speechFile, startPageServer } from '../src/browser-participant.mjs';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(probe, { timeoutMs = 20000, intervalMs = 100, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(intervalMs);
  }
}

/** A room server with its own API key on a free loopback port. */
export async function startRoom({ singlePeerConnection = true, tls = null, log = () => {} } = {}) {
  const apiKey = `APItest${crypto.randomBytes(3).toString('hex')}`;
  const apiSecret = crypto.randomBytes(24).toString('base64url');
  const server = new RoomServer({ keys: new Map([[apiKey, apiSecret]]), singlePeerConnection, tls, log });
  await server.listen(0);
  return {
    server,
    url: server.url,
    apiKey,
    apiSecret,
    token: (identity, extra = {}) => mintToken({ apiKey, apiSecret, identity, name: extra.name ?? identity, room: 'tarn', ...extra }),
    status: () => server.status(),
    participant: (identity) => server.status().rooms.flatMap((r) => r.participants).find((p) => p.identity === identity),
    stop: () => server.close(),
  };
}


