#!/usr/bin/env node
// A second player for `make run`: joins the local voice room as another participant (headless
// Chromium with the pinned LiveKit client), speaks a speech file on a loop, and walks around the
// signed-in player through the local companion service's control paths, in and out of hearing
// range, so that a newcomer hears proximity voice on one machine.
//
//   node src/second-player.mjs --room-url wss://127.0.0.1:7880 --keys-file FILE
//        --service-url https://127.0.0.1:8443 --cert-dir DIR
//        [--identity fake-user-2] [--name Pterra] [--audio FILE.wav] [--period SECONDS]
//
// DIR is the local service's certificate folder: its test authority (ca.pem), the room's
// certificate (server.pem) and the control key (control.key).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, speechFile, startPageServer } from './browser-participant.mjs';
import { serviceControl } from './service-control.mjs';
import { mintToken, readKeysFile } from './token.mjs';

const args = process.argv.slice(2);
const options = { identity: 'fake-user-2', name: 'Pterra', period: 40 };
for (let i = 0; i < args.length; i += 2) {
  const [flag, value] = [args[i], args[i + 1]];
  if (value === undefined) fail(`${flag} needs a value`);
  const key = { '--room-url': 'roomUrl', '--keys-file': 'keysFile', '--service-url': 'serviceUrl', '--cert-dir': 'certDir', '--identity': 'identity', '--name': 'name', '--audio': 'audio', '--period': 'period' }[flag];
  if (!key) fail(`unknown option ${flag}`);
  options[key] = key === 'period' ? Number(value) : value;
}
for (const needed of ['roomUrl', 'keysFile', 'serviceUrl', 'certDir']) if (!options[needed]) fail(`--${needed.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)} is needed`);

function fail(message) {
  process.stderr.write(`[second-player] ${message}\n`);
  process.exit(2);
}
const log = (line) => process.stderr.write(`[second-player] ${line}\n`);

const control = serviceControl({ serviceUrl: options.serviceUrl, certDir: options.certDir });

// Chromium takes the room's certificate by its key alone (the local service's certificate).
const serverCert = new crypto.X509Certificate(fs.readFileSync(path.join(options.certDir, 'server.pem')));
const spki = crypto.createHash('sha256').update(serverCert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

const [apiKey, apiSecret] = [...readKeysFile(options.keysFile).entries()][0];
const pages = await startPageServer();
const browser = await launchBrowser({ audioFile: options.audio ?? speechFile(), pageUrl: pages.url, extraArgs: [`--ignore-certificate-errors-spki-list=${spki}`] });
let page;
let stopping = false;

async function stop(code = 0) {
  if (stopping) return;
  stopping = true;
  await control('POST', '/control/voice/remove', { userId: options.identity }).catch(() => {});
  await browser.close().catch(() => {});
  await pages.stop().catch(() => {});
  process.exit(code);
}
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stop(0));

// Walk: a slow circle around the player whose distance swings between 40 and 160 units, so the
// second player's voice comes into range (100 units) and leaves it again.
async function walk() {
  const world = await control('GET', '/control/voice');
  const self = world.players.find((p) => p.userId !== options.identity) ?? { x: 0, y: 0 };
  const started = Date.now();
  await control('POST', '/control/voice/player', { userId: options.identity, displayName: options.name, audibleRadiusUnits: 100 });
  let lastInRange = null;
  for (;;) {
    const t = ((Date.now() - started) / 1000 / options.period) * 2 * Math.PI;
    const distance = 100 + 60 * Math.sin(t);
    const x = self.x + distance * Math.cos(t / 2);
    const y = self.y + distance * Math.sin(t / 2);
    const yaw = ((t / 2) * 180) / Math.PI + 90;
    await control('POST', '/control/voice/player', { userId: options.identity, x, y, yaw: yaw % 360 }).catch((e) => log(`could not move: ${e.message}`));
    const inRange = distance <= 100;
    if (inRange !== lastInRange) log(inRange ? 'walking into hearing range' : 'walking out of hearing range');
    lastInRange = inRange;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

try {
  page = await browser.page();
  const token = mintToken({ apiKey, apiSecret, identity: options.identity, name: options.name, room: 'tarn' });
  await page.join({ url: options.roomUrl, token, singlePeerConnection: true });
  log(`${options.name} (${options.identity}) joined the room and speaks`);
  await walk();
} catch (error) {
  log(`stopped: ${error.message}`);
  await stop(1);
}
