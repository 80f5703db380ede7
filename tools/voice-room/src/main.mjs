#!/usr/bin/env node
// tarn-voice-room: the local voice room. See ../README.md.
//
//   node src/main.mjs [--port N] [--host 127.0.0.1] [--keys-file FILE] [--tls-cert PEM --tls-key PEM]
//                     [--no-single-pc] [--port-file FILE] [--quiet]
//
// API keys: --keys-file (lines "KEY: SECRET") or the LIVEKIT_KEYS environment variable (same form).
import fs from 'node:fs';
import { RoomServer } from './room-server.mjs';
import { parseKeys, readKeysFile } from './token.mjs';

function usage(message) {
  if (message) process.stderr.write(`[voice-room] ${message}\n`);
  process.stderr.write('usage: tarn-voice-room [--port N] [--host ADDR] [--keys-file FILE] [--tls-cert PEM --tls-key PEM] [--no-single-pc] [--port-file FILE] [--quiet]\n');
  process.exit(2);
}

const options = { port: 7880, host: '127.0.0.1', singlePeerConnection: true, quiet: false };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 1) {
  const flag = args[i];
  const value = () => {
    if (i + 1 >= args.length) usage(`${flag} needs a value`);
    i += 1;
    return args[i];
  };
  if (flag === '--port') options.port = Number(value());
  else if (flag === '--host') options.host = value();
  else if (flag === '--keys-file') options.keysFile = value();
  else if (flag === '--tls-cert') options.cert = value();
  else if (flag === '--tls-key') options.key = value();
  else if (flag === '--port-file') options.portFile = value();
  else if (flag === '--no-single-pc') options.singlePeerConnection = false;
  else if (flag === '--quiet') options.quiet = true;
  else usage(`unknown option ${flag}`);
}
if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) usage('--port must be a port number');
if (!!options.cert !== !!options.key) usage('--tls-cert and --tls-key go together');

let keys;
try {
  if (options.keysFile) keys = readKeysFile(options.keysFile);
  else if (process.env.LIVEKIT_KEYS) keys = parseKeys(process.env.LIVEKIT_KEYS);
  else usage('no API keys: give --keys-file FILE or LIVEKIT_KEYS="KEY: SECRET"');
} catch (error) {
  usage(`API keys: ${error.message}`);
}

let tls = null;
try {
  if (options.cert) tls = { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) };
} catch (error) {
  usage(`TLS: ${error.message}`);
}

const server = new RoomServer({ keys, tls, singlePeerConnection: options.singlePeerConnection, log: options.quiet ? () => {} : undefined });
try {
  await server.listen(options.port, options.host);
} catch (error) {
  process.stderr.write(`[voice-room] could not listen on ${options.host}:${options.port}: ${error.message}\n`);
  process.exit(1);
}
if (options.portFile) fs.writeFileSync(options.portFile, `${server.port}\n`);
process.stderr.write(`[voice-room] listening on ${tls ? 'wss' : 'ws'}://${options.host}:${server.port}${options.singlePeerConnection ? '' : ' (two-connection signalling only)'}\n`);

let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    if (stopping) process.exit(1);
    stopping = true;
    await server.close().catch(() => {});
    process.exit(0);
  });
}
