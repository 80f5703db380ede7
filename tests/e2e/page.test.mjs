// The page inside the real program, against the local companion service: the HUD's modes follow
// the native toggle, the page's heartbeat holds the HUD open past the watchdog's limit and the
// watchdog closes it once the heartbeats stop, the friends and dinosaur panels draw the service's
// data, and the signed-out HUD offers the sign-in plate. Screenshots of each mode (closed, open,
// arranging the pinned layout, the sign-in plate) over a game-like scene are kept in
// tests/e2e/artifacts (page-*.png) for review.
//
// Needs a development build (service https://127.0.0.1:8443) and port 8443 free:
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/e2e/page.test.mjs

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  SESSION_TOKEN,
  controlFakeService,
  launch,
  lookupSecret,
  makeProfile,
  screenPointOf,
  sessionTokenFor,
  startDisplay,
  startFakeService,
  storeSecret,
  waitForPixel,
  waitUntil,
} from './harness.mjs';

// A session token as the service issues them: the fake service takes any bearer token it has not
// revoked; the player's Steam ID is read from the payload.
const TOKEN = sessionTokenFor('e2e-page');

const WATCHDOG_LINE = '[hud] webview stopped responding - forcing the overlay back to click-through';

// What the HUD page draws right now.
function hudSnapshot() {
  const all = (selector) => [...document.querySelectorAll(selector)];
  const texts = (selector) => all(selector).map((e) => e.textContent.replace(/\s+/g, ' ').trim());
  const layer = document.querySelector('.hud-layer');
  return {
    open: !!document.querySelector('.hud-root'),
    scrim: !!document.querySelector('.hud-scrim'),
    mode: layer ? (layer.className.match(/\bmode-(\w+)/)?.[1] ?? '') : null,
    panels: all('[data-panel]').map((e) => e.dataset.panel),
    toolbar: !!document.querySelector('.hud-toolbar'),
    signIn: texts('.signin-plate button'),
    friends: texts('[data-panel="friends"] .friend-list .friend-name'),
    friendLines: texts('[data-panel="friends"] .friend-list .friend-sub'),
    incoming: texts('[data-panel="friends"] .friend-row .friend-name').filter((t) => t === 'Rex'),
    dinoName: texts('[data-panel="dinosaur"] .dino-name'),
    dinoSub: texts('[data-panel="dinosaur"] .dino-names .hud-subtitle'),
    vitals: texts('[data-panel="dinosaur"] .vital-row'),
    hexes: all('[data-panel="dinosaur"] .dino-hex').map((e) => e.title),
    toasts: texts('.teleport-toast .toast-text'),
    rootEmpty: document.getElementById('root')?.childElementCount === 0,
  };
}

// A stand-in for the game under the HUD: a browser window without decorations, showing a landscape
// across the whole screen, started before the HUD is opened so it never takes the focus from it.
async function gameBackground(display, { width = 1920, height = 1080 } = {}) {
  if (spawnSync('sh', ['-c', 'command -v chromium'], { stdio: 'ignore' }).status !== 0) return null;
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tarn-e2e-scene-'));
  const scene = path.join(dir, 'scene.html');
  await fs.writeFile(
    scene,
    `<!doctype html><html style="height:100%"><body style="margin:0;height:100%;overflow:hidden;
background:linear-gradient(#7b9bb3 0%,#b7c4b5 36%,#55663a 37%,#3c4b29 70%,#27331d 100%)">
<svg viewBox="0 0 1920 1080" preserveAspectRatio="none" style="position:absolute;inset:0;width:100%;height:100%">
<path d="M0 430 L220 300 L420 410 L640 260 L900 420 L1150 280 L1400 400 L1650 300 L1920 420 V1080 H0Z" fill="#4a5a33"/>
<path d="M0 640 Q480 560 960 650 T1920 620 V1080 H0Z" fill="#34421f"/>
<path d="M760 1080 Q930 800 990 640 Q1030 800 1260 1080Z" fill="#7a6444" opacity=".75"/>
<g fill="#1f2a16">${Array.from({ length: 24 }, (_, i) => {
      const x = 40 + i * 80 + (i % 3) * 17;
      const y = 600 + ((i * 37) % 90);
      return `<path d="M${x} ${y} l22 -90 l22 90Z"/>`;
    }).join('')}</g>
<text x="40" y="1040" font-family="sans-serif" font-size="22" fill="#e8e2cf" opacity=".85">Gateway · Day 3</text>
</svg></body></html>`,
  );
  const args = [
    '--test-type',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-gpu',
    '--disable-extensions',
    '--disable-background-networking',
    '--disable-component-update',
    '--password-store=basic',
    `--user-data-dir=${path.join(dir, 'profile')}`,
    `--window-position=0,0`,
    `--window-size=${width},${height}`,
    `--app=file://${scene}`,
  ];
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  const child = spawn('chromium', args, { env: { ...process.env, ...display.env }, stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const signal = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {
      /* gone */
    }
  };
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      signal('SIGTERM');
      const late = setTimeout(() => signal('SIGKILL'), 5000);
      await exited;
      clearTimeout(late);
    }
    signal('SIGKILL'); // helpers left in its group
    await fs.rm(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  };
  try {
    // Painted: the sky at the top and the ground at the bottom of the screen.
    await waitUntil(
      () => {
        const sky = display.pixel(960, 150);
        const ground = display.pixel(200, 1000);
        return sky.b > sky.r + 20 && ground.g > ground.b + 10;
      },
      { timeoutMs: 30000, intervalMs: 250, what: 'the game-like scene on screen' },
    );
  } catch (error) {
    await stop();
    throw error;
  }
  return { stop };
}

describe('the page in the real program, with the local companion service', () => {
  let service;
  let display;
  let scene;
  let profile;
  let program;
  let hud;

  const snapshot = () => hud.evaluate(hudSnapshot);
  const waitForPage = (predicate, what, timeoutMs = 20000) =>
    waitUntil(async () => {
      const s = await snapshot();
      return predicate(s) ? s : null;
    }, { what, timeoutMs }).catch(async (error) => {
      error.message += `\nlast page state: ${JSON.stringify(await snapshot().catch(() => null))}`;
      throw error;
    });
  const hudState = async () => (await hud.invoke('hud_state')).value;

  // The screen (not only the page) shows `selector` drawn over the game: the pixel at the fractions
  // `fx`, `fy` of the element's box (the HUD covers the screen from its top-left corner) passes `looks`.
  const onScreen = async (selector, fractions, looks, what) =>
    waitForPixel(display, await screenPointOf(hud, selector, fractions), looks, `page ${what}`);

  // A digest of the whole screen (the X server's frame buffer), and a wait for the screen to change
  // from `before` and then hold still.
  const frame = () => crypto.createHash('sha1').update(readFileSync(path.join(display.dir, 'Xvfb_screen0'))).digest('hex');
  const screenSettles = async (before, what) => {
    await waitUntil(() => frame() !== before, { what: `${what} drawn on screen`, timeoutMs: 10000 });
    let last = frame();
    await waitUntil(() => last === (last = frame()), { what: `${what} still on screen`, intervalMs: 300, timeoutMs: 10000 });
  };

  before(async () => {
    service = await startFakeService();
    // Players that stand still: the screenshots below wait for a screen that settles, which the
    // pinned minimap would never give with the service's walking players.
    await controlFakeService(service, 'live', {
      inGame: true,
      markers: [{ id: 'self', name: 'You', x: 48.5, y: 52.25, yaw: 0, self: true, online: true, species: 'Allosaurus' }],
    });
    // A window manager keeps the HUD above the game, as on a player's desktop.
    display = await startDisplay({ wm: true, compositor: true, keyring: true });
    // The game is there first; the HUD opens over it.
    scene = await gameBackground(display);
    if (!scene) console.log('# chromium not found: the screenshots show the bare root window');
    // Signed in from the first moment: the token is in the keyring before the program starts.
    await storeSecret(display, SESSION_TOKEN, TOKEN);
    assert.equal(await lookupSecret(display, SESSION_TOKEN), TOKEN);
    profile = await makeProfile('page');
    program = await launch({ display, profile, name: 'page' });
    hud = await program.page('hud');
  });

  after(async () => {
    await program?.stop();
    await profile?.remove();
    await scene?.stop();
    await display?.stop();
    await service?.stop();
  });

  test('toggle_hud switches the page between its closed and open modes, announced by "hud-state"', async () => {
    const closed = await waitForPage((s) => s.mode === 'closed', 'the closed HUD with its pinned panels');
    assert.equal(closed.open, false, 'no HUD root while passive');
    assert.equal(closed.toolbar, false);
    assert.deepEqual(await hudState(), { visible: false });

    const changes = await hud.capture('hud-state');
    assert.deepEqual(await hud.invoke('toggle_hud'), { ok: true, value: null });
    assert.deepEqual(await changes.waitFor({ visible: true }), { visible: true });
    const open = await waitForPage((s) => s.open && s.mode === 'open', 'the open HUD');
    assert.equal(open.scrim, true, 'the scrim covers the window');
    assert.equal(open.toolbar, true, 'the toolbar shows for a signed-in player');
    assert.ok(!open.panels.includes('minimap'), 'the minimap is never drawn in the open HUD');
    assert.ok(open.panels.includes('map') && open.panels.includes('friends'), `open panels: ${open.panels}`);
    assert.deepEqual(await hudState(), { visible: true });

    assert.deepEqual(await hud.invoke('toggle_hud'), { ok: true, value: null });
    await changes.waitFor({ visible: false });
    const back = await waitForPage((s) => !s.open && s.mode === 'closed', 'the closed HUD again');
    assert.ok(!back.panels.includes('map'), 'the map is never drawn while closed');
    assert.ok(back.panels.includes('minimap') && back.panels.includes('dinosaur'), `pinned panels: ${back.panels}`);
    assert.deepEqual(await hudState(), { visible: false });
    assert.deepEqual(await changes.values(), [{ visible: true }, { visible: false }], 'one event per change');
    await changes.stop();
  });

  test('the friends and dinosaur panels show the local service’s data', async () => {
    // Closed: the pinned dinosaur hexagons from the service's vitals, the teleport request's toast.
    const closed = await waitForPage(
      (s) => s.hexes.length === 2 && s.toasts.length > 0,
      'the pinned dinosaur hexagons and the teleport toast',
    );
    assert.deepEqual(closed.hexes, ['Health 92%', 'Prime status not yet reached']);
    assert.deepEqual(closed.toasts, ['Pterra wants to teleport to you']);
    // The pinned health hexagon, red at its pinned opacity, over the game.
    await onScreen('[data-panel="dinosaur"] .dino-hex .dino-hex-fill', { fy: 0.9 }, (p) => p.r > p.g + 50 && p.r > p.b + 50, 'the health hexagon on screen');
    await display.screenshot('page-closed');

    await hud.invoke('toggle_hud');
    const open = await waitForPage(
      (s) => s.mode === 'open' && s.friends.length === 2 && s.dinoName.length === 1 && s.vitals.length === 5,
      'the open friends and dinosaur panels filled from the service',
    );
    // Online friends first; the distance rounded; the offline friend hidden from the map.
    assert.deepEqual(open.friends, ['Pterra', 'Stego Steve']);
    assert.deepEqual(open.friendLines, ['Pteranodon — 413m away', 'Offline']);
    assert.deepEqual(open.incoming, ['Rex'], 'the incoming friend request');
    assert.deepEqual(open.dinoName, ['Bramble']);
    assert.deepEqual(open.dinoSub, ['Allosaurus — Adult']);
    assert.deepEqual(open.vitals, ['Health92%', 'Stamina64%', 'Hunger18%', 'Thirst55%', 'Growth100%']);
    assert.deepEqual(open.toasts, ['Pterra wants to teleport to you']);
    // The health bar's red fill on screen.
    await onScreen('[data-panel="dinosaur"] .vital-row[data-vital="Health"] .vital-fill', {}, (p) => p.r > p.g + 80, 'the health bar on screen');
    await display.screenshot('page-open');

    // The third mode: arranging the pinned layout from the toolbar.
    const chip = (title) =>
      hud.evaluate((title) => {
        const b = [...document.querySelectorAll('.hud-toolbar button')].find((e) => e.title.startsWith(title));
        b?.click();
        return !!b;
      }, title);
    const openFrame = frame();
    assert.ok(await chip('Edit the pinned layout'), 'the pinned-layout chip');
    const editing = await waitForPage((s) => s.mode === 'editingQuiet', 'the pinned layout being arranged');
    assert.ok(editing.panels.includes('minimap') && !editing.panels.includes('map'), `arranged panels: ${editing.panels}`);
    await screenSettles(openFrame, 'the pinned layout being arranged');
    await display.screenshot('page-editing-pinned-layout');
    assert.ok(await chip('Done editing the pinned layout'), 'the chip again');
    await waitForPage((s) => s.mode === 'open', 'the open HUD again');

    await hud.invoke('toggle_hud');
    await waitForPage((s) => s.mode === 'closed', 'the closed HUD');
  });

  test('a friends round against the local service: a request accepted, the friend in game, a teleport asked and withdrawn', async () => {
    const inFriends = (selector) =>
      hud.evaluate((selector) => {
        const found = document.querySelector(`[data-panel="friends"] ${selector}`);
        found?.click();
        return !!found;
      }, selector);
    // The button titled `title` in the row of `name`.
    const inRow = (name, title) =>
      hud.evaluate(
        (name, title) => {
          const row = [...document.querySelectorAll('[data-panel="friends"] .friend-row')].find(
            (r) => r.querySelector('.friend-name-text')?.textContent === name,
          );
          const button = row && [...row.querySelectorAll('button')].find((b) => b.title === title || b.textContent.trim() === title);
          if (!button) return null;
          const state = { disabled: button.disabled };
          if (!button.disabled) button.click();
          return state;
        },
        name,
        title,
      );
    const search = (value) =>
      hud.evaluate((value) => {
        const field = document.querySelector('[data-panel="friends"] input');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }, value);
    const panel = () =>
      hud.evaluate(() => {
        const el = document.querySelector('[data-panel="friends"]');
        const texts = (sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent.replace(/\s+/g, ' ').trim());
        return {
          friends: texts('.friend-list .friend-name-text'),
          lines: texts('.friend-list .friend-sub'),
          sections: texts('.hud-section'),
          results: texts('.friend-results'),
          toasts: texts('.teleport-toast .toast-text'),
          banners: texts('.hud-banner'),
        };
      });
    const waitForPanel = (predicate, what) =>
      waitUntil(async () => {
        const p = await panel();
        return predicate(p) ? p : null;
      }, { what, timeoutMs: 15000 }).catch(async (error) => {
        error.message += `\nlast panel state: ${JSON.stringify(await panel().catch(() => null))}`;
        throw error;
      });

    await hud.invoke('toggle_hud');
    await waitForPanel((p) => p.friends.length === 2 && p.sections.some((t) => t.startsWith('Incoming requests')), 'the friends and Rex’s request');

    // Rex's request accepted: Rex is a friend, in game, listed with the online friends.
    assert.deepEqual(await inRow('Rex', 'Accept'), { disabled: false });
    let p = await waitForPanel((p) => p.friends.includes('Rex'), 'Rex among the friends');
    assert.deepEqual(p.friends, ['Pterra', 'Rex', 'Stego Steve']);
    assert.deepEqual(p.lines, ['Pteranodon — 413m away', 'Tyrannosaurus — 180m away', 'Offline']);
    assert.ok(!p.sections.some((t) => t.startsWith('Incoming requests')), 'the request is gone');

    // A teleport to Rex: asked, one at a time, then withdrawn.
    assert.deepEqual(await inRow('Rex', 'Teleport to Rex'), { disabled: false });
    await waitForPanel((p) => p.sections.some((t) => t.includes('Requested — Cancel')), 'the teleport request shown');
    assert.deepEqual(await inRow('Pterra', 'Teleport to Pterra'), { disabled: true }, 'one own teleport request at a time');
    assert.deepEqual(await inRow('Rex', 'Requested — Cancel'), { disabled: false });
    await waitForPanel((p) => !p.sections.some((t) => t.includes('Requested — Cancel')), 'the teleport request withdrawn');
    assert.equal(
      await hud.evaluate(() => document.querySelector('[data-panel="friends"] button[title="Teleport to Pterra"]')?.disabled),
      false,
      'Pterra can be asked again',
    );

    // Pterra's teleport request answered from its toast: it goes away.
    assert.ok(await hud.evaluate(() => {
      const b = document.querySelector('.teleport-toast button[aria-label="Decline teleport request"]');
      b?.click();
      return !!b;
    }));
    await waitForPanel((p) => p.toasts.length === 0, 'the teleport toast answered');

    // A search that finds no one says so; one that finds a player sends a request, shown as sent.
    await search('zzz');
    await waitForPanel((p) => p.results.includes('No players found.'), 'the empty search answer');
    await search('carl');
    await waitForPanel((p) => p.results.includes('Carno Carl'), 'the search result');
    assert.ok(await inFriends('.friend-result'));
    p = await waitForPanel((p) => p.sections.some((t) => t.startsWith('Sent requests')), 'the sent request');
    assert.ok(p.sections.some((t) => t === 'Sent requestsCarno CarlPending'), JSON.stringify(p.sections));

    // A friend removed is gone.
    assert.deepEqual(await inRow('Stego Steve', 'Remove friend'), { disabled: false });
    p = await waitForPanel((p) => !p.friends.includes('Stego Steve'), 'Stego Steve removed');
    assert.deepEqual(p.friends, ['Pterra', 'Rex']);
    assert.deepEqual(p.banners, [], 'no action failed');
    await display.screenshot('page-friends-round');

    await hud.invoke('toggle_hud');
    await waitForPage((s) => s.mode === 'closed', 'the closed HUD');
  });

  test('heartbeats keep the HUD open past the watchdog’s 10 s; when they stop it closes within about 12 s', async () => {
    // Watch the page's calls on their way to the native side, and drop the heartbeats on demand.
    await hud.evaluate(() => {
      const transport = window.qt.webChannelTransport;
      const state = (window.__TARN_E2E_BEATS__ ??= { sent: [], blocked: false, dropped: 0 });
      if (!state.installed) {
        const send = transport.send.bind(transport);
        transport.send = (data) => {
          if (typeof data === 'string' && data.includes('"hud_heartbeat"')) {
            if (state.blocked) {
              state.dropped++;
              return;
            }
            state.sent.push(Date.now());
          }
          send(data);
        };
        state.installed = true;
      }
      state.sent = [];
      state.blocked = false;
    });
    const beats = () => hud.evaluate(() => ({ ...window.__TARN_E2E_BEATS__ }));
    const watchdogLines = () => program.stderrLines.filter((l) => l === WATCHDOG_LINE).length;
    const linesBefore = watchdogLines();

    const changes = await hud.capture('hud-state');
    await hud.invoke('toggle_hud');
    await changes.waitFor({ visible: true });
    const openedAt = Date.now();
    // Seven heartbeats at 2 s intervals: the HUD has been open for more than 12 s.
    const fed = await waitUntil(async () => ((await beats()).sent.length >= 7 ? beats() : null), {
      what: 'seven heartbeats',
      timeoutMs: 30000,
      intervalMs: 250,
    }).catch(async (error) => {
      const b = await beats();
      error.message += `; heartbeats at +${b.sent.map((t) => t - openedAt).join(', +')} ms; "hud-state": ${JSON.stringify(await changes.values())}; active window ${await display.x('xprop', '-root', '_NET_ACTIVE_WINDOW').catch(() => '?')}`;
      throw error;
    });
    assert.ok(fed.sent.at(-1) - openedAt > 11000, `heartbeats for ${fed.sent.at(-1) - openedAt} ms`);
    assert.deepEqual(await hudState(), { visible: true }, 'still interactive past the watchdog’s limit');
    assert.equal(watchdogLines(), linesBefore, 'the watchdog did not fire');
    assert.deepEqual(await changes.values(), [{ visible: true }]);

    // The heartbeats stop reaching the native side; the page itself keeps running.
    await hud.evaluate(() => {
      window.__TARN_E2E_BEATS__.blocked = true;
    });
    const line = await program.waitForLine(/^\[hud\] webview stopped/, 25000);
    const lastBeat = (await beats()).sent.at(-1);
    const closedAfter = Date.now() - lastBeat;
    assert.equal(line, WATCHDOG_LINE);
    await changes.waitFor({ visible: false });
    assert.ok(closedAfter > 10000 && closedAfter < 14500, `closed ${closedAfter} ms after the last heartbeat`);
    assert.ok((await beats()).dropped >= 4, 'the page went on trying');
    await waitForPage((s) => !s.open && s.mode === 'closed', 'the closed HUD after the watchdog');
    assert.deepEqual(await hudState(), { visible: false });
    assert.equal(watchdogLines(), linesBefore + 1, 'the watchdog line is written once');
    await changes.stop();
    await hud.evaluate(() => {
      window.__TARN_E2E_BEATS__.blocked = false;
    });
  });

  test('signed out, the open HUD offers the sign-in plate and the closed HUD draws nothing', async () => {
    const auth = await hud.capture('auth-changed');
    assert.deepEqual(await hud.invoke('logout'), { ok: true, value: null });
    await auth.waitFor(() => true);
    await auth.stop();
    assert.deepEqual(await hud.invoke('auth_status'), { ok: true, value: { loggedIn: false } });
    assert.equal(await lookupSecret(display, SESSION_TOKEN), null, 'the token is gone from the keyring');

    const closed = await waitForPage((s) => s.rootEmpty, 'nothing drawn for a signed-out player');
    assert.equal(closed.mode, null);

    await hud.invoke('toggle_hud');
    const plate = await waitForPage((s) => s.open && s.signIn.length === 1, 'the sign-in plate');
    assert.deepEqual(plate.signIn, ['Sign in with Steam']);
    assert.equal(plate.mode, null, 'no panels in place of the plate');
    assert.equal(plate.toolbar, false);
    // The gold sign-in button on screen.
    await onScreen('.signin-plate button', { fx: 0.05 }, (p) => p.r > 150 && p.r > p.b + 60, 'the sign-in button on screen');
    await display.screenshot('page-signin-plate');

    await hud.invoke('toggle_hud');
    await waitForPage((s) => s.rootEmpty, 'nothing drawn once closed');
    assert.ok(program.alive(), 'the program is still running');
  });
});
