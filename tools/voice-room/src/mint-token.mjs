#!/usr/bin/env node
// Prints a room access token for the local voice room.
//
//   node src/mint-token.mjs --keys-file FILE --identity ID [--name NAME] [--room ROOM]
//        [--metadata TEXT] [--attribute KEY=VALUE]... [--ttl SECONDS]
//
// The first key of the keys file signs it (or LIVEKIT_KEYS). The token is printed on stdout only.
import { mintToken, parseKeys, readKeysFile } from './token.mjs';

const args = process.argv.slice(2);
const options = { room: 'tarn', attributes: {}, ttl: 6 * 3600, name: '', metadata: '' };
for (let i = 0; i < args.length; i += 1) {
  const flag = args[i];
  const value = args[++i];
  if (value === undefined) {
    process.stderr.write(`[voice-room] ${flag} needs a value\n`);
    process.exit(2);
  }
  if (flag === '--keys-file') options.keysFile = value;
  else if (flag === '--identity') options.identity = value;
  else if (flag === '--name') options.name = value;
  else if (flag === '--room') options.room = value;
  else if (flag === '--metadata') options.metadata = value;
  else if (flag === '--ttl') options.ttl = Number(value);
  else if (flag === '--attribute') {
    const eq = value.indexOf('=');
    if (eq <= 0) {
      process.stderr.write('[voice-room] --attribute takes KEY=VALUE\n');
      process.exit(2);
    }
    options.attributes[value.slice(0, eq)] = value.slice(eq + 1);
  } else {
    process.stderr.write(`[voice-room] unknown option ${flag}\n`);
    process.exit(2);
  }
}
try {
  const keys = options.keysFile ? readKeysFile(options.keysFile) : parseKeys(process.env.LIVEKIT_KEYS ?? '');
  const [apiKey, apiSecret] = [...keys.entries()][0];
  process.stdout.write(`${mintToken({ apiKey, apiSecret, identity: options.identity, name: options.name, metadata: options.metadata, attributes: options.attributes, room: options.room, ttlSeconds: options.ttl })}\n`);
} catch (error) {
  process.stderr.write(`[voice-room] ${error.message}\n`);
  process.exit(2);
}
