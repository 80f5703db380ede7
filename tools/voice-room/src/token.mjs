// Room access tokens in LiveKit's format: HS256 JSON Web Tokens whose issuer is the API key, whose
// subject is the participant's identity, with the participant's name, metadata and attributes and a
// `video` grant that names the room.
import crypto from 'node:crypto';
import fs from 'node:fs';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const fromB64url = (text) => Buffer.from(text, 'base64url');

/**
 * Mints a token. `grant` members default to what a voice participant needs; `ttlSeconds` (default
 * 6 hours) sets the expiry, and may be negative to make an expired token for tests.
 */
export function mintToken({ apiKey, apiSecret, identity, name = '', metadata = '', attributes = {}, room, ttlSeconds = 6 * 3600, grant = {}, now = Date.now() }) {
  if (!apiKey || !apiSecret) throw new Error('an API key and secret are needed to mint a token');
  if (!identity) throw new Error('a token needs an identity');
  const iat = Math.floor(now / 1000);
  const video = { room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true, canUpdateOwnMetadata: true, ...grant };
  if (video.room === undefined) delete video.room;
  const claims = { iss: apiKey, sub: identity, nbf: iat - 10, iat, exp: iat + ttlSeconds, name, metadata, attributes, video };
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify(claims));
  const signature = crypto.createHmac('sha256', apiSecret).update(`${head}.${body}`).digest();
  return `${head}.${body}.${b64url(signature)}`;
}

/**
 * Checks a token against the known keys (a Map of API key to secret). Answers { claims } or
 * { error } with a short reason that names no secret.
 */
export function verifyToken(token, keys, now = Date.now()) {
  if (typeof token !== 'string' || !token) return { error: 'no access token' };
  const parts = token.split('.');
  if (parts.length !== 3) return { error: 'malformed access token' };
  let header;
  let claims;
  try {
    header = JSON.parse(fromB64url(parts[0]).toString('utf8'));
    claims = JSON.parse(fromB64url(parts[1]).toString('utf8'));
  } catch {
    return { error: 'malformed access token' };
  }
  if (header?.alg !== 'HS256' || claims === null || typeof claims !== 'object') return { error: 'unsupported access token' };
  const secret = typeof claims.iss === 'string' ? keys.get(claims.iss) : undefined;
  if (secret === undefined) return { error: 'unknown API key' };
  const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = fromB64url(parts[2]);
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return { error: 'invalid token signature' };
  const seconds = now / 1000;
  if (typeof claims.exp !== 'number' || seconds >= claims.exp) return { error: 'token expired' };
  if (typeof claims.nbf === 'number' && seconds + 10 < claims.nbf) return { error: 'token not valid yet' };
  const video = claims.video;
  if (!video || video.roomJoin !== true || typeof video.room !== 'string' || !video.room) return { error: 'token has no room grant' };
  if (typeof claims.sub !== 'string' || !claims.sub) return { error: 'token has no identity' };
  return { claims };
}

/**
 * API keys and secrets as LiveKit takes them: lines of "KEY: SECRET" (a file given by --keys-file,
 * or the LIVEKIT_KEYS environment variable).
 */
export function parseKeys(text) {
  const keys = new Map();
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const colon = line.indexOf(':');
    if (colon <= 0) throw new Error('a key line must read "KEY: SECRET"');
    const key = line.slice(0, colon).trim();
    const secret = line.slice(colon + 1).trim().replace(/^["']|["']$/g, '');
    if (!key || !secret) throw new Error('a key line must read "KEY: SECRET"');
    keys.set(key, secret);
  }
  if (keys.size === 0) throw new Error('no API key given');
  return keys;
}

export function readKeysFile(file) {
  return parseKeys(fs.readFileSync(file, 'utf8'));
}

/** Writes a keys file with a new random key and secret (readable by its owner only). */
export function writeNewKeysFile(file) {
  const key = `API${crypto.randomBytes(6).toString('hex')}`;
  const secret = crypto.randomBytes(24).toString('base64url');
  fs.writeFileSync(file, `${key}: ${secret}\n`, { mode: 0o600 });
  return { key, secret };
}
