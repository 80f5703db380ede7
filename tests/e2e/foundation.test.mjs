// The real program under a private X server: it starts, shows its page in the HUD window, answers
// the page's commands (and rejects bad calls with the exact texts), broadcasts events to every
// window, serves its embedded files byte for byte with the content-security policy, refuses to
// leave its own origin, and writes nothing but "[area] …" diagnostics to its error stream.
//
//   TARN_BINARY=build-dev/tarn TARN_FRONTEND_DIST=frontend/dist node --experimental-websocket --test tests/e2e/foundation.test.mjs

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { E2E_DIR, startTarn } from './harness.mjs';

const DIST = process.env.TARN_FRONTEND_DIST || path.join(E2E_DIR, '..', '..', 'frontend', 'dist');

const PRODUCTION_POLICY =
  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
  "img-src 'self' data: blob: http://127.0.0.1:* https:; media-src 'self' blob: mediastream:; " +
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https: wss:; worker-src 'self' blob:; " +
  "child-src 'self' blob:; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";

function distFiles(dir = DIST, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...distFiles(path.join(dir, entry.name), rel));
    else if (entry.isFile()) out.push(rel);
  }
  return out.sort();
}

// The content types the engine needs to use each kind of file (module scripts, style sheets,
// compiled WebAssembly, sounds, images).
const CONTENT_TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
  '.mp3': 'audio/mpeg',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest();

// SHA-256 (hex) and size of a file of the page's origin, loaded in the page with XMLHttpRequest
// (fetch() of the program's own scheme does not work in this engine) and hashed there.
function servedDigest(requestPath) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', requestPath);
    xhr.responseType = 'arraybuffer';
    xhr.onload = async () => {
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', xhr.response));
      resolve({
        status: xhr.status,
        type: xhr.getResponseHeader('content-type'),
        size: xhr.response.byteLength,
        sha256: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join(''),
      });
    };
    xhr.onerror = () => reject(`loading ${requestPath} failed`);
    xhr.send();
  });
}

// How a request for a path ends: 'load' with the status, or 'error' (what a missing file gives on
// the program's own scheme).
function requestOutcome(requestPath) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', requestPath);
    xhr.onload = () => resolve({ outcome: 'load', status: xhr.status });
    xhr.onerror = () => resolve({ outcome: 'error', status: xhr.status });
    xhr.send();
  });
}

describe('the program', () => {
  let tarn;
  let hud;

  before(async () => {
    tarn = await startTarn({ name: 'foundation' });
    hud = await tarn.program.page('hud');
  });

  after(async () => {
    await tarn?.stop();
  });

  test('the HUD page loads from the program’s own origin with its bridge', async () => {
    assert.equal(hud.label, 'hud');
    assert.equal(await hud.evaluate('location.origin'), 'tarn://app');
  });

  test('hud_state answers {"visible": false} as an object, ignoring members it does not take', async () => {
    for (const args of [undefined, {}, { visible: true, extra: [1] }]) {
      const answer = await hud.invoke('hud_state', args);
      assert.deepEqual(answer, { ok: true, value: { visible: false } }, `args ${JSON.stringify(args)}`);
    }
  });

  test('a name that is not exactly one of the commands is not found', async () => {
    const names = ['no_such_command', 'HUD_STATE', 'Hud_state', 'hud_state ', ' hud_state', 'hud_stat', 'hud', 'hud_state_', ''];
    for (const name of names) {
      assert.deepEqual(await hud.invoke(name), { ok: false, value: `Command ${name} not found` }, `name ${JSON.stringify(name)}`);
    }
  });

  test('set_hud_visible rejects a missing or ill-typed argument and changes nothing', async () => {
    const prefix = 'invalid args `visible` for command `set_hud_visible`: invalid type: ';
    const cases = [
      [{ visible: 'true' }, `${prefix}string "true", expected a boolean`],
      [{ visible: 1 }, `${prefix}integer \`1\`, expected a boolean`],
      [{ visible: null }, `${prefix}null, expected a boolean`],
      [{}, 'command set_hud_visible missing required key visible'],
      [{ Visible: true }, 'command set_hud_visible missing required key visible'],
      [undefined, 'command set_hud_visible missing required key visible'],
    ];
    const changes = await hud.capture('hud-state');
    for (const [args, text] of cases) {
      assert.deepEqual(await hud.invoke('set_hud_visible', args), { ok: false, value: text }, `args ${JSON.stringify(args)}`);
      assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });
    }
    // A well-formed call with a member the command does not take is answered (and, the HUD being
    // passive already, changes nothing either).
    assert.deepEqual(await hud.invoke('set_hud_visible', { visible: false, other: 'x' }), { ok: true, value: null });
    assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });

    // Events reach the page in the order they are sent: once a marker sent after the calls has
    // arrived, a "hud-state" any of them caused would have arrived before it.
    const barrier = await hud.capture('e2e-barrier');
    await hud.emit('e2e-barrier', { done: true });
    await barrier.waitFor({ done: true });
    assert.deepEqual(await changes.values(), [], 'no "hud-state" event');
    await Promise.all([changes.stop(), barrier.stop()]);
  });

  const PAYLOAD = { text: 'ä "quoted" \\ line\nbreak', n: 1.5, big: 2 ** 40, list: [1, null, true, 'x'], nested: { a: {} } };

  test('an event a window emits reaches that window with its payload intact', async () => {
    const events = await hud.capture('e2e-self');
    const payload = { ...PAYLOAD, nonce: crypto.randomUUID() };
    await hud.emit('e2e-self', payload);
    assert.deepEqual(await events.waitFor({ nonce: payload.nonce }), payload);
    await events.stop();
  });

  test('an event emitted by one window reaches every window, the emitter included', async (t) => {
    const opened = await hud.invoke('open_debug_window');
    if (!opened.ok && opened.value === 'Command open_debug_window not found') {
      t.skip('needs the debug window');
      return;
    }
    assert.deepEqual(opened, { ok: true, value: null });
    const debug = await tarn.program.page('debug');
    // Both windows may call every command.
    assert.deepEqual(await debug.invoke('hud_state'), { ok: true, value: { visible: false } });

    const pages = { hud, debug };
    for (const [from, emitter] of Object.entries(pages)) {
      const captures = Object.fromEntries(
        await Promise.all(Object.entries(pages).map(async ([label, page]) => [label, await page.capture('e2e-broadcast')])),
      );
      const payload = { ...PAYLOAD, from, nonce: crypto.randomUUID() };
      await emitter.emit('e2e-broadcast', payload);
      for (const [label, capture] of Object.entries(captures)) {
        const seen = await capture.waitFor({ nonce: payload.nonce });
        assert.deepEqual(seen, payload, `emitted by ${from}, seen by ${label}`);
        assert.equal((await capture.values()).length, 1, `emitted by ${from}, delivered once to ${label}`);
        await capture.stop();
      }
    }
  });

  test('every embedded file is served byte-equal to the page build; index.html carries the policy', async () => {
    const files = distFiles();
    assert.ok(files.includes('/index.html'), `no index.html in ${DIST}`);
    for (const file of files.filter((f) => f !== '/index.html')) {
      const bytes = fs.readFileSync(path.join(DIST, file));
      const { type, ...served } = await hud.evaluate(servedDigest, file);
      assert.deepEqual(served, { status: 200, size: bytes.length, sha256: sha256(bytes).toString('hex') }, file);
      const expectedType = CONTENT_TYPES[path.extname(file)];
      if (expectedType) assert.equal(type, expectedType, `content type of ${file}`);
    }

    // index.html: the build's file with one policy element placed into <head>.
    const original = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
    assert.equal((await hud.evaluate(servedDigest, '/index.html')).type, 'text/html');
    const served = (await hud.loadBytes('/index.html')).toString('utf8');
    const meta = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"\s*\/?>/g;
    const found = [...served.matchAll(meta)];
    assert.equal(found.length, 1, 'exactly one policy element');
    assert.equal(served.replace(meta, ''), original, 'index.html is otherwise unchanged');
    const firstScript = served.toLowerCase().indexOf('<script');
    if (firstScript >= 0) assert.ok(served.indexOf(found[0][0]) < firstScript, 'the policy precedes every script');
    const policy = found[0][1].replaceAll('&quot;', '"').replaceAll('&amp;', '&');

    // The production policy, with one hash per script file of the build added to script-src.
    const hashes = files
      .filter((f) => f.endsWith('.js'))
      .map((f) => `'sha256-${sha256(fs.readFileSync(path.join(DIST, f))).toString('base64')}'`);
    const directives = policy.split('; ');
    const scriptSrc = directives.findIndex((d) => d.startsWith('script-src '));
    const sources = directives[scriptSrc].split(' ').slice(1);
    const listed = sources.filter((s) => s.startsWith("'sha256-"));
    assert.deepEqual([...listed].sort(), [...hashes].sort(), 'script-src lists the hash of each script file');
    directives[scriptSrc] = ['script-src', ...sources.filter((s) => !s.startsWith("'sha256-"))].join(' ');
    assert.equal(directives.join('; '), PRODUCTION_POLICY);
    assert.ok(!/sha256-/.test(directives.join('; ')), 'hashes only in script-src');

    // The live document carries the same policy.
    assert.equal(
      await hud.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content),
      policy,
    );
  });

  test('a request for a path that is not embedded fails and the program keeps running', async () => {
    for (const requestPath of ['/no-such-file.js', '/assets/', '/INDEX.HTML', '/index.html/more', '/assets/../../etc/passwd', '/%2e%2e/index.htm']) {
      assert.deepEqual(await hud.evaluate(requestOutcome, requestPath), { outcome: 'error', status: 0 }, requestPath);
    }
    assert.ok(tarn.program.alive(), 'the program is running');
    assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });
  });

  test('navigation to another origin is refused and the page stays on tarn://app', async () => {
    const cdp = hud.cdp;
    await cdp.send('Page.enable');
    const seen = [];
    const offs = ['Page.frameNavigated'].map((m) => cdp.on(m, (p) => seen.push(`${m} ${p.frame.url}`)));
    // The attempt is over once loading stops after the page asked to leave.
    const settled = new Promise((resolve) => {
      let requested = false;
      const offRequested = cdp.on('Page.frameRequestedNavigation', (p) => {
        if (p.url.startsWith('https://example.invalid/')) requested = true;
      });
      const offStopped = cdp.on('Page.frameStoppedLoading', () => {
        if (!requested) return;
        offRequested();
        offStopped();
        resolve();
      });
    });
    const timeout = new Promise((_, reject) =>
      setTimeout(() => reject(new Error('the navigation attempt did not settle within 20 s')), 20000).unref(),
    );
    // As a page script would do it, without a player's gesture.
    await cdp.send('Runtime.evaluate', { expression: "location.href = 'https://example.invalid/'", userGesture: false });
    await Promise.race([settled, timeout]);
    offs.forEach((off) => off());

    assert.deepEqual(seen, [], 'the document was not replaced');
    assert.equal(await hud.evaluate('location.href'), 'tarn://app/index.html');
    assert.ok(
      (await tarn.program.targets()).every((t) => t.url.startsWith('tarn://app/')),
      'every page is still on the program’s origin',
    );
    assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });
  });

  test('the error stream holds only "[area] …" diagnostics', async () => {
    // Lines the test itself causes by switching on remote debugging.
    const port = tarn.program.port;
    const fromRemoteDebugging = [
      new RegExp(`^DevTools listening on ws://127\\.0\\.0\\.1:${port}/devtools/browser/[0-9a-f-]+$`),
      new RegExp(`^Remote debugging server started successfully\\. Try pointing a Chromium-based browser to http://127\\.0\\.0\\.1:${port}$`),
    ];
    const lines = tarn.program.stderrLines;
    const stray = lines.filter((line, i) => {
      if (/^\[[a-z][a-z0-9_-]*\] \S/.test(line)) return false;
      if (fromRemoteDebugging.some((re) => re.test(line))) return false;
      if (line === '' && fromRemoteDebugging[0].test(lines[i + 1] ?? '')) return false; // printed with a blank line before it
      return true;
    });
    assert.deepEqual(stray, [], 'lines other than "[area] …" diagnostics');
    assert.ok(tarn.program.alive(), 'the program is still running');
  });
});
