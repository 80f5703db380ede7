// Drives the real program in tests: a private X server, private data folders, the program started
// with its pages exposed over the Chrome DevTools Protocol (CDP), and helpers to evaluate in those
// pages, call the program's commands, watch its events and read its error stream.
//
// Needs Node 20 started with `--experimental-websocket` (the global WebSocket) and no npm package.
//
//   import { startDisplay, makeProfile, launch, startTarn } from './harness.mjs';
//
//   const tarn = await startTarn({ name: 'foundation' });      // display + profile + program
//   const run = await startSignedIn({ name: 'hud', token });    // + the local service, signed in; run.hud
//   const hud = await tarn.program.page('hud');               // the page of the window labelled "hud"
//   await hud.invoke('hud_state');                            // → { ok: true, value: { visible: false } }
//   const events = await hud.capture('my-event');             // records the event's payloads in the page
//   await hud.emit('my-event', { n: 1 });
//   await events.waitFor({ n: 1 });                         // → the payload
//   await tarn.program.waitForLine(/^\[hud\] /);              // a line of the program's error stream
//   await tarn.stop();                                        // program, X server, temp folders
//
// Pieces, when a test needs more control:
//   startDisplay({ wm, compositor, tray, dbus, keyring, width, height })
//       → Display: Xvfb -noreset -nolisten tcp on a free display number (chosen by the server itself),
//         optionally a window manager (wm: true or 'openbox', or another name of WINDOW_MANAGERS), xcompmgr (compositor), a tray
//         (tray: true for trayer, which embeds icons (XEmbed); 'sni' for a StatusNotifierItem watcher and
//         host on a private bus, as KDE and GNOME's AppIndicator speak), a private D-Bus session
//         (dbus; default: only when the environment has none; always with keyring) with an unlocked
//         gnome-keyring serving the Secret Service (keyring).
//         .env            the variables that point a client at it (DISPLAY, DBUS_SESSION_BUS_ADDRESS)
//         .x(cmd, ...args) runs an X tool (xdotool, xprop, xwininfo, …) on the display → stdout
//         .windows({ name, pid, onlyVisible }) → X window ids (xdotool search)
//         .geometry(id) → { x, y, width, height, mapState } (xwininfo)
//         .property(id, atom) → the xprop line's value text, or null
//         .screenshot(name) → path of a PNG of the whole screen in tests/e2e/artifacts
//         .pixel(x, y) → { r, g, b } of the screen
//         .stop()
//   sessionTokenFor(sub, steamId64) → a session token of the service's shape; SESSION_TOKEN is where
//         the program keeps it (storeSecret(display, SESSION_TOKEN, token) signs a launch in).
//   makeProfile(name) → Profile: one temp folder holding XDG_DATA_HOME, XDG_CACHE_HOME,
//         XDG_CONFIG_HOME, XDG_RUNTIME_DIR, TMPDIR and HOME for one program; pass the same profile to
//         several launches to test what persists across restarts.
//         .env, .dataDir / .cacheDir (the program's own folders, named by the application identifier),
//         .remove() (kept when TARN_E2E_KEEP=1)
//   launch({ display, profile, binary, args, env, chromiumFlags, name })
//       → Program: the binary (TARN_BINARY) started with QTWEBENGINE_REMOTE_DEBUGGING on a free port.
//         .stderrLines (array, grows), .stdoutLines, .waitForLine(regex, timeoutMs) → the line
//         .targets() → CDP page targets, .page(label, timeoutMs) → Page, .pages() → [Page]
//         .alive(), .exited (promise of { code, signal }), .stop() (log saved to artifacts/<name>.stderr.log)
//   Page: .label, .target, .cdp (raw session: .send(method, params), .on(event, handler))
//         .evaluate(expressionOrFunction, ...args) → value (exceptions and rejections become errors)
//         .invoke(command, args) → { ok, value }   (value: the answer, or the rejection text)
//         .emit(event, payload), .capture(event) → { values(), waitFor(match, timeoutMs), stop() }
//             (match: { member: value, … } or a self-contained function run in the page)
//         .loadBytes(path) → Buffer of an embedded file, loaded in the page with XMLHttpRequest
//         .screenshot(name) → path of a PNG of the page (CDP Page.captureScreenshot)
//
// Everything started here is ended by its pid on stop(); temp folders are removed unless
// TARN_E2E_KEEP=1. Failures carry the program's last error lines to make CI logs readable.

import { spawn, execFile } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { serviceControl } from '../../tools/voice-room/src/service-control.mjs';

export const E2E_DIR = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = path.join(E2E_DIR, 'artifacts');
export const APP_IDENTIFIER = process.env.TARN_APP_IDENTIFIER || 'gg.tarn.companion';
export const KEEP = process.env.TARN_E2E_KEEP === '1';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whatever is still running or lying around when the test process ends (a crash, an interrupt, a
// forgotten stop()) is ended and removed here, so no test leaves an X server or a program behind.
const liveChildren = new Set(); // { child, group }
const liveDirs = new Set();
function track(child, group = false) {
  const entry = { child, group };
  liveChildren.add(entry);
  child.on('exit', () => liveChildren.delete(entry));
  return child;
}
process.on('exit', () => {
  for (const { child, group } of liveChildren) {
    try {
      process.kill(group ? -child.pid : child.pid, 'SIGKILL');
    } catch {
      /* already gone */
    }
  }
  if (!KEEP) for (const dir of liveDirs) fs.rmSync(dir, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.once(signal, () => process.exit(128 + (signal === 'SIGINT' ? 2 : signal === 'SIGTERM' ? 15 : 1)));

/** Retries `probe` until it returns a value other than undefined/null/false, or throws after `timeoutMs`. */
export async function waitUntil(probe, { timeoutMs = 30000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      if (error.fatal) throw error;
      lastError = error;
    }
    if (Date.now() > deadline)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}` + (lastError ? `: ${lastError.message}` : ''));
    await sleep(intervalMs);
  }
}

/** Turns the pinned minimap's auto-rotate on in the HUD page and waits for its markers. */
export async function pinTurningMinimap(hud) {
  await hud.evaluate(async () => {
    localStorage.setItem('map:minimapAutoRotate', '1');
    await (await window.__TARN_BRIDGE__).emit('map-setting', { setting: 'minimapAutoRotate', value: true });
  });
  await waitUntil(() => hud.evaluate(() => document.querySelectorAll('[data-panel="minimap"] .map-dot').length > 0), {
    what: 'the pinned minimap with its markers',
    timeoutMs: 60000,
  });
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, maxBuffer: 64 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) {
        error.message += stderr ? `\n${stderr}` : '';
        reject(error);
      } else resolve(stdout);
    });
  });
}

// Splits a child's output into lines as they come: each goes into `into`, then to `onLine`.
function collectLines(stream, into, onLine) {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    for (const line of parts) {
      into.push(line);
      onLine?.(line);
    }
  });
  stream.on('end', () => {
    if (rest) into.push(rest);
  });
}

// Ends a process we started (and its process group when it leads one): TERM, then KILL.
async function terminate(child, { group = false, graceMs = 5000 } = {}) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  const signal = (sig) => {
    try {
      if (group) process.kill(-child.pid, sig);
      else child.kill(sig);
    } catch {
      /* already gone */
    }
  };
  signal('SIGTERM');
  const timer = sleep(graceMs).then(() => 'late');
  if ((await Promise.race([exited, timer])) === 'late') {
    signal('SIGKILL');
    await exited;
  }
  if (group) signal('SIGKILL'); // helpers the program left behind in its group
}

async function makeTempDir(prefix) {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), prefix));
  liveDirs.add(dir);
  return dir;
}

async function removeDir(dir) {
  if (!dir || KEEP) return;
  await fsp.rm(dir, { recursive: true, force: true });
  liveDirs.delete(dir);
}

function artifactPath(name, ext) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const safe = String(name).replace(/[^A-Za-z0-9._-]+/g, '_');
  return path.join(ARTIFACTS, `${safe}${ext}`);
}

// ---- Screen pixels: Xvfb keeps its frame buffer in an XWD file (-fbdir); we turn it into PNG. ----

function readXwd(file) {
  const b = fs.readFileSync(file);
  const header = (i) => b.readUInt32BE(i * 4);
  const headerSize = header(0);
  const width = header(4);
  const height = header(5);
  const byteOrder = header(7); // 0 = LSB first
  const bitsPerPixel = header(11);
  const bytesPerLine = header(12);
  const colormapEntries = header(19);
  if (bitsPerPixel !== 32) throw new Error(`unsupported XWD frame buffer: ${bitsPerPixel} bits per pixel`);
  const data = headerSize + colormapEntries * 12;
  const pixel = (x, y) => {
    const at = data + y * bytesPerLine + x * 4;
    const v = byteOrder === 0 ? b.readUInt32LE(at) : b.readUInt32BE(at);
    return { r: (v >>> 16) & 255, g: (v >>> 8) & 255, b: v & 255 };
  };
  return { width, height, pixel };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function encodePng({ width, height, pixel }) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y++) {
    raw[o++] = 0;
    for (let x = 0; x < width; x++) {
      const p = pixel(x, y);
      raw[o++] = p.r;
      raw[o++] = p.g;
      raw[o++] = p.b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- Display ----

// The window managers a display can run (`wm`: true is openbox), each started without a session.
export const WINDOW_MANAGERS = Object.freeze({
  openbox: ['openbox', '--sm-disable'],
  metacity: ['metacity', '--replace', '--no-composite', '--sm-disable'],
  xfwm4: ['xfwm4', '--replace', '--compositor=off'],
});

export async function startDisplay({
  wm = false,
  compositor = false,
  tray = false,
  dbus = !process.env.DBUS_SESSION_BUS_ADDRESS,
  keyring = false,
  width = 1920,
  height = 1080,
} = {}) {
  const dir = await makeTempDir('tarn-e2e-x-');
  const children = [];
  const display = { dir, env: {}, children };
  display.stop = async () => {
    for (const child of [...children].reverse()) await terminate(child);
    await removeDir(dir);
  };
  try {
    await setUpDisplay(display, { wm, compositor, tray, dbus, keyring, width, height });
  } catch (error) {
    await display.stop();
    throw error;
  }
  return display;
}

// Whether a name has an owner on the session bus of `env`.
const busHasName = (env, name) =>
  run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', `string:${name}`], env).then((out) => out.includes('boolean true'));

async function setUpDisplay(display, { wm, compositor, tray, dbus, keyring, width, height }) {
  const { dir, children } = display;

  // -displayfd: the server picks a free display number itself and writes it to fd 3.
  const xvfb = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-fbdir', dir, '-noreset', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] },
  );
  children.push(track(xvfb));
  let xvfbLog = '';
  xvfb.stderr.on('data', (d) => (xvfbLog += d));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited (${code}) before it was ready:\n${xvfbLog}`)));
  });
  display.number = Number(number);
  display.name = `:${number}`;
  display.env.DISPLAY = display.name;

  const baseEnv = () => ({ ...process.env, ...display.env });
  display.x = (cmd, ...args) => run(cmd, args, baseEnv());
  const background = (cmd, args, extraEnv = {}) => {
    const child = spawn(cmd, args, { stdio: 'ignore', env: { ...baseEnv(), ...extraEnv } });
    children.push(track(child));
    return child;
  };

  if (dbus || keyring || tray === 'sni') {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    children.push(track(bus));
    let text = '';
    display.env.DBUS_SESSION_BUS_ADDRESS = await new Promise((resolve, reject) => {
      bus.stdout.on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      bus.on('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
    });
  }
  if (keyring) {
    // A login keyring unlocked with a throw-away password, serving the Secret Service on the bus.
    for (const d of ['keyring-data', 'keyring-run']) await fsp.mkdir(path.join(dir, d), { mode: 0o700 });
    const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'pipe', 'ignore'],
      env: { ...baseEnv(), XDG_DATA_HOME: path.join(dir, 'keyring-data'), XDG_RUNTIME_DIR: path.join(dir, 'keyring-run') },
    });
    children.push(track(daemon));
    daemon.stdin.end('tarn-e2e\n');
    await waitUntil(() => busHasName(baseEnv(), 'org.freedesktop.secrets'), {
      timeoutMs: 15000,
      what: 'the Secret Service on the private bus',
    });
  }
  display.windows = async ({ name, pid, className, onlyVisible = false } = {}) => {
    const args = ['search'];
    if (onlyVisible) args.push('--onlyvisible');
    if (pid !== undefined) args.push('--pid', String(pid));
    if (className !== undefined) args.push('--class', className);
    else if (name !== undefined) args.push('--name', name);
    else args.push('--name', '.*');
    try {
      const out = await display.x('xdotool', ...args);
      return out.split('\n').filter(Boolean).map(Number);
    } catch (error) {
      if (error.code === 1) return []; // xdotool: nothing found
      throw error;
    }
  };
  display.geometry = async (id) => {
    const out = await display.x('xwininfo', '-id', String(id));
    const num = (re) => Number(out.match(re)?.[1]);
    return {
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width:\s+(\d+)/),
      height: num(/Height:\s+(\d+)/),
      mapState: out.match(/Map State:\s+(\w+)/)?.[1],
    };
  };
  display.property = async (id, atom) => {
    const out = await display.x('xprop', '-id', String(id), atom);
    const m = out.match(/^[^=:]*[=:]\s?(.*)$/s);
    return /not found|no such atom/.test(out) || !m ? null : m[1].trim();
  };
  const frameBuffer = path.join(dir, 'Xvfb_screen0');
  display.pixel = (x, y) => readXwd(frameBuffer).pixel(x, y);
  display.screenshot = async (name) => {
    const file = artifactPath(name, '.png');
    await fsp.writeFile(file, encodePng(readXwd(frameBuffer)));
    return file;
  };
  if (wm) {
    const name = wm === true ? 'openbox' : wm;
    const command = WINDOW_MANAGERS[name];
    if (!command) throw new Error(`no way to start the window manager ${name}`);
    background(command[0], command.slice(1));
    await waitUntil(() => display.x('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').then((o) => /window id/.test(o)), {
      timeoutMs: 15000,
      what: name,
    });
    display.wm = name;
  }
  if (compositor) {
    background('xcompmgr', []);
    // xcompmgr announces itself with a window of its own name when it owns the compositing selection.
    await waitUntil(() => display.windows({ name: '^xcompmgr$' }).then((ids) => ids.length > 0), {
      timeoutMs: 15000,
      what: 'xcompmgr',
    });
  }
  if (tray === 'sni') {
    // The watcher that items and hosts register with, then a host drawing the items in a bar along
    // the top edge (their menus come over D-Bus, drawn by the host).
    background('status-notifier-watcher', []);
    await waitUntil(() => busHasName(baseEnv(), 'org.kde.StatusNotifierWatcher'), { timeoutMs: 15000, what: 'status-notifier-watcher' });
    background('gtk-sni-tray-standalone', ['--top']);
    await waitUntil(() => display.windows({ name: '^gtk-sni-tray-standalone$' }).then((ids) => ids.length > 0), {
      timeoutMs: 15000,
      what: 'gtk-sni-tray-standalone',
    });
  } else if (tray) {
    background('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '200', '--height', '32']);
    await waitUntil(() => display.windows({ name: 'panel' }).then((ids) => ids.length > 0), {
      timeoutMs: 15000,
      what: 'trayer',
    });
  }
  return display;
}

// ---- Profile: the program's private folders ----

export async function makeProfile(name = 'tarn') {
  const root = await makeTempDir(`tarn-e2e-${String(name).replace(/[^A-Za-z0-9_-]+/g, '_')}-`);
  const sub = (d) => path.join(root, d);
  for (const d of ['data', 'cache', 'config', 'runtime', 'tmp', 'home', 'bin']) await fsp.mkdir(sub(d), { mode: 0o700 });
  // The system browser: a stand-in `xdg-open` that only records the address it was asked to open,
  // so tests see what the program opens and never start a real browser.
  const openedLog = path.join(root, 'opened-urls.txt');
  await fsp.writeFile(path.join(sub('bin'), 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`, {
    mode: 0o755,
  });
  return {
    root,
    /** Addresses the program asked the system to open (through xdg-open), oldest first. */
    openedUrls: async () => (await fsp.readFile(openedLog, 'utf8').catch(() => '')).split('\n').filter(Boolean),
    env: {
      PATH: `${sub('bin')}:${process.env.PATH}`,
      XDG_DATA_HOME: sub('data'),
      XDG_CACHE_HOME: sub('cache'),
      XDG_CONFIG_HOME: sub('config'),
      XDG_RUNTIME_DIR: sub('runtime'),
      TMPDIR: sub('tmp'),
      HOME: sub('home'),
    },
    dataDir: path.join(sub('data'), APP_IDENTIFIER),
    cacheDir: path.join(sub('cache'), APP_IDENTIFIER),
    remove: () => removeDir(root),
  };
}

// ---- CDP ----

class CdpSession {
  static async connect(url) {
    if (typeof WebSocket !== 'function') throw new Error('no global WebSocket: run node with --experimental-websocket');
    const session = new CdpSession(new WebSocket(url));
    await new Promise((resolve, reject) => {
      session.ws.addEventListener('open', resolve, { once: true });
      session.ws.addEventListener('error', () => reject(new Error(`CDP connection to ${url} failed`)), { once: true });
    });
    return session;
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.handlers = new Map();
    this.closed = false;
    ws.addEventListener('message', (event) => {
      const msg = JSON.parse(event.data);
      if (msg.id !== undefined) {
        const call = this.pending.get(msg.id);
        if (!call) return;
        this.pending.delete(msg.id);
        if (msg.error) call.reject(new Error(`${call.method}: ${msg.error.message}`));
        else call.resolve(msg.result);
      } else {
        for (const handler of this.handlers.get(msg.method) ?? []) handler(msg.params);
      }
    });
    ws.addEventListener('close', () => {
      this.closed = true;
      for (const call of this.pending.values()) call.reject(new Error(`CDP connection closed during ${call.method}`));
      this.pending.clear();
    });
  }

  send(method, params = {}) {
    if (this.closed) return Promise.reject(new Error(`CDP connection closed before ${method}`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  /** Subscribes to a CDP event; returns the unsubscribe function. */
  on(method, handler) {
    if (!this.handlers.has(method)) this.handlers.set(method, new Set());
    this.handlers.get(method).add(handler);
    return () => this.handlers.get(method).delete(handler);
  }

  close() {
    if (!this.closed) this.ws.close();
  }
}

function describeException(details) {
  const ex = details.exception;
  if (ex && ex.type === 'string') return ex.value;
  if (ex && ex.value !== undefined && ex.type !== 'object') return String(ex.value);
  return ex?.description || details.text || 'evaluation failed';
}

async function evaluateIn(cdp, expressionOrFunction, args) {
  const expression =
    typeof expressionOrFunction === 'function'
      ? `(${expressionOrFunction.toString()})(...${JSON.stringify(args)})`
      : expressionOrFunction;
  const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
    expression,
    awaitPromise: true,
    returnByValue: true,
    userGesture: true,
  });
  if (exceptionDetails) {
    const error = new Error(describeException(exceptionDetails));
    error.exception = exceptionDetails.exception;
    throw error;
  }
  return result.value;
}

class Page {
  constructor(program, target, cdp, label) {
    Object.assign(this, { program, target, cdp, label });
  }

  evaluate(expressionOrFunction, ...args) {
    return evaluateIn(this.cdp, expressionOrFunction, args);
  }

  /** Calls a program command through the page's bridge: { ok: true, value } or { ok: false, value: text }. */
  invoke(name, args) {
    return this.evaluate(
      async (name, args, hasArgs) => {
        const bridge = await window.__TARN_BRIDGE__;
        try {
          return { ok: true, value: await (hasArgs ? bridge.invoke(name, args) : bridge.invoke(name)) };
        } catch (e) {
          return { ok: false, value: e instanceof Error ? e.message : e };
        }
      },
      name,
      args ?? null,
      args !== undefined,
    );
  }

  /** Broadcasts an event from this page (through the bridge, like the page's own code). */
  emit(event, payload) {
    return this.evaluate(async (event, payload) => (await window.__TARN_BRIDGE__).emit(event, payload), event, payload);
  }

  /** Starts recording the payloads of `event` in the page. */
  async capture(event) {
    const key = `${event}#${Math.random().toString(36).slice(2)}`;
    await this.evaluate(
      async (key, event) => {
        const bridge = await window.__TARN_BRIDGE__;
        const store = (window.__TARN_E2E_CAPTURES__ ??= {});
        const rec = (store[key] = { values: [], waiters: new Set(), unlisten: null });
        rec.unlisten = bridge.listen(event, (payload) => {
          rec.values.push(payload);
          for (const w of rec.waiters) w();
        });
      },
      key,
      event,
    );
    const page = this;
    return {
      values: () => page.evaluate((key) => window.__TARN_E2E_CAPTURES__[key].values, key),
      /**
       * Resolves with the first recorded payload that matches: `match` is either an object whose
       * members the payload must have (compared as JSON), or a self-contained function run in the page.
       */
      waitFor: (match = () => true, timeoutMs = 15000) =>
        page.evaluate(
          (key, fnSource, members, timeoutMs, event) =>
            new Promise((resolve, reject) => {
              const rec = window.__TARN_E2E_CAPTURES__[key];
              const predicate = fnSource
                ? new Function(`return (${fnSource});`)() // eslint-disable-line no-new-func
                : (p) =>
                    p !== null &&
                    typeof p === 'object' &&
                    Object.entries(members).every(([k, v]) => JSON.stringify(p[k]) === JSON.stringify(v));
              const check = () => {
                const hit = rec.values.find((v) => predicate(v));
                if (hit === undefined) return false;
                rec.waiters.delete(check);
                clearTimeout(timer);
                resolve(hit);
                return true;
              };
              const timer = setTimeout(() => {
                rec.waiters.delete(check);
                reject(`no "${event}" event matched within ${timeoutMs} ms; seen: ${JSON.stringify(rec.values)}`);
              }, timeoutMs);
              if (!check()) rec.waiters.add(check);
            }),
          key,
          typeof match === 'function' ? match.toString() : null,
          typeof match === 'function' ? null : match,
          timeoutMs,
          event,
        ),
      stop: () =>
        page.evaluate((key) => {
          window.__TARN_E2E_CAPTURES__[key].unlisten();
          delete window.__TARN_E2E_CAPTURES__[key];
        }, key),
    };
  }

  /** The bytes of a file of the page's origin, loaded in the page with XMLHttpRequest. */
  async loadBytes(requestPath) {
    const base64 = await this.evaluate(
      (requestPath) =>
        new Promise((resolve, reject) => {
          const xhr = new XMLHttpRequest();
          xhr.open('GET', requestPath);
          xhr.responseType = 'arraybuffer';
          xhr.onload = () => {
            const bytes = new Uint8Array(xhr.response);
            let text = '';
            for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            resolve(btoa(text));
          };
          xhr.onerror = () => reject(`loading ${requestPath} failed (status ${xhr.status})`);
          xhr.send();
        }),
      requestPath,
    );
    return Buffer.from(base64, 'base64');
  }

  async screenshot(name) {
    const { data } = await this.cdp.send('Page.captureScreenshot', { format: 'png' });
    const file = artifactPath(name, '.png');
    await fsp.writeFile(file, Buffer.from(data, 'base64'));
    return file;
  }

  close() {
    this.cdp.close();
  }
}

// ---- Program ----

export function binaryPath() {
  const binary = process.env.TARN_BINARY;
  if (!binary) throw new Error('TARN_BINARY is not set: point it at the built program (<build>/tarn)');
  return binary;
}

export async function launch({ display, profile, binary = binaryPath(), args = [], env = {}, chromiumFlags = [], name = 'tarn' }) {
  const port = await freePort();
  const childEnv = { ...process.env, ...display.env, ...profile.env, QT_QPA_PLATFORM: 'xcb', ...env };
  delete childEnv.WAYLAND_DISPLAY;
  childEnv.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  if (chromiumFlags.length)
    childEnv.QTWEBENGINE_CHROMIUM_FLAGS = [childEnv.QTWEBENGINE_CHROMIUM_FLAGS, ...chromiumFlags].filter(Boolean).join(' ');

  // Its own process group, so the web engine's helper processes end with it.
  const child = track(spawn(binary, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true }), true);
  const program = new Program(child, port, name);
  await Promise.race([
    once(child, 'spawn'),
    once(child, 'error').then(([error]) => {
      throw error;
    }),
  ]);
  return program;
}

class Program {
  constructor(child, port, name) {
    this.child = child;
    this.pid = child.pid;
    this.port = port;
    this.name = name;
    this.stderrLines = [];
    this.stdoutLines = [];
    this.lineWaiters = new Set();
    this.sessions = new Map(); // target id → Page
    this.exitStatus = null;
    this.exited = new Promise((resolve) =>
      child.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        for (const w of this.lineWaiters) w.exit();
        resolve(this.exitStatus);
      }),
    );
    collectLines(child.stdout, this.stdoutLines);
    collectLines(child.stderr, this.stderrLines, (line) => {
      for (const w of this.lineWaiters) w.line(line);
    });
  }

  alive() {
    return this.exitStatus === null;
  }

  tail(n = 30) {
    return this.stderrLines.slice(-n).join('\n');
  }

  /** Resolves with the first error-stream line (already seen or coming) that matches `regex`. */
  waitForLine(regex, timeoutMs = 30000) {
    const seen = this.stderrLines.find((l) => regex.test(l));
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = {
        line: (l) => {
          if (regex.test(l)) done(() => resolve(l));
        },
        exit: () => done(() => reject(new Error(`program exited (${JSON.stringify(this.exitStatus)}) before a line matched ${regex}\n${this.tail()}`))),
      };
      const timer = setTimeout(
        () => done(() => reject(new Error(`no error-stream line matched ${regex} within ${timeoutMs} ms\n${this.tail()}`))),
        timeoutMs,
      );
      const done = (settle) => {
        clearTimeout(timer);
        this.lineWaiters.delete(waiter);
        settle();
      };
      this.lineWaiters.add(waiter);
      if (!this.alive()) waiter.exit();
    });
  }

  /** The page targets the program's web engine lists. */
  async targets() {
    const response = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    const list = await response.json();
    return list.filter((t) => t.type === 'page' && t.webSocketDebuggerUrl);
  }

  async pageFor(target) {
    let page = this.sessions.get(target.id);
    if (page && !page.cdp.closed) return page;
    const cdp = await CdpSession.connect(target.webSocketDebuggerUrl);
    page = new Page(this, target, cdp, undefined);
    this.sessions.set(target.id, page);
    return page;
  }

  /** Every page whose bridge is up, with its window label. */
  async pages() {
    const found = [];
    for (const target of await this.targets()) {
      const page = await this.pageFor(target);
      const label = await Promise.race([
        page
          .evaluate('window.__TARN_BRIDGE__ ? window.__TARN_BRIDGE__.then((b) => b.label) : null')
          .catch(() => null),
        sleep(2000).then(() => null),
      ]);
      if (label) {
        page.label = label;
        page.target = target;
        found.push(page);
      }
    }
    return found;
  }

  /** The page of the window labelled `label`, waiting for it to appear and its bridge to connect. */
  async page(label, timeoutMs = 60000) {
    return waitUntil(
      async () => {
        if (!this.alive()) throw Object.assign(new Error(`program exited ${JSON.stringify(this.exitStatus)}\n${this.tail()}`), { fatal: true });
        return (await this.pages()).find((p) => p.label === label);
      },
      { timeoutMs, intervalMs: 250, what: `the "${label}" page` },
    ).catch((error) => {
      if (error.fatal) throw error;
      throw new Error(`${error.message}\n--- program error stream ---\n${this.tail()}`);
    });
  }

  async saveLog() {
    const file = artifactPath(this.name, '.stderr.log');
    await fsp.writeFile(file, this.stderrLines.join('\n') + '\n');
    return file;
  }

  async stop() {
    for (const page of this.sessions.values()) page.close();
    this.sessions.clear();
    await terminate(this.child, { group: true });
    await this.saveLog().catch(() => {});
  }
}

/**
 * Display + profile + program in one: what most test files need. `beforeLaunch(display)` prepares
 * what the program should find at its first start (a stored secret, a game's window).
 */
export async function startTarn({ name = 'tarn', display: displayOptions = {}, env, chromiumFlags, binary, beforeLaunch } = {}) {
  const display = await startDisplay(displayOptions);
  let profile;
  let program;
  try {
    profile = await makeProfile(name);
    await beforeLaunch?.(display);
    program = await launch({ display, profile, env, chromiumFlags, binary, name });
  } catch (error) {
    await profile?.remove();
    await display.stop();
    throw error;
  }
  return {
    display,
    profile,
    program,
    /** Starts the program again on the same display and folders (after `program.stop()`). */
    async restart(options = {}) {
      if (this.program.alive()) await this.program.stop();
      this.program = await launch({ display, profile, env, chromiumFlags, binary, name, ...options });
      return this.program;
    },
    async stop() {
      await this.program?.stop();
      await profile.remove();
      await display.stop();
    },
  };
}

/**
 * The local companion service (startFakeService) and the program signed in to it from its first
 * start: `token` stored as its session token in the display's keyring before the launch, and its
 * HUD page reached. `beforeLaunch({ service, display })` runs just before the launch.
 * → { service, display, profile, program, hud, stop() } (stop ends the program, then the service)
 */
export async function startSignedIn({ name, token, display: displayOptions = {}, beforeLaunch } = {}) {
  const service = await startFakeService();
  let tarn;
  try {
    tarn = await startTarn({
      name,
      display: { ...displayOptions, keyring: true },
      async beforeLaunch(display) {
        await storeSecret(display, SESSION_TOKEN, token);
        await beforeLaunch?.({ service, display });
      },
    });
    const hud = await tarn.program.page('hud');
    const { display, profile, program } = tarn;
    return {
      service,
      display,
      profile,
      program,
      hud,
      async stop() {
        await tarn.stop();
        await service.stop();
      },
    };
  } catch (error) {
    await tarn?.stop();
    await service.stop();
    throw error;
  }
}

// ---- A stand-in for the game, and what the screen shows ----
//
//   const game = await startGameWindow(display, { fullscreen: true, colour: '2050d0' });
//   game.id (X window id), game.lines (its reports: "press x y button", "key n", "focus in|out"),
//   await game.waitForLine(/^press /) → the line, await game.stop()
//   const at = await screenPointOf(page, selector, { fx, fy });    // where an element of the HUD is on screen
//   await waitForPixel(display, at, (p) => p.r > 200, 'what');      // the screen's pixel there passes the test

/** Starts tarn-e2e-game-window (TARN_GAME_WINDOW) on the display and waits until its window is mapped. */
export async function startGameWindow(display, { fullscreen = false, colour = '2050d0', title = 'tarn-e2e-game' } = {}) {
  const binary = process.env.TARN_GAME_WINDOW;
  if (!binary) throw new Error('TARN_GAME_WINDOW is not set: point it at the built tarn-e2e-game-window');
  const args = ['--colour', colour, '--title', title];
  if (fullscreen) args.push('--fullscreen');
  const child = track(spawn(binary, args, { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'pipe'] }));
  const lines = [];
  const waiters = new Set();
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  collectLines(child.stdout, lines, () => {
    for (const w of waiters) w();
  });
  const waitForLine = (regex, timeoutMs = 10000, from = 0) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const hit = lines.slice(from).find((l) => regex.test(l));
        if (hit === undefined) return false;
        waiters.delete(check);
        clearTimeout(timer);
        resolve(hit);
        return true;
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`the game window reported no line matching ${regex} within ${timeoutMs} ms; it said: ${JSON.stringify(lines)} ${errors}`));
      }, timeoutMs);
      if (!check()) waiters.add(check);
    });
  const stop = () => terminate(child);
  try {
    const id = Number((await waitForLine(/^window \d+$/, 15000)).split(' ')[1]);
    return { child, id, lines, waitForLine, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/** The screen point at the fractions `fx`, `fy` of the box of `selector` in a window that covers the screen from its top-left corner. */
export async function screenPointOf(page, selector, { fx = 0.5, fy = 0.5 } = {}) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const at = await page.evaluate(
    (selector, fx, fy) => {
      const r = document.querySelector(selector)?.getBoundingClientRect();
      return r && { x: Math.round(r.x + r.width * fx), y: Math.round(r.y + r.height * fy) };
    },
    selector,
    fx,
    fy,
  );
  if (!at) throw new Error(`${selector} is not in the page`);
  return at;
}

/** Waits until the screen's pixel at `at` passes `looks`; on failure keeps a screenshot named after `what`. */
export async function waitForPixel(display, at, looks, what, timeoutMs = 10000) {
  let seen;
  await waitUntil(() => looks((seen = display.pixel(at.x, at.y))), { what, timeoutMs }).catch(async (error) => {
    error.message += ` (pixel at ${at.x},${at.y}: ${JSON.stringify(seen)})`;
    await display.screenshot(`failed-${what}`).catch(() => {});
    throw error;
  });
  return seen;
}

// ---- Windows on the display, and the HUD's state ----

/** Windows of `pid` whose name matches `name` (both conditions: xdotool's default is either). */
export async function windowsOf(display, pid, name, { onlyVisible = false } = {}) {
  const args = ['search', '--all', '--pid', String(pid), '--name', name];
  if (onlyVisible) args.splice(1, 0, '--onlyvisible');
  try {
    return (await display.x('xdotool', ...args)).split('\n').filter(Boolean).map(Number);
  } catch (error) {
    if (error.code === 1) return [];
    throw error;
  }
}

/** The window manager's active window (_NET_ACTIVE_WINDOW), or null. */
export async function activeWindow(display) {
  const text = await display.x('xprop', '-root', '_NET_ACTIVE_WINDOW');
  const m = text.match(/window id # (0x[0-9a-f]+)/i);
  return m ? Number(m[1]) : null;
}

/** The program's HUD window, once it is there. */
export function hudWindow(display, program) {
  return waitUntil(async () => (await windowsOf(display, program.pid, '^Tarn HUD$'))[0], { what: 'the HUD window' });
}

/** Waits until the program's `hud_state` says `visible` is `expected` (asked through `page`). */
export function hudVisible(page, expected) {
  return waitUntil(async () => (await page.invoke('hud_state')).value?.visible === expected, {
    what: `hud_state visible ${expected}`,
    timeoutMs: 10000,
  });
}

// ---- The local companion service and the Secret Service (for tests of a development build) ----
//
//   const service = await startFakeService({ steamId: '7656…' });   // https://127.0.0.1:8443
//   service.url, service.caFile, service.ca (PEM bytes), service.stderrLines, await service.stop()
//   startFakeService({ voice: { url, keysFile } }): the voice token points at a local voice room;
//   service.control('POST', '/control/voice/player', { userId, x, y, … }) scripts the voice world
//   await storeSecret(display, { service: APP_IDENTIFIER, account: 'session-token' }, token);
//   await lookupSecret(display, { service: APP_IDENTIFIER, account: 'session-token' }) → text or null
//   await controlFakeService(service, 'live', { inGame: true, markers: [...] })   // scripted answers
//
// A development build (TARN_SERVICE_BASE_URL=https://127.0.0.1:8443) talks to the fake service on
// that port and trusts the test authority it writes to <build>/fake-service-certs. The service's
// binary and certificate folder come from TARN_FAKE_SERVICE and TARN_FAKE_SERVICE_CERT_DIR, else
// from the build folder TARN_BUILD_DIR (else the folder of TARN_BINARY).

/** The build folder of the program under test: TARN_BUILD_DIR, else the folder of TARN_BINARY. */
export function buildDir() {
  if (process.env.TARN_BUILD_DIR) return process.env.TARN_BUILD_DIR;
  return path.dirname(binaryPath());
}

/** Starts tarn-fake-service of the build on 127.0.0.1:`port` with the build's test authority. */
export async function startFakeService({ port = 8443, steamId, build = buildDir(), voice } = {}) {
  const binary = process.env.TARN_FAKE_SERVICE || path.join(build, 'tools', 'fake-service', 'tarn-fake-service');
  const certDir = process.env.TARN_FAKE_SERVICE_CERT_DIR || path.join(build, 'fake-service-certs');
  const args = ['--port', String(port), '--cert-dir', certDir];
  if (steamId !== undefined) args.push('--steam-id', String(steamId));
  // voice: { url, keysFile } points the voice token at a local voice room.
  if (voice) args.push('--voice-url', voice.url, '--voice-keys-file', voice.keysFile);
  const child = track(spawn(binary, args, { stdio: ['ignore', 'ignore', 'pipe'] }));
  const stderrLines = [];
  const ready = new Promise((resolve, reject) => {
    collectLines(child.stderr, stderrLines, (line) => {
      if (line.startsWith('[fake-service] listening on ')) resolve();
    });
    child.on('error', reject);
    child.on('exit', (code, signal) =>
      reject(new Error(`tarn-fake-service exited (${code ?? signal}) before it listened:\n${stderrLines.join('\n')}`)),
    );
  });
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`tarn-fake-service did not listen within 20 s:\n${stderrLines.join('\n')}`)), 20000);
  });
  try {
    await Promise.race([ready, late]);
  } catch (error) {
    await terminate(child);
    throw error;
  } finally {
    clearTimeout(timer);
  }
  const caFile = path.join(certDir, 'ca.pem');
  return {
    port,
    url: `https://127.0.0.1:${port}`,
    caFile,
    certDir,
    ca: fs.readFileSync(caFile),
    /** The control paths (POST /control/voice/player …) with the key the service wrote. */
    control: serviceControl({ serviceUrl: `https://127.0.0.1:${port}`, certDir }),
    stderrLines,
    child,
    stop: () => terminate(child),
  };
}

/**
 * Scripts an answer of the local companion service: "live", "prime-zones" or "annotations" then
 * answers `body`.
 */
export async function controlFakeService(service, name, body) {
  await service.control('POST', `/control/answer/${name}`, body);
}

function secretTool(display, args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn('secret-tool', args, { env: { ...process.env, ...display.env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, out, err }));
    // A lookup may exit before it reads its (empty) input.
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

const attributeArgs = (attributes) => Object.entries(attributes).flatMap(([k, v]) => [k, String(v)]);

/** Stores `secret` in the display's Secret Service under `attributes` (needs the display's keyring). */
export async function storeSecret(display, attributes, secret) {
  const { code, err } = await secretTool(display, ['store', '--label', 'tarn e2e', ...attributeArgs(attributes)], secret);
  if (code !== 0) throw new Error(`secret-tool store failed (${code}): ${err}`);
}

/** The secret stored under `attributes`, or null when there is none. */
export async function lookupSecret(display, attributes) {
  const { code, out, err } = await secretTool(display, ['lookup', ...attributeArgs(attributes)]);
  if (code === 0) return out;
  if (code === 1 && !err.trim()) return null; // nothing stored
  throw new Error(`secret-tool lookup failed (${code}): ${err}`);
}

/** The credential the program keeps its session token in. */
export const SESSION_TOKEN = Object.freeze({ service: APP_IDENTIFIER, account: 'session-token' });

/** A session token of the service's shape (three base64url parts) naming `sub` and the player's id. */
export function sessionTokenFor(sub, steamId64 = '76561198000000042') {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub, steamId64 })}.sig`;
}
