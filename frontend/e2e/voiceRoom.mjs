// A local voice room (tools/voice-room) over wss: with a throwaway certificate made by openssl, for
// the browser tests whose pages join a room as they would the service's.
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { RoomServer } from '../../tools/voice-room/src/room-server.mjs';
import { mintToken } from '../../tools/voice-room/src/token.mjs';

/**
 * Starts a room on a free loopback port:
 *   room.url, room.token(identity), room.server
 *   room.spki   the certificate's key hash, for Chromium's --ignore-certificate-errors-spki-list
 */
export async function startLocalVoiceRoom() {
  const dir = await mkdtemp(join(tmpdir(), 'tarn-browser-room-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' });
  const tls = { cert: await readFile(join(dir, 'cert.pem')), key: await readFile(join(dir, 'key.pem')) };
  await rm(dir, { recursive: true });
  const apiKey = 'APIbrowser';
  const apiSecret = [...crypto.getRandomValues(new Uint8Array(24))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const server = new RoomServer({ keys: new Map([[apiKey, apiSecret]]), tls, log: () => {} });
  await server.listen(0);
  const publicKey = new X509Certificate(tls.cert).publicKey.export({ type: 'spki', format: 'der' });
  return {
    server,
    url: server.url,
    spki: createHash('sha256').update(publicKey).digest('base64'),
    token: (identity) => mintToken({ apiKey, apiSecret, identity, name: identity, room: 'tarn' }),
  };
}
