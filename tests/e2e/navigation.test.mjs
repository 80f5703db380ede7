// The page's reach beyond its own origin, through the DevTools protocol: script alone can neither
// navigate a window away (about:blank included) nor open anything in the system browser; a web
// address opens only through the opener-scoped command or a new-window request that comes from the
// player's own click. Also the bridge's refusal of payloads nested too deep.
//
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/navigation.test.mjs

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startTarn, waitUntil } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

describe('navigation and new windows from the page', () => {
  let tarn;
  let hud;

  before(async () => {
    tarn = await startTarn({ name: 'navigation' });
    hud = await tarn.program.page('hud');
    await hud.cdp.send('Page.enable');
  });
  after(async () => {
    await tarn?.stop();
  });

  // Script run without a gesture, as the page's own code (or code injected into it) would run.
  const script = (expression) => hud.cdp.send('Runtime.evaluate', { expression, userGesture: false });
  // Reads a value in the page without giving it a gesture (one would let script open windows for
  // a few seconds after).
  const read = async (expression) =>
    (await hud.cdp.send('Runtime.evaluate', { expression, userGesture: false, returnByValue: true })).result.value;

  // Puts a button over the page's top-left corner whose click runs `onClick` (a script text), and
  // clicks it with the mouse through the engine's input pipeline: a real gesture.
  async function click(onClick) {
    await script(`(() => {
      document.getElementById('probe')?.remove();
      const b = document.createElement('button');
      b.id = 'probe';
      b.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:60px;z-index:2147483647';
      b.addEventListener('click', (event) => { ${onClick} });
      document.body.appendChild(b);
    })()`);
    for (const type of ['mousePressed', 'mouseReleased'])
      await hud.cdp.send('Input.dispatchMouseEvent', { type, x: 40, y: 30, button: 'left', clickCount: 1 });
  }

  // A link over the top-left corner, clicked with the mouse.
  async function clickLink(href, target) {
    await script(`(() => {
      document.getElementById('probe')?.remove();
      const a = document.createElement('a');
      a.id = 'probe';
      a.href = ${JSON.stringify(href)};
      ${target ? `a.target = ${JSON.stringify(target)};` : ''}
      a.textContent = 'link';
      a.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:60px;display:block;z-index:2147483647';
      document.body.appendChild(a);
    })()`);
    for (const type of ['mousePressed', 'mouseReleased'])
      await hud.cdp.send('Input.dispatchMouseEvent', { type, x: 40, y: 30, button: 'left', clickCount: 1 });
  }

  const cases = [
    // [what, how, the address the system browser is asked to open or null]; the cases without a
    // gesture come first, as a click lets script open windows for a few seconds after it.
    ['location.href, no gesture', () => script("location.href = 'https://example.test/script-location'"), null],
    ['location.assign of about:blank, no gesture', () => script("location.assign('about:blank')"), null],
    ['location.replace of about:blank, no gesture', () => script("location.replace('about:blank')"), null],
    ['a.click(), no gesture', () => script(`(() => {
        const a = document.createElement('a'); a.href = 'https://example.test/script-click'; document.body.appendChild(a);
        a.click(); a.remove(); })()`), null],
    ['a.click() to a new window, no gesture', () => script(`(() => {
        const a = document.createElement('a'); a.href = 'https://example.test/script-blank'; a.target = '_blank';
        document.body.appendChild(a); a.click(); a.remove(); })()`), null],
    ['window.open, no gesture', () => script("window.open('https://example.test/script-open')"), null],
    ['window.open of about:blank, no gesture', () => script("window.open('about:blank')"), null],
    ['a form posted away, no gesture', () => script(`(() => {
        const f = document.createElement('form'); f.action = 'https://example.test/script-form'; f.method = 'post';
        document.body.appendChild(f); f.submit(); })()`), null],
    ['location.href from a click', () => click("location.href = 'https://example.test/click-location'"), null],
    ['location.href to about:blank from a click', () => click("location.href = 'about:blank'"), null],
    ['a plain link clicked', () => clickLink('https://example.test/click-plain-link'), null],
    ['a link to a new window clicked', () => clickLink('https://example.test/click-blank-link', '_blank'),
      'https://example.test/click-blank-link'],
    ['window.open from a click', () => click("window.open('https://example.test/click-open')"), 'https://example.test/click-open'],
    ['window.open of about:blank from a click', () => click("window.open('about:blank')"), null],
    ['window.open of a file from a click', () => click("window.open('file:///etc/passwd')"), null],
  ];

  test('only a click or the opener command reaches the system browser; the page never leaves its origin', async () => {
    const navigated = [];
    hud.cdp.on('Page.frameNavigated', (p) => navigated.push(p.frame.url));
    const targetsBefore = (await tarn.program.targets()).length;
    await sleep(5500); // the gestures of setting up have expired

    for (const [what, how, opens] of cases) {
      const before = await tarn.profile.openedUrls();
      await how();
      if (opens) {
        await waitUntil(async () => (await tarn.profile.openedUrls()).length > before.length, {
          timeoutMs: 10000,
          what: `the system browser for "${what}"`,
        });
      } else {
        await sleep(1500); // an address opened or a page replaced would show by now
      }
      const after = await tarn.profile.openedUrls();
      assert.deepEqual(after.slice(before.length), opens ? [opens] : [], what);
      assert.equal(await read('location.href'), 'tarn://app/index.html', `${what}: the HUD left its page`);
      assert.ok(await read("document.getElementById('root') !== null"), `${what}: the page is gone`);
      assert.equal((await tarn.program.targets()).length, targetsBefore, `${what}: a window was opened`);
    }
    // The engine commits about:blank without asking the program; the window is taken back to its
    // page at once (checked after each case above). Nothing else ever replaced the document.
    assert.deepEqual(
      navigated.filter((url) => !url.startsWith('tarn://app/') && url !== 'about:blank'),
      [],
      'frames that left the origin',
    );

    // The opener-scoped command opens web addresses, and only those.
    const opened = await hud.evaluate(async () => {
      const bridge = await window.__TARN_BRIDGE__;
      const outcome = async (url) => bridge.openUrl(url).then(() => 'opened', (e) => String(e));
      return [await outcome('https://example.test/command'), await outcome('file:///etc/passwd')];
    });
    assert.equal(opened[0], 'opened');
    assert.match(opened[1], /^Not allowed to open url file:\/\/\/etc\/passwd$/);
    await waitUntil(async () => (await tarn.profile.openedUrls()).includes('https://example.test/command'), {
      what: 'the opener command',
    });
    assert.ok(tarn.program.alive());
  });

  test('page messages above the size limit are refused at once with a clear error', async () => {
    // Each call is answered or given up after 20 s (a guard against hanging, not a measurement):
    // a message this size that is parsed before it is looked at takes longer than that.
    const outcome = await hud.evaluate(async () => {
      const bounded = (promise) =>
        Promise.race([
          promise.then((v) => ({ ok: true, v }), (e) => ({ ok: false, v: e })),
          new Promise((resolve) => setTimeout(() => resolve({ ok: false, v: 'no answer within 20 s' }), 20000)),
        ]);
      const bridge = await window.__TARN_BRIDGE__;
      const rect = { x: 1, y: 2, width: 30, height: 40 };
      const rects = Array.from({ length: 1000000 }, () => rect);
      const big = 'x'.repeat(40 * 1024 * 1024);
      const report = await bounded(bridge.emit('hud-drawn-area', { rects }));
      const command = await bounded(bridge.invoke('friends_search', { q: 'rex', padding: big }));
      // The same through a second channel on the page's transport, as script in the page can send
      // it (it takes the transport's messages from then on).
      const native = await new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (c) => resolve(c.objects.tarn)));
      const replies = new Map();
      native.reply.connect((id, ok, json) => replies.get(id)?.({ ok, v: JSON.parse(json) }));
      const raw = (slot, id, ...args) =>
        new Promise((resolve, reject) => {
          replies.set(id, (r) => (r.ok ? resolve(r.v) : reject(r.v)));
          native[slot](id, ...args);
        });
      return {
        report,
        command,
        rawCommand: await bounded(raw('invoke', 1, 'friends_search', JSON.stringify({ q: 'rex', padding: big }))),
        rawEvent: await bounded(raw('emit_event', 2, 'map-setting', JSON.stringify({ setting: 'zoom', value: big }))),
        after: await bounded(raw('invoke', 3, 'get_keybinds', '{}')),
      };
    });
    const refused = (length) => ({ ok: false, v: `message too large for the bridge: ${length} characters, at most 1048576` });
    assert.deepEqual(outcome.report, refused(JSON.stringify({ rects: Array(1000000).fill({ x: 1, y: 2, width: 30, height: 40 }) }).length + 'hud-drawn-area'.length));
    const padded = JSON.stringify({ q: 'rex', padding: 'x'.repeat(40 * 1024 * 1024) }).length;
    assert.deepEqual(outcome.command, refused(padded + 'friends_search'.length));
    assert.deepEqual(outcome.rawCommand, refused(padded + 'friends_search'.length));
    assert.deepEqual(outcome.rawEvent, refused(JSON.stringify({ setting: 'zoom', value: 'x'.repeat(40 * 1024 * 1024) }).length + 'map-setting'.length));
    assert.equal(outcome.after.ok, true, JSON.stringify(outcome.after));
    assert.equal(outcome.after.v.toggleHud, 'F1');
    assert.ok(tarn.program.alive(), 'the program is still running');
  });

  test('payloads nested too deep are refused with a clear error and change nothing', async () => {
    // Raw JSON text straight to the bridge object, as script in the page can send it: a second
    // channel on the page's transport (the page's own bridge is not used after the test above).
    const outcome = await hud.evaluate(async () => {
      const deep = '['.repeat(100000) + '"F3"' + ']'.repeat(100000);
      const native = await new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (c) => resolve(c.objects.tarn)));
      const replies = new Map();
      native.reply.connect((id, ok, json) => replies.get(id)?.({ ok, v: JSON.parse(json) }));
      const call = (slot, id, ...args) =>
        new Promise((resolve) => {
          replies.set(id, resolve);
          native[slot](id, ...args);
        });
      return {
        command: await call('invoke', 1, 'set_keybinds',
          `{"keybinds":{"pushToTalk":${deep},"pushToMute":"","toggleMic":"","toggleDeafen":""}}`),
        event: await call('emit_event', 2, 'voice-action', deep),
        after: await call('invoke', 3, 'get_keybinds', '{}'),
      };
    });
    assert.deepEqual(outcome.command, {
      ok: false,
      v: 'invalid args for command `set_keybinds`: JSON nested deeper than 64 levels',
    });
    assert.deepEqual(outcome.event, { ok: false, v: 'invalid payload for event `voice-action`: JSON nested deeper than 64 levels' });
    assert.equal(outcome.after.ok, true);
    assert.equal(outcome.after.v.pushToTalk, '');
    assert.ok(tarn.program.alive(), 'the program is still running');
  });
});
