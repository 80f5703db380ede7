// The application shell in the real program, on a private X server with a window manager
// (openbox), a compositor (xcompmgr) and a tray host (trayer): the HUD lets clicks through while
// passive, takes the focus while interactive and gives it back, refuses to close; the tray toggles
// it and quits, with trayer and with a StatusNotifierItem host; a second start hands over and the
// first shows its notice; the voice-debug window comes back where it was; a corrupt settings file
// gives the defaults and is replaced on save.
//
//   TARN_BINARY=build-dev/tarn node --experimental-websocket --test tests/shell/e2e/shell.test.mjs

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { activeWindow, binaryPath, hudVisible, hudWindow, launch, makeProfile, startDisplay, waitUntil, windowsOf } from './harness.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const DESKTOP = { wm: true, compositor: true, tray: true };

// A window of another program to click on and to give the focus back to: xmessage with one button.
let otherWindows = 0;
async function otherWindow(display, { x = 850, y = 500 } = {}) {
  // xmessage does not name its process on its window: it is found by a title of its own.
  const title = `tarn-e2e-other-${++otherWindows}`;
  const child = spawn('xmessage', ['-title', title, '-geometry', `+${x}+${y}`, '-buttons', 'okay:0', 'under the HUD'], {
    env: { ...process.env, ...display.env },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const id = await waitUntil(async () => (await display.windows({ name: `^${title}$`, onlyVisible: true }))[0], {
    what: 'the xmessage window',
    timeoutMs: 15000,
  });
  return { child, id, exited, gone: () => child.exitCode !== null };
}

// The icon that trayer embeds: a window of the program inside trayer's panel.
async function trayIcon(display, program) {
  return waitUntil(
    async () => {
      for (const id of await display.windows({ pid: program.pid, onlyVisible: true })) {
        const g = await display.geometry(id);
        if (g.y < 40 && g.width >= 8 && g.width <= 64 && g.height <= 64) return id;
      }
      return null;
    },
    { what: 'the tray icon' },
  );
}

const click = (display, window, button = 1) =>
  display.x('xdotool', 'mousemove', '--window', String(window), '5', '5', 'click', String(button));
const clickAt = (display, x, y) => display.x('xdotool', 'mousemove', String(x), String(y), 'click', '1');

// The tray menu's last item, "Quit": right button on the icon, then a click on the item. `other`
// is a window of the program that is not the menu.
async function quitFromTray(display, program, { other } = {}) {
  const icon = await trayIcon(display, program);
  await click(display, icon, 3);
  const menu = await waitUntil(
    async () => {
      for (const id of await display.windows({ pid: program.pid, onlyVisible: true })) {
        const g = await display.geometry(id);
        if (g.height > 60 && g.height < 200 && g.width > 60 && g.width < 400 && id !== other) return { id, g };
      }
      return null;
    },
    { what: 'the tray menu' },
  );
  await clickAt(display, menu.g.x + 20, menu.g.y + menu.g.height - 10);
}


describe('the HUD, the tray and the notice', () => {
  let display;
  let profile;
  let program;
  let hud;
  let hudId;
  let icon;

  before(async () => {
    display = await startDisplay(DESKTOP);
    profile = await makeProfile('shell');
    program = await launch({ display, profile, name: 'shell' });
    hud = await program.page('hud');
    hudId = await hudWindow(display, program);
    icon = await trayIcon(display, program);
  });

  after(async () => {
    await program?.stop();
    await profile?.remove();
    await display?.stop();
  });

  test('a passive HUD covers the monitor, takes no focus and lets a click through', async () => {
    const g = await display.geometry(hudId);
    assert.deepEqual({ x: g.x, y: g.y, width: g.width, height: g.height }, { x: 0, y: 0, width: 1920, height: 1080 });
    assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } });
    assert.match(await display.property(hudId, 'WM_HINTS'), /accepts input or input focus: False/);
    assert.match(await display.property(hudId, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);

    const below = await otherWindow(display);
    const button = await display.geometry(below.id);
    await display.screenshot('shell-passive-hud');
    // xmessage's one button lies at its bottom-left (36x17 at +4+29); clicking it ends xmessage.
    await clickAt(display, button.x + 20, button.y + 37);
    assert.equal(await Promise.race([below.exited, sleep(5000).then(() => 'still running')]), 0, 'the click reached xmessage');
  });

  test('the tray icon toggles the HUD: interactive takes the focus, passive gives it back', async () => {
    const other = await otherWindow(display, { x: 200, y: 900 });
    await display.x('xdotool', 'windowactivate', '--sync', String(other.id));
    const changes = await hud.capture('hud-state');

    await click(display, icon);
    await hudVisible(hud, true);
    await waitUntil(async () => (await activeWindow(display)) === hudId, { what: 'the HUD in front', timeoutMs: 10000 });
    assert.match(await display.property(hudId, 'WM_HINTS'), /accepts input or input focus: True/);

    await click(display, icon);
    await hudVisible(hud, false);
    await waitUntil(async () => (await activeWindow(display)) === other.id, { what: 'the focus given back', timeoutMs: 10000 });
    assert.match(await display.property(hudId, 'WM_HINTS'), /accepts input or input focus: False/);
    assert.deepEqual(await changes.values(), [{ visible: true }, { visible: false }]);
    await changes.stop();
    other.child.kill();
  });

  test('a click on the icon right after the HUD closed opens it again', async () => {
    // The second click lands within the double-click interval of the first (Qt reports it as a
    // double click): it is a click all the same and opens the HUD that was just closed.
    const changes = await hud.capture('hud-state');
    await click(display, icon);
    await changes.waitFor({ visible: true });
    assert.deepEqual(await hud.invoke('toggle_hud'), { ok: true, value: null });
    await changes.waitFor({ visible: false });
    await click(display, icon);
    await hudVisible(hud, true);
    assert.deepEqual(await changes.values(), [{ visible: true }, { visible: false }, { visible: true }]);
    await hud.invoke('toggle_hud');
    await hudVisible(hud, false);
    await changes.stop();
  });

  test('a close request keeps the HUD, turns it passive and gives the focus back', async () => {
    const other = await otherWindow(display, { x: 300, y: 900 });
    await display.x('xdotool', 'windowactivate', '--sync', String(other.id));
    await click(display, icon);
    await hudVisible(hud, true);
    await waitUntil(async () => (await activeWindow(display)) === hudId, { what: 'the HUD in front', timeoutMs: 10000 });

    await display.x('xdotool', 'key', 'alt+F4'); // openbox: close the active window
    await hudVisible(hud, false);
    assert.equal((await display.geometry(hudId)).mapState, 'IsViewable', 'the HUD window is still there');
    await waitUntil(async () => (await activeWindow(display)) === other.id, { what: 'the focus given back', timeoutMs: 10000 });
    other.child.kill();
  });

  test('a page that stops its heartbeats has the HUD forced back to click-through, focus left alone', async () => {
    const other = await otherWindow(display, { x: 400, y: 900 });
    await display.x('xdotool', 'windowactivate', '--sync', String(other.id));
    await click(display, icon);
    await hudVisible(hud, true);
    await waitUntil(async () => (await activeWindow(display)) === hudId, { what: 'the HUD in front', timeoutMs: 10000 });

    // A hung page: its script stops (and with it the heartbeats every 2 s).
    await hud.cdp.send('Debugger.enable');
    await hud.cdp.send('Debugger.pause');
    const paused = Date.now();
    const line = await program.waitForLine(/^\[hud\] webview stopped/, 20000);
    const after = (Date.now() - paused) / 1000;
    assert.equal(line, '[hud] webview stopped responding - forcing the overlay back to click-through');
    assert.ok(after >= 8 && after <= 14, `forced back after ${after} s`);
    await waitUntil(async () => /input focus: False/.test(await display.property(hudId, 'WM_HINTS')), {
      what: 'the HUD passive again',
      timeoutMs: 5000,
    });
    assert.equal(await activeWindow(display), hudId, 'the focus is not moved');
    await hud.cdp.send('Debugger.resume');
    await hudVisible(hud, false);
    assert.equal(program.stderrLines.filter((l) => l.startsWith('[hud] webview stopped')).length, 1, 'said once');
    other.child.kill();
  });

  test('a second start exits 0 before its setup; the notice opens the HUD', async () => {
    const second = spawn(binaryPath(), [], {
      env: { ...process.env, ...display.env, ...profile.env, QT_QPA_PLATFORM: 'xcb' },
      stdio: 'ignore',
    });
    const code = await new Promise((resolve) => second.on('exit', (c) => resolve(c)));
    assert.equal(code, 0);
    const notice = await waitUntil(async () => (await windowsOf(display, program.pid, '^Already running$'))[0], {
      what: 'the notice',
    });
    assert.deepEqual(await hud.invoke('hud_state'), { ok: true, value: { visible: false } }, 'nothing changes before the answer');
    await display.x('xdotool', 'windowactivate', '--sync', String(notice));
    await display.x('xdotool', 'key', 'Return'); // "Open HUD" is the default button
    await hudVisible(hud, true);
    await waitUntil(async () => (await activeWindow(display)) === hudId, { what: 'the HUD in front', timeoutMs: 10000 });
    await click(display, icon);
    await hudVisible(hud, false);
  });
});

// KDE, and GNOME with its AppIndicator extension, host tray icons as StatusNotifierItems over
// D-Bus: Qt takes that path whenever a watcher runs, and the host draws the icon and the menu.
describe('a tray that speaks StatusNotifierItem', () => {
  let display;
  let profile;
  let program;

  before(async () => {
    display = await startDisplay({ wm: true, compositor: true, tray: 'sni' });
    profile = await makeProfile('shell-sni');
    program = await launch({ display, profile, name: 'shell-sni' });
  });

  after(async () => {
    await program?.stop();
    await profile?.remove();
    await display?.stop();
  });

  test('a left click toggles the HUD; the menu\u2019s "Toggle mute" sends one press, its "Quit" exits 0', async () => {
    const hud = await program.page('hud');
    const [bar] = await display.windows({ name: '^gtk-sni-tray-standalone$' });
    const barBox = await display.geometry(bar);
    // The only item sits at the bar's left end; it is drawn once the program registered it.
    const icon = { x: barBox.x + Math.round(barBox.height / 2), y: barBox.y + Math.round(barBox.height / 2) };
    const empty = { x: barBox.x + 300, y: icon.y };
    await waitUntil(async () => JSON.stringify(await display.pixel(icon.x, icon.y)) !== JSON.stringify(await display.pixel(empty.x, empty.y)), {
      what: 'the icon in the tray',
      timeoutMs: 15000,
    });

    const changes = await hud.capture('hud-state');
    await clickAt(display, icon.x, icon.y);
    await hudVisible(hud, true);
    await hud.invoke('toggle_hud');
    await hudVisible(hud, false);
    assert.deepEqual(await changes.values(), [{ visible: true }, { visible: false }]);

    // The host draws the menu: its items are chosen with the keyboard, top to bottom.
    const openMenu = async () => {
      await display.x('xdotool', 'mousemove', String(icon.x), String(icon.y), 'click', '3');
      await waitUntil(
        async () => {
          for (const id of await display.windows({ onlyVisible: true })) {
            const g = await display.geometry(id);
            if (g.y >= barBox.y + barBox.height && g.height > 60 && g.height < 200 && g.width < 400) return id;
          }
          return null;
        },
        { what: 'the tray menu' },
      );
    };
    const actions = await hud.capture('voice-action');
    await openMenu();
    await display.x('xdotool', 'key', 'Down', 'Down', 'Return');
    await actions.waitFor({ action: 'toggleMic' });
    assert.deepEqual(await actions.values(), [{ action: 'toggleMic', pressed: true }]);

    await openMenu();
    await display.x('xdotool', 'key', 'Up', 'Return');
    assert.deepEqual(await program.exited, { code: 0, signal: null });
    program = null;
  });
});

describe('what is kept across starts', () => {
  let display;
  let profile;
  let program;

  before(async () => {
    display = await startDisplay(DESKTOP);
    profile = await makeProfile('shell-restart');
  });

  after(async () => {
    await program?.stop();
    await profile?.remove();
    await display?.stop();
  });

  test('the voice-debug window comes back where it was; "Quit" exits 0 and keeps it listed', async () => {
    program = await launch({ display, profile, name: 'shell-restart' });
    const hud = await program.page('hud');
    assert.deepEqual(await hud.invoke('open_debug_window'), { ok: true, value: null });
    const debugId = await waitUntil(async () => (await windowsOf(display, program.pid, 'Voice Debug$', { onlyVisible: true }))[0], {
      what: 'the voice-debug window',
    });
    assert.equal(await display.x('xdotool', 'getwindowname', String(debugId)), 'Tarn Desktop Companion \u2014 Voice Debug\n');
    const opened = await display.geometry(debugId);
    assert.deepEqual([opened.width, opened.height], [380, 700]);
    await display.x('xdotool', 'windowsize', String(debugId), '450', '520');
    await display.x('xdotool', 'windowmove', String(debugId), '300', '150');
    await waitUntil(async () => (await display.geometry(debugId)).width === 450, { what: 'the resize' });
    await sleep(1500); // the geometry is written shortly after the last move
    const placed = await display.geometry(debugId);

    await quitFromTray(display, program, { other: debugId });
    assert.deepEqual(await program.exited, { code: 0, signal: null });

    const settings = JSON.parse(await fs.readFile(path.join(profile.dataDir, 'settings.json'), 'utf8'));
    assert.deepEqual(settings.openPopups, ['debug'], 'quitting does not forget the open window');
    const state = JSON.parse(await fs.readFile(path.join(profile.dataDir, '.window-state.json'), 'utf8'));
    assert.ok(state.debug, 'the debug window is kept');
    assert.equal(state.hud, undefined, 'the HUD never is');

    program = await launch({ display, profile, name: 'shell-restart-2' });
    const again = await waitUntil(async () => (await windowsOf(display, program.pid, 'Voice Debug$', { onlyVisible: true }))[0], {
      what: 'the voice-debug window at start-up',
    });
    await sleep(500);
    const restored = await display.geometry(again);
    assert.deepEqual(restored, placed);
    await program.stop();
    program = null;
  });

  // What the page writes to its storage just before the program is told to end is there at the
  // next start: the tray's "Quit", SIGTERM (what a desktop session sends at its end) and SIGINT
  // (Ctrl+C in the terminal that runs `make run`).
  for (const how of ['Quit', 'SIGTERM', 'SIGINT']) {
    test(`page settings written at once before ${how} are kept`, async () => {
      program = await launch({ display, profile, name: `shell-keep-${how}` });
      let hud = await program.page('hud');
      const layout = JSON.stringify({ voice: { x: 400, y: 300, size: 'm', pinned: true, enabled: true }, how });
      await hud.evaluate((layout, how) => {
        localStorage.setItem('hud:layout:v2', layout);
        localStorage.setItem('map:zoom', { Quit: '2.5', SIGTERM: '3.5', SIGINT: '4.5' }[how]);
      }, layout, how);
      if (how === 'Quit') await quitFromTray(display, program);
      else program.child.kill(how);
      assert.deepEqual(await program.exited, { code: 0, signal: null });

      program = await launch({ display, profile, name: `shell-keep-${how}-2` });
      hud = await program.page('hud');
      assert.deepEqual(
        await hud.evaluate(() => [localStorage.getItem('hud:layout:v2'), localStorage.getItem('map:zoom')]),
        [layout, { Quit: '2.5', SIGTERM: '3.5', SIGINT: '4.5' }[how]],
      );
      await program.stop();
      program = null;
    });
  }

  test('a corrupt settings.json gives the defaults and is replaced on the next save', async () => {
    await fs.mkdir(profile.dataDir, { recursive: true });
    const file = path.join(profile.dataDir, 'settings.json');
    await fs.writeFile(file, '{"keybinds": {"pushToTalk": "F5", "pushToMute": ');
    program = await launch({ display, profile, name: 'shell-corrupt' });
    const hud = await program.page('hud');
    assert.deepEqual(await hud.invoke('get_keybinds'), {
      ok: true,
      value: { pushToTalk: '', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F1', captureKeybinds: true },
    });
    assert.equal(await fs.readFile(file, 'utf8'), '{"keybinds": {"pushToTalk": "F5", "pushToMute": ', 'left alone until a save');

    const changed = await hud.capture('keybinds-changed');
    const keybinds = { pushToTalk: 'Mouse4', pushToMute: '', toggleMic: '', toggleDeafen: '', toggleHud: 'F2', captureKeybinds: false };
    assert.deepEqual(await hud.invoke('set_keybinds', { keybinds }), { ok: true, value: null });
    assert.equal(await changed.waitFor(() => true), null);
    assert.equal(
      await fs.readFile(file, 'utf8'),
      '{\n  "keybinds": {\n    "captureKeybinds": false,\n    "pushToMute": "",\n    "pushToTalk": "Mouse4",\n' +
        '    "toggleDeafen": "",\n    "toggleHud": "F2",\n    "toggleMic": ""\n  }\n}',
    );
    assert.deepEqual(await hud.invoke('get_keybinds'), { ok: true, value: keybinds });
  });
});
