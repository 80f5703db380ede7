// The local companion service's control paths (tools/fake-service): move players, change radii
// and broadcast rights of the voice world. No npm package: the program's end-to-end tests use it too.
//
//   const control = serviceControl({ serviceUrl: 'https://127.0.0.1:8443', certDir });
//   await control('POST', '/control/voice/player', { userId: 'fake-user-2', x: 10, y: 0 });
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

/** certDir holds the service's test authority (ca.pem) and the control key (control.key). */
export function serviceControl({ serviceUrl, certDir }) {
  const ca = fs.readFileSync(path.join(certDir, 'ca.pem'));
  return (method, route, body) => {
    const key = fs.readFileSync(path.join(certDir, 'control.key'), 'utf8').trim();
    return new Promise((resolve, reject) => {
      const headers = { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' };
      const request = https.request(new URL(route, serviceUrl), { method, ca, headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${method} ${route} answered ${res.statusCode}: ${text}`))));
      });
      request.on('error', reject);
      request.end(body === undefined ? undefined : JSON.stringify(body));
    });
  };
}
