// Browser test of the voice room's microphone: the page's LiveKit adapter over the pinned
// livekit-client, with the page's microphone processor on the track as the voice client puts it, in
// Debian's Chromium with a fake microphone that plays speech. A second participant of the local voice
// room (tools/voice-room) measures what it receives: the loudest sample of the first one's audio
// over a window, through device switches, muting and stops of the capture. Run with
// `node e2e/micRoom.mjs` (it builds its own page).
import { join } from 'node:path';
import { launchBrowser, speechFile, startPageServer } from '../../tools/voice-room/src/browser-participant.mjs';
import { buildTestPage, scratch } from './audioPage.mjs';
import { serve } from './server.mjs';
import { startLocalVoiceRoom } from './voiceRoom.mjs';

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// speech normalised to -3 dBFS: what arrives of it peaks far above this; silence stays far below
const heard = 0.05;
const silent = 0.01;

/**
 * The speaker (the page under test) and the listener (a plain participant that publishes
 * nothing), both in the room; `level()` is the loudest sample of the speaker at the listener.
 */
async function pair({ room, browser, pageUrl, identity }) {
  const listener = await browser.page();
  await listener.join({ url: room.url, token: room.token(`${identity}-listener`), singlePeerConnection: true, publish: false });
  const context = await browser.browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto(pageUrl);
  await page.waitForFunction(() => window.__micRoom !== undefined);
  await page.evaluate(([url, token]) => window.__micRoom.join(url, token), [room.url, room.token(identity)]);
  const mic = (name, ...args) => page.evaluate(([n, a]) => window.__micRoom[n](...a), [name, args]);
  const level = async (ms = 1500) => (await listener.levels(ms))[identity] ?? 0;
  /** Waits until the listener hears the speaker, once what was on its way before has played; gives the level. */
  const untilHeard = async (what) => {
    await sleep(1000);
    const deadline = Date.now() + 15000;
    let last = 0;
    while (Date.now() < deadline) {
      last = await level();
      if (last > heard) return last;
    }
    throw new Error(`${what}: the listener hears nothing of the speaker (level ${last.toFixed(4)})`);
  };
  /** The speaker must stay silent at the listener through a whole window, once the path has drained. */
  const staysSilent = async (what) => {
    await sleep(1000);
    const l = await level(2500);
    check(l < silent, `${what}: the listener still hears the speaker (level ${l.toFixed(4)})`);
    return l;
  };
  const done = async () => {
    check(problems.length === 0, problems.join('; '));
    const violations = await page.evaluate(() => window.__cspViolations);
    check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
    await page.evaluate(() => window.__micRoom.leave());
    await context.close();
    await listener.close();
  };
  return { mic, level, untilHeard, staysSilent, done };
}

const fmt = (l) => l.toFixed(3);

test('another microphone during a call: the listener hears the new capture; muting silences it and unmuting brings it back', async (env) => {
  const a = await pair({ ...env, identity: 'switcher' });
  const before = await a.untilHeard('before the switch');
  const first = await a.mic('state');
  const other = (await a.mic('inputs')).find((id) => id !== first.device);
  check(other, `no second microphone to switch to (${first.device})`);
  check((await a.mic('switchInput', other, true)) === 'ok', 'the switch failed');
  const after = await a.untilHeard(`after the switch (before it ${fmt(before)})`);
  const switched = await a.mic('state');
  check(switched.device === other && switched.capture === 'live', `the processor runs on ${switched.device} (${switched.capture})`);
  check(switched.sent === 'live', `what is sent has ${switched.sent}`);
  check(JSON.stringify(switched.liveCaptures) === JSON.stringify([other]), `captures running after the switch: ${switched.liveCaptures}`);
  check((await a.mic('setMicrophone', false)) === 'ok', 'muting failed');
  const muted = await a.staysSilent('muted');
  check((await a.mic('setMicrophone', true)) === 'ok', 'unmuting failed');
  const unmuted = await a.untilHeard('unmuted');
  await a.done();
  return `before ${fmt(before)}, after the switch ${fmt(after)}, muted ${fmt(muted)}, unmuted ${fmt(unmuted)}`;
});

// The fail-closed path of turning the microphone off: the capture itself is stopped, whether the
// room client's own turning off never answered or answered late. The stop must end the capture
// (and so silence the listener) and leave what is sent able to carry the next capture: enabling
// the microphone again, on the input chosen meanwhile, brings the sound back.
for (const { name, muteFirst } of [
  { name: 'the turning off never answered', muteFirst: false },
  { name: 'the turning off answered late', muteFirst: true },
]) {
  test(`a stopped capture (${name}) silences the listener; enabling again on another input brings the sound back`, async (env) => {
    const a = await pair({ ...env, identity: muteFirst ? 'late' : 'stuck' });
    const before = await a.untilHeard('before the stop');
    if (muteFirst) check((await a.mic('setMicrophone', false)) === 'ok', 'muting failed');
    const first = await a.mic('state');
    check((await a.mic('stopCapture')) === true, 'the stop did not report the capture ended');
    const stopped = await a.staysSilent('after the stop');
    const other = (await a.mic('inputs')).find((id) => id !== first.device);
    check((await a.mic('switchInput', other, true)) === 'ok', 'choosing an input while stopped failed');
    const off = await a.mic('state');
    check((await a.mic('setMicrophone', true)) === 'ok', 'enabling again failed');
    const again = await a.untilHeard(`enabled again (stopped ${fmt(stopped)})`);
    check(off.capture === 'ended' && off.liveCaptures.length === 0, `a capture runs while the microphone is off: ${JSON.stringify(off)}`);
    const back = await a.mic('state');
    check(back.device === other && back.capture === 'live' && back.sent === 'live', `after enabling: ${JSON.stringify(back)}`);
    await a.done();
    return `before ${fmt(before)}, stopped ${fmt(stopped)}, enabled again ${fmt(again)}`;
  });
}

test('a microphone chosen while muted is heard from the next unmute', async (env) => {
  const a = await pair({ ...env, identity: 'muted-switcher' });
  const before = await a.untilHeard('before muting');
  const first = await a.mic('state');
  check((await a.mic('setMicrophone', false)) === 'ok', 'muting failed');
  const other = (await a.mic('inputs')).find((id) => id !== first.device);
  check((await a.mic('switchInput', other, true)) === 'ok', 'the switch while muted failed');
  const muted = await a.staysSilent('muted after the switch');
  check((await a.mic('setMicrophone', true)) === 'ok', 'unmuting failed');
  const unmuted = await a.untilHeard('unmuted on the new microphone');
  const back = await a.mic('state');
  check(back.device === other && back.sent === 'live', `after unmuting: ${JSON.stringify(back)}`);
  check(JSON.stringify(back.liveCaptures) === JSON.stringify([other]), `captures running after unmuting: ${back.liveCaptures}`);
  await a.done();
  return `before ${fmt(before)}, muted ${fmt(muted)}, unmuted ${fmt(unmuted)}`;
});

// An enabling whose room client opens a new capture and runs the processor on it, but is then kept
// waiting at the connection. The microphone must be told sending exactly when the listener can hear
// it, so that the panel never shows "Muted" over it: at once when the track was left unmuted (a
// turning off that never answered, then the capture stopped), and only once the room hears of the
// unmuting when the track was muted first (the room forwards nothing of a muted track).
for (const { name, muteFirst } of [
  { name: 'the turning off never answered', muteFirst: false },
  { name: 'muted first', muteFirst: true },
]) {
  test(`a stopped capture (${name}) enabled again while the connection waits: told sending exactly when heard`, async (env) => {
    const a = await pair({ ...env, identity: muteFirst ? 'waiting-muted' : 'waiting' });
    const before = await a.untilHeard('before the stop');
    if (muteFirst) check((await a.mic('setMicrophone', false)) === 'ok', 'muting failed');
    check((await a.mic('stopCapture')) === true, 'the stop did not report the capture ended');
    const stopped = await a.staysSilent('after the stop');
    await a.mic('holdSenders');
    await a.mic('enableWatched');
    const waiting = muteFirst ? await a.staysSilent('muted, while the enabling waits') : await a.untilHeard('while the enabling waits');
    const w = await a.mic('watched');
    const held = await a.mic('state');
    check(w.answer === 'pending', `the enabling answered (${w.answer}) while the connection was held`);
    check(held.capture === 'live', `the processor runs on no live capture while the enabling waits: ${JSON.stringify(held)}`);
    check(w.shown === (muteFirst ? 'muted' : 'live'), `the listener ${muteFirst ? 'hears nothing' : 'hears the microphone'} while it is told ${w.shown}`);
    await a.mic('releaseSenders');
    const deadline = Date.now() + 10000;
    let end = w;
    while (end.answer === 'pending' && Date.now() < deadline) {
      await sleep(100);
      end = await a.mic('watched');
    }
    check(end.answer === 'ok' && end.shown === 'live', `once released the enabling gave ${end.answer}, told ${end.shown}`);
    const after = await a.untilHeard('once the enabling answered');
    await a.done();
    return `before ${fmt(before)}, stopped ${fmt(stopped)}, while waiting ${fmt(waiting)}, after ${fmt(after)}`;
  });
}

test('a microphone that cannot be opened leaves the running capture sending', async (env) => {
  const a = await pair({ ...env, identity: 'missing' });
  await a.untilHeard('before the switch');
  const first = await a.mic('state');
  const result = await a.mic('switchInput', 'no-such-microphone', true);
  check(result !== 'ok', 'a switch to a missing microphone reported success');
  const kept = await a.mic('state');
  check(kept.device === first.device && JSON.stringify(kept.liveCaptures) === JSON.stringify([first.device]), `after the failed switch: ${JSON.stringify(kept)}`);
  const level = await a.untilHeard('after the failed switch');
  await a.done();
  return `${result}; level ${fmt(level)}`;
});

async function main() {
  const work = await scratch();
  const site = join(work.dir, 'site');
  await buildTestPage('mic-room-page', site);
  const server = await serve({ root: site });
  const room = await startLocalVoiceRoom();
  const participants = await startPageServer();
  const browser = await launchBrowser({
    audioFile: speechFile(work.dir),
    pageUrl: participants.url,
    extraArgs: [`--ignore-certificate-errors-spki-list=${room.spki}`],
  });
  const env = { room, browser, pageUrl: `http://127.0.0.1:${server.address().port}/` };
  let failed = 0;
  try {
    for (const t of tests) {
      const started = Date.now();
      try {
        const note = await t.fn(env);
        console.log(`ok   ${t.name} (${Date.now() - started} ms)${note ? `: ${note}` : ''}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}: ${e.message}`);
      }
    }
  } finally {
    await browser.close();
    await participants.stop();
    await room.server.close();
    server.close();
    await work.done();
  }
  console.log(`${tests.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
