// The pinned LiveKit client in Debian's Chromium against the room: joins in both signalling modes,
// audio both ways (an analyser on what each page receives), attributes, mute, refused tokens and
// a duplicate identity. Run inside a network namespace with only loopback up (see
// in-loopback-netns.sh): every packet stays on 127.0.0.1.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, sleep, speechFile, startPageServer, startRoom, waitFor } from './support.mjs';

// Loudness (0 to 1) a page must receive from each other participant while they speak; silence
// measures 0, the speech file about 0.3 to 0.9.
const HEARD = 0.05;
const SILENT = 0.01;

let browser;
let pages;
before(async () => {
  pages = await startPageServer();
  browser = await launchBrowser({ audioFile: speechFile(), pageUrl: pages.url });
});
after(async () => {
  await browser?.close();
  await pages?.stop();
});

async function join(room, identity, { singlePeerConnection = true, ...token } = {}) {
  const page = await browser.page();
  await page.join({ url: room.url, token: room.token(identity, token), singlePeerConnection });
  return page;
}

/** Every page hears every other page above the floor (waits for the audio to arrive first). */
async function assertAllHear(members) {
  for (const [name, page] of Object.entries(members)) {
    const others = Object.keys(members).filter((n) => n !== name);
    const levels = await waitFor(
      async () => {
        const l = await page.levels(1500);
        return others.every((o) => (l[o] ?? 0) > HEARD) && l;
      },
      { timeoutMs: 20000, what: `${name} to hear ${others.join(', ')}` },
    ).catch(async (error) => {
      throw new Error(`${error.message}; levels ${JSON.stringify(await page.levels(1000))}`);
    });
    for (const o of others) assert.ok(levels[o] > HEARD, `${name} hears ${o}: ${levels[o]}`);
  }
}

const forwarded = (room, identity) => room.participant(identity)?.tracks[0]?.packetsForwarded ?? 0;

test('one peer connection: two, then three participants hear each other; speakers, attributes, mute', async (t) => {
  const room = await startRoom();
  t.after(() => room.stop());
  const alice = await join(room, 'alice', { name: 'Alice', metadata: '{"steamId":"1"}', attributes: { voiceDeafened: '0' } });
  const bob = await join(room, 'bob');
  await assertAllHear({ alice, bob });

  const status = room.participant('alice');
  assert.equal(status.signalling, 'single-pc');
  assert.equal(status.tracks.length, 1);
  assert.deepEqual(status.tracks[0].subscribers, ['bob']);
  const seenByBob = (await bob.state()).remote.find((p) => p.identity === 'alice');
  assert.equal(seenByBob.name, 'Alice');
  assert.equal(seenByBob.metadata, '{"steamId":"1"}');
  assert.deepEqual(seenByBob.attributes, { voiceDeafened: '0' });
  // Active speakers come from the audio levels of what the room receives.
  await waitFor(async () => (await bob.state()).speakers.includes('alice'), { what: 'alice among the speakers' });

  // An attribute update resolves once the sender sees it, and reaches the others.
  await alice.setAttributes({ voiceDeafened: '1', voiceBroadcastAll: '1' });
  assert.deepEqual((await alice.state()).local.attributes, { voiceDeafened: '1', voiceBroadcastAll: '1' });
  await waitFor(async () => (await bob.state()).remote.find((p) => p.identity === 'alice')?.attributes.voiceBroadcastAll === '1', { what: 'bob to see the attribute' });

  // Mute: the others see it, and the room forwards nothing more of that track.
  await alice.setMicrophone(false);
  await waitFor(async () => (await bob.state()).remote.find((p) => p.identity === 'alice')?.micMuted === true, { what: 'bob to see alice muted' });
  assert.equal(room.participant('alice').tracks[0].muted, true);
  await sleep(300);
  const frozen = forwarded(room, 'alice');
  const quiet = await bob.levels(1500);
  assert.equal(forwarded(room, 'alice'), frozen, 'a muted track is not forwarded');
  assert.ok((quiet.alice ?? 0) < SILENT, `bob still hears alice while muted: ${quiet.alice}`);
  await waitFor(async () => !(await bob.state()).speakers.includes('alice'), { what: 'alice to stop speaking' });
  await alice.setMicrophone(true);
  await waitFor(() => forwarded(room, 'alice') > frozen + 20, { what: 'forwarding to resume' });

  // A third participant joins a room that already talks: the others need a new receive slot.
  const carol = await join(room, 'carol');
  await assertAllHear({ alice, bob, carol });
  assert.deepEqual(room.participant('carol').tracks[0].subscribers.sort(), ['alice', 'bob']);

  await carol.leave();
  await waitFor(async () => !(await alice.state()).remote.some((p) => p.identity === 'carol'), { what: 'carol to leave' });
  assert.equal(room.participant('carol'), undefined);
  for (const p of [alice, bob, carol]) assert.deepEqual(p.problems, []);
  await Promise.all([alice.close(), bob.close(), carol.close()]);
});

test('two peer connections: the fallback from an older server, and a client that asks for it; three hear each other', async (t) => {
  const room = await startRoom({ singlePeerConnection: false });
  t.after(() => room.stop());
  const alice = await join(room, 'alice'); // tries one connection, falls back
  const bob = await join(room, 'bob', { singlePeerConnection: false });
  await assertAllHear({ alice, bob });
  const carol = await join(room, 'carol');
  await assertAllHear({ alice, bob, carol });
  for (const who of ['alice', 'bob', 'carol']) {
    const p = room.participant(who);
    assert.equal(p.signalling, 'dual-pc');
    assert.equal(p.subscriberState, 'connected');
  }
  await Promise.all([alice.close(), bob.close(), carol.close()]);
});

test('refused tokens never join; a second join with the same identity ends the older connection', async (t) => {
  const room = await startRoom();
  t.after(() => room.stop());
  const alice = await join(room, 'alice');
  for (const [what, token] of [
    ['expired', { ttlSeconds: -30 }],
    ['without the room grant', { grant: { roomJoin: false } }],
  ]) {
    const page = await browser.page();
    const error = await page.join({ url: room.url, token: room.token('mallory', token), singlePeerConnection: true }).then(
      () => null,
      (e) => e.message,
    );
    assert.match(error ?? 'joined', /not allowed|token|401/i, `${what}: ${error}`);
    assert.equal((await page.state()).connection, 'disconnected');
    await page.close();
  }
  assert.deepEqual(room.status().rooms[0].participants.map((p) => p.identity), ['alice']);
  assert.ok(!(await alice.state()).remote.some((p) => p.identity === 'mallory'));

  const bob = await join(room, 'bob');
  const bobAgain = await join(room, 'bob');
  await waitFor(async () => (await bob.state()).disconnectReason === 'DUPLICATE_IDENTITY', { what: 'the older bob to be dropped' });
  assert.equal((await bobAgain.state()).connection, 'connected');
  assert.equal(room.status().rooms[0].participants.filter((p) => p.identity === 'bob').length, 1);
  await assertAllHear({ alice, bob: bobAgain });
  await Promise.all([alice.close(), bob.close(), bobAgain.close()]);
});
