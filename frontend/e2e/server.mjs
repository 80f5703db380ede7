// Serves the built page on the loopback address with the production content-security policy.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

export { chromiumPath, headlessChromiumArgs as chromiumArgs } from '../../tools/headless-chromium.mjs';

export const productionCsp =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "img-src 'self' data: blob: http://127.0.0.1:* https:; media-src 'self' blob: mediastream:; " +
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https: wss:; worker-src 'self' blob:; child-src 'self' blob:; " +
  "frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.mp3': 'audio/mpeg', '.wasm': 'application/wasm' };

/** Serves `root` (the page build) with the production policy; paths that `missing` names answer 404. */
export function serve({ root = dist, missing = () => false } = {}) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, path === '/' ? 'index.html' : path);
    try {
      if (missing(path)) throw new Error('left out');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': productionCsp });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

