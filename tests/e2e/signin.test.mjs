// Browser sign-in in the real program, against the local companion service: the sign-in plate asks
// the system browser to open the service's sign-in page with a fresh state and the loopback
// callback's port; the service's redirect back to the callback signs the player in (the page hears
// "auth-changed", auth_status names the Steam ID the service issued); callbacks with a wrong Host
// or a wrong state are refused without ending the sign-in; the token lives in the Secret Service
// and survives a restart; logout forgets it. A Secret Service that never answers holds nothing up.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/signin.test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fsp from 'node:fs/promises';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { SESSION_TOKEN, hudVisible, lookupSecret, startFakeService, startTarn, waitUntil } from './harness.mjs';

const STEAM_ID = '76561198087654321';

// One request, redirects not followed: { status, headers, body }.
function request(url, { headers = {}, ca, method = 'GET' } = {}) {
  const target = new URL(url);
  const client = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.request(target, { method, headers, ca, agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.setTimeout(15000, () => req.destroy(new Error(`no answer from ${target.origin} within 15 s`)));
    req.on('error', reject);
    req.end();
  });
}

const title = (html) => html.match(/<title>([^<]*)<\/title>/)?.[1] ?? null;

describe('browser sign-in in the real program', () => {
  let service;
  let tarn;
  let hud;

  // The sign-in plate: its alert (or null), its button's text and whether it is disabled.
  const plate = () =>
    hud.evaluate(() => {
      const b = document.querySelector('.signin-plate button');
      const alert = document.querySelector('.signin-plate [role="alert"]');
      return b ? { alert: alert ? alert.textContent : null, button: b.textContent.trim(), disabled: b.disabled } : null;
    });
  // The stand-in opener: records the address as the harness's does, then runs these lines.
  const stubOpener = async (lines) => {
    const log = path.join(tarn.profile.root, 'opened-urls.txt');
    const script = ['#!/bin/sh', `printf '%s\\n' "$*" >> '${log}'`, ...lines, ''].join('\n');
    await fsp.writeFile(path.join(tarn.profile.root, 'bin', 'xdg-open'), script, { mode: 0o755 });
  };
  const failureLines = (failure) => tarn.program.stderrLines.filter((l) => l === `[auth] failed to start login: ${failure}`).length;

  before(async () => {
    service = await startFakeService({ steamId: STEAM_ID });
    tarn = await startTarn({ name: 'signin', display: { keyring: true } });
    hud = await tarn.program.page('hud');
  });

  after(async () => {
    await tarn?.stop();
    await service?.stop();
  });

  test('without a token the player is signed out', async () => {
    assert.equal(await lookupSecret(tarn.display, SESSION_TOKEN), null);
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: false } });
    assert.deepEqual(await hud.invoke('friends_list'), { ok: false, value: 'not signed in' });
  });

  test('signing in from the plate: browser, service, loopback callback; refused callbacks keep it waiting', async () => {
    await hud.invoke('toggle_hud');
    const button = () =>
      hud.evaluate(() => {
        const b = document.querySelector('.signin-plate button');
        return b ? { text: b.textContent.trim(), disabled: b.disabled } : null;
      });
    assert.deepEqual(await waitUntil(button, { what: 'the sign-in plate' }), { text: 'Sign in with Steam', disabled: false });

    const authChanged = await hud.capture('auth-changed');
    await hud.evaluate(() => document.querySelector('.signin-plate button').click());
    const [opened] = await waitUntil(async () => {
      const urls = await tarn.profile.openedUrls();
      return urls.length ? urls : null;
    }, { what: 'the browser asked to open the sign-in page' });
    assert.deepEqual(await button(), { text: 'Waiting for browser…', disabled: true });

    // The login URL: the service's start page, the percent-encoded loopback redirect and the state.
    const m = opened.match(/^https:\/\/127\.0\.0\.1:8443\/api\/auth\/desktop\/start\?redirect=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcallback&state=([A-Za-z0-9]{24})$/);
    assert.ok(m, `login URL ${opened}`);
    const port = Number(m[1]);
    const state = m[2];
    const callback = `http://127.0.0.1:${port}/callback`;

    // A callback under another host name (a rebinding attempt) is refused with 403 and nothing else.
    const wrongHost = await request(`${callback}?token=stolen&state=${state}`, { headers: { Host: `localhost:${port}` } });
    assert.equal(wrongHost.status, 403);
    assert.equal(wrongHost.body, '');
    // A wrong state gets the failure page.
    const wrongState = await request(`${callback}?token=stolen&state=${state.slice(1)}x`);
    assert.equal(wrongState.status, 200);
    assert.equal(title(wrongState.body), 'Login failed');
    assert.equal(await lookupSecret(tarn.display, SESSION_TOKEN), null, 'nothing stored');
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: false } });

    // The browser: the service's page redirects to the callback with the token it issued.
    const start = await request(opened, { ca: service.ca });
    assert.equal(start.status, 302);
    const location = new URL(start.headers.location);
    assert.equal(`${location.origin}${location.pathname}`, callback);
    assert.equal(location.searchParams.get('state'), state);
    const issued = location.searchParams.get('token');
    assert.ok(issued, 'the redirect carries a token');

    const back = await request(location.href);
    assert.equal(back.status, 200);
    assert.equal(title(back.body), 'Signed in');
    assert.equal(back.headers['cache-control'], 'no-store, max-age=0');
    assert.equal(back.headers['referrer-policy'], 'no-referrer');
    assert.equal(back.body.includes(issued), false, 'the token is not echoed into the page');

    await authChanged.waitFor(() => true);
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: true, steamId: STEAM_ID } });
    assert.equal(await lookupSecret(tarn.display, SESSION_TOKEN), issued, 'the issued token is in the Secret Service');
    // The plate gives way to the panels, and requests now carry the session.
    await waitUntil(() => hud.evaluate(() => !document.querySelector('.signin-plate') && !!document.querySelector('.hud-layer.mode-open')), {
      what: 'the panels in place of the plate',
    });
    const friends = await waitUntil(async () => {
      const answer = await hud.invoke('friends_list');
      return answer.ok ? answer.value : null;
    }, { what: 'friends_list answered' });
    assert.deepEqual(friends.friends.map((f) => f.name), ['Pterra', 'Stego Steve']);

    // The sign-in is over: the callback listener is gone.
    await assert.rejects(request(location.href), (error) => error.code === 'ECONNREFUSED');
    // The token appears in no diagnostic.
    assert.deepEqual(tarn.program.stderrLines.filter((l) => l.includes(issued)), []);
    await hud.invoke('toggle_hud');
    await authChanged.stop();
  });

  test('the token survives a restart of the program', async () => {
    const before = await lookupSecret(tarn.display, SESSION_TOKEN);
    assert.ok(before, 'signed in before the restart');
    await tarn.restart();
    hud = await tarn.program.page('hud');
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: true, steamId: STEAM_ID } });
    const answer = await hud.invoke('dinosaur_live');
    assert.equal(answer.ok, true);
    assert.equal(answer.value.nickname, 'Bramble', 'the service answers with the stored session');
  });

  test('logout forgets the token and tells the page', async () => {
    const authChanged = await hud.capture('auth-changed');
    assert.deepEqual(await hud.invoke('logout'), { ok: true, value: null });
    assert.equal(await authChanged.waitFor(() => true), null);
    await authChanged.stop();
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: false } });
    assert.equal(await lookupSecret(tarn.display, SESSION_TOKEN), null);
    assert.deepEqual(await hud.invoke('friends_list'), { ok: false, value: 'not signed in' });
  });

  test('a browser that cannot be started: the plate and the terminal say so, and the button is offered again', async () => {
    // The desktop's opener runs the browser, which refuses to start (as Chromium does as root).
    await fsp.writeFile(path.join(tarn.profile.root, 'bin', 'xdg-open'), '#!/bin/sh\necho "no usable browser" >&2\nexit 4\n');
    await hud.invoke('toggle_hud');
    await waitUntil(() => hud.evaluate(() => !!document.querySelector('.signin-plate button')), { what: 'the sign-in plate' });
    await hud.evaluate(() => document.querySelector('.signin-plate button').click());
    const plate = () =>
      hud.evaluate(() => {
        const b = document.querySelector('.signin-plate button');
        const alert = document.querySelector('.signin-plate [role="alert"]');
        return alert && b ? { alert: alert.textContent, button: b.textContent.trim(), disabled: b.disabled } : null;
      });
    const failure = 'the browser could not be started: xdg-open exited with status 4';
    assert.deepEqual(await waitUntil(plate, { what: 'the failure on the sign-in plate' }), {
      alert: `Failed to start login: ${failure}`,
      button: 'Sign in with Steam',
      disabled: false,
    });
    await tarn.program.waitForLine(new RegExp(`^\\[auth\\] failed to start login: ${failure}$`), 10000);
    assert.equal(await lookupSecret(tarn.display, SESSION_TOKEN), null);
    await hud.invoke('toggle_hud');
  });

  test('a browser that fails 5 s after the click: the plate and the terminal say so then', async () => {
    // The opener runs the browser, which gives up after a while (as Chromium does as root, after
    // about 5 s): long after the click has been answered.
    await stubOpener(['sleep 5', 'echo "no usable browser" >&2', 'exit 4']);
    const failure = 'the browser could not be started: xdg-open exited with status 4';
    const saidBefore = failureLines(failure);
    await hud.invoke('toggle_hud');
    await waitUntil(() => hud.evaluate(() => !!document.querySelector('.signin-plate button:not(:disabled)')), { what: 'the sign-in plate' });
    const opened = (await tarn.profile.openedUrls()).length;
    await hud.evaluate(() => document.querySelector('.signin-plate button').click());
    await waitUntil(async () => (await tarn.profile.openedUrls()).length > opened, { what: 'the opener started' });
    assert.deepEqual(await plate(), { alert: null, button: 'Waiting for browser…', disabled: true });

    assert.deepEqual(
      await waitUntil(async () => ((await plate()).alert ? plate() : null), { what: 'the late failure on the plate', timeoutMs: 30000 }),
      { alert: `Failed to start login: ${failure}`, button: 'Sign in with Steam', disabled: false },
    );
    await waitUntil(() => failureLines(failure) === saidBefore + 1, { what: 'the [auth] line', timeoutMs: 10000 });
    await hud.invoke('toggle_hud');
  });

  test('a browser that never returns: the program answers meanwhile, "Try again" starts no second opener while it runs, and opens the sign-in page again once it has ended', async () => {
    // An opener that runs its browser until it is closed, here never. It notes when the program
    // has not answered a command within 2 s of its start.
    const release = path.join(tarn.profile.root, 'opener-release');
    const late = path.join(tarn.profile.root, 'opener-not-answered');
    const pids = path.join(tarn.profile.root, 'opener-pids');
    await stubOpener([
      `echo $$ >> '${pids}'`,
      `timeout 2 sh -c "while [ ! -e '${release}' ]; do sleep 0.05; done" || echo late > '${late}'`,
      'exec sleep 3600',
    ]);
    try {
      await hud.invoke('toggle_hud');
      await waitUntil(() => hud.evaluate(() => !!document.querySelector('.signin-plate button:not(:disabled)')), { what: 'the sign-in plate' });
      const before = await tarn.profile.openedUrls();
      await hud.evaluate(() => document.querySelector('.signin-plate button').click());
      const urls = await waitUntil(async () => {
        const now = await tarn.profile.openedUrls();
        return now.length > before.length ? now : null;
      }, { what: 'the opener started' });
      // While the opener runs, the main thread answers a command.
      assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: true } });
      await fsp.writeFile(release, '');
      assert.equal(await fsp.access(late).then(() => true, () => false), false, 'a command answered only after the opener had waited 2 s');
      assert.deepEqual(await plate(), { alert: null, button: 'Waiting for browser…', disabled: true });
      // The HUD closed and opened again meanwhile: the plate still waits.
      await hud.invoke('toggle_hud');
      await hud.invoke('toggle_hud');
      await waitUntil(() => hud.evaluate(() => !!document.querySelector('.signin-plate button')), { what: 'the sign-in plate again' });
      assert.deepEqual(await plate(), { alert: null, button: 'Waiting for browser…', disabled: true });

      // A while later the button is offered again. Pressed while the opener still runs, it starts
      // no second one and says why, as often as it is pressed.
      assert.deepEqual(
        await waitUntil(async () => ((await plate()).button === 'Try again' ? plate() : null), { what: '"Try again"', timeoutMs: 30000 }),
        { alert: null, button: 'Try again', disabled: false },
      );
      const still =
        'the browser was already asked to open this address and xdg-open has not ended yet: switch to the browser, or close it and try again';
      for (let press = 0; press < 3; press++) {
        await hud.evaluate(() => document.querySelector('.signin-plate button').click());
        assert.deepEqual(
          await waitUntil(async () => ((await plate()).alert ? plate() : null), { what: 'the refusal on the plate' }),
          { alert: `Failed to start login: ${still}`, button: 'Sign in with Steam', disabled: false },
        );
      }
      await waitUntil(() => failureLines(still) === 3, { what: 'the [auth] lines', timeoutMs: 10000 });
      assert.deepEqual(await tarn.profile.openedUrls(), urls, 'no second opener');
      assert.equal((await fsp.readFile(pids, 'utf8')).split('\n').filter(Boolean).length, 1, 'no second opener');

      // Once the opener has ended (the browser closed), the button reopens the pending sign-in page.
      process.kill(Number((await fsp.readFile(pids, 'utf8')).split('\n')[0]));
      const ended = 'the browser could not be started: xdg-open ended by signal 15';
      assert.deepEqual(
        await waitUntil(async () => ((await plate()).alert?.endsWith(ended) ? plate() : null), { what: 'the end of the opener', timeoutMs: 10000 }),
        { alert: `Failed to start login: ${ended}`, button: 'Sign in with Steam', disabled: false },
      );
      await hud.evaluate(() => document.querySelector('.signin-plate button').click());
      const again = await waitUntil(async () => {
        const now = await tarn.profile.openedUrls();
        return now.length > urls.length ? now : null;
      }, { what: 'the sign-in page opened again' });
      assert.equal(again.at(-1), urls.at(-1), 'the same sign-in, not a second one');
      assert.deepEqual(await plate(), { alert: null, button: 'Waiting for browser…', disabled: true });
      await hud.invoke('toggle_hud');
    } finally {
      const text = await fsp.readFile(pids, 'utf8').catch(() => '');
      for (const pid of text.split('\n').filter(Boolean)) {
        try {
          process.kill(Number(pid));
        } catch {}
      }
    }
  });
});

// A Secret Service that never answers: the bus starts it on the first call, and it never takes its
// name (as a keyring daemon stuck at start-up does; a keyring waiting on its unlock prompt holds a
// call the same way). Every call to it waits until the bus gives up.
describe('a Secret Service that does not answer', () => {
  let dir;
  let bus;
  let tarn;

  before(async () => {
    dir = await fsp.mkdtemp(path.join(process.env.TMPDIR || '/tmp', 'tarn-e2e-silent-secrets-'));
    await fsp.mkdir(path.join(dir, 'services'));
    await fsp.writeFile(
      path.join(dir, 'services', 'org.freedesktop.secrets.service'),
      '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 90\n',
    );
    await fsp.writeFile(
      path.join(dir, 'bus.conf'),
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <servicedir>${path.join(dir, 'services')}</servicedir>
  <limit name="service_start_timeout">60000</limit>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
    );
    // its own process group, so that the service it starts and that never answers ends with it
    bus = spawn('dbus-daemon', [`--config-file=${path.join(dir, 'bus.conf')}`, '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      detached: true,
    });
    const address = await new Promise((resolve, reject) => {
      let text = '';
      bus.stdout.on('data', (d) => {
        text += d;
        if (!text.includes('\n')) return;
        // the started service inherits this pipe: a test that waits on it would wait for the service
        bus.stdout.destroy();
        resolve(text.trim());
      });
      bus.on('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
    });
    tarn = await startTarn({ name: 'signin-silent-secrets', env: { DBUS_SESSION_BUS_ADDRESS: address } });
  });

  after(async () => {
    await tarn?.stop();
    if (bus?.pid) {
      try {
        process.kill(-bus.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    if (dir) await fsp.rm(dir, { recursive: true, force: true });
  });

  test('the program answers at once and counts as signed out; the HUD opens and closes meanwhile', async () => {
    const hud = await tarn.program.page('hud');
    const started = Date.now();
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: false } });
    assert.deepEqual(await hud.invoke('toggle_hud'), { ok: true, value: null });
    await hudVisible(hud, true);
    assert.deepEqual(await hud.invoke('toggle_hud'), { ok: true, value: null });
    await hudVisible(hud, false);
    // The bus waits up to a minute for the service (its own call gives up at 25 s): well before
    // that, everything above has been answered.
    const took = Date.now() - started;
    assert.ok(took < 10000, `the program answered after ${took} ms`);
    assert.deepEqual(tarn.program.stderrLines.filter((l) => l.startsWith('[hud] webview stopped')), []);
  });
});
