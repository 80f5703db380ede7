// Room access tokens: what the room admits and what it refuses, at validate and at the join.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import WebSocket from 'ws';
import { mintToken, parseKeys, verifyToken } from '../src/token.mjs';
import { startRoom } from './support.mjs';

const keys = new Map([['APIkey', 'secret-one']]);
const base = { apiKey: 'APIkey', apiSecret: 'secret-one', identity: 'p1', room: 'tarn' };

test('tokens: the claims LiveKit uses are read back; every broken token is refused with its reason', () => {
  const good = verifyToken(mintToken({ ...base, name: 'Pterra', metadata: '{"m":1}', attributes: { a: '1' } }), keys);
  assert.equal(good.error, undefined);
  assert.equal(good.claims.sub, 'p1');
  assert.equal(good.claims.iss, 'APIkey');
  assert.equal(good.claims.name, 'Pterra');
  assert.deepEqual(good.claims.attributes, { a: '1' });
  assert.deepEqual(good.claims.video, { room: 'tarn', roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true, canUpdateOwnMetadata: true });

  const token = mintToken(base);
  const [head, body, signature] = token.split('.');
  const forged = Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(body, 'base64url')), sub: 'admin' })).toString('base64url');
  const cases = [
    ['another secret', mintToken({ ...base, apiSecret: 'secret-two' }), 'invalid token signature'],
    ['a changed payload', `${head}.${forged}.${signature}`, 'invalid token signature'],
    ['an unknown key', mintToken({ ...base, apiKey: 'APIother' }), 'unknown API key'],
    ['expired', mintToken({ ...base, ttlSeconds: -5 }), 'token expired'],
    ['no room join', mintToken({ ...base, grant: { roomJoin: false } }), 'token has no room grant'],
    ['no room', mintToken({ ...base, room: undefined }), 'token has no room grant'],
    ['alg none', `${Buffer.from('{"alg":"none"}').toString('base64url')}.${body}.`, 'unsupported access token'],
    ['two parts', `${head}.${body}`, 'malformed access token'],
    ['garbage', 'a.b.c', 'malformed access token'],
    ['empty', '', 'no access token'],
  ];
  for (const [what, bad, reason] of cases) assert.equal(verifyToken(bad, keys).error, reason, what);
});

test('keys: "KEY: SECRET" lines; a line without a secret is an error', () => {
  assert.deepEqual([...parseKeys('# local\nAPIa: s1\n APIb : "s2" \n')], [['APIa', 's1'], ['APIb', 's2']]);
  assert.throws(() => parseKeys('APIa:'), /KEY: SECRET/);
  assert.throws(() => parseKeys('\n'), /no API key/);
});

test('the room refuses a bad token at validate and at the WebSocket, and admits a good one', async (t) => {
  for (const singlePeerConnection of [true, false]) {
    const room = await startRoom({ singlePeerConnection });
    t.after(() => room.stop());
    const http = room.url.replace('ws', 'http');
    const bad = mintToken({ apiKey: room.apiKey, apiSecret: 'wrong', identity: 'x', room: 'tarn' });
    const validate = singlePeerConnection ? '/rtc/v1/validate' : '/rtc/validate';
    const refused = await fetch(`${http}${validate}?access_token=${bad}`);
    assert.equal(refused.status, 401);
    assert.equal(await refused.text(), 'invalid token signature');
    assert.equal(refused.headers.get('access-control-allow-origin'), '*');
    const admitted = await fetch(`${http}${validate}?access_token=${room.token('x')}`);
    assert.equal(admitted.status, 200);
    // An older server's answer to the one-connection path: the client then falls back.
    if (!singlePeerConnection) assert.equal((await fetch(`${http}/rtc/v1/validate?access_token=${room.token('x')}`)).status, 404);

    const status = await new Promise((resolve) => {
      const ws = new WebSocket(`${room.url}/rtc?access_token=${bad}&auto_subscribe=0&protocol=16`);
      ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
      ws.on('open', () => resolve('open'));
      ws.on('error', () => {});
    });
    assert.equal(status, 401);
    assert.deepEqual(room.status().rooms, []);
  }
});
