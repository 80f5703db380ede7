// Pieces the voice tests and the voice benchmark share: a scriptable stand-in for the companion
// service's voice paths, trust in the local test authority for a web engine, and the engine flags
// that let the program's page join a room on loopback with a fake microphone.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

/**
 * Serves `answers` (path → value, or a function giving it) over HTTPS on 127.0.0.1:`port` with the
 * local service's certificate; requests without a bearer token get 401, other paths 404.
 */
export async function startVoiceService({ certDir, port, answers }) {
  const server = https.createServer(
    { cert: fs.readFileSync(path.join(certDir, 'server.pem')), key: fs.readFileSync(path.join(certDir, 'server.key')) },
    (req, res) => {
      const route = new URL(req.url, 'https://127.0.0.1').pathname;
      const answer = answers[route];
      const send = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      if (!req.headers.authorization?.startsWith('Bearer ')) return send(401, { error: 'not signed in' });
      if (!answer) return send(404, { error: 'not here' });
      send(200, typeof answer === 'function' ? answer() : answer);
    },
  );
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { stop: () => new Promise((resolve) => server.close(resolve)) };
}

/** Lets a web engine started with this HOME trust the local test authority (its NSS database). */
export function trustAuthority(home, caFile) {
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'tarn test authority', '-t', 'C,,', '-i', caFile]);
}

/** Engine flags for the program in tests: WebRTC on loopback and a fake microphone playing `audioFile`. */
export function voiceChromiumFlags(audioFile) {
  return [
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${audioFile}`,
    '--autoplay-policy=no-user-gesture-required',
  ];
}
