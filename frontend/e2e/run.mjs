// Browser tests of the built page: Debian's Chromium, the production content-security
// policy as a header, and a fake native bridge. Run with `npm run test:browser`.
import { mkdir, readdir, rm } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startPageServer } from '../../tools/voice-room/src/browser-participant.mjs';
import { fakeMicrophoneArgs, loopbackWebRtcArgs } from '../../tools/headless-chromium.mjs';
import { outputLevel, tapTheOutput } from './outputTap.mjs';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';
import { startLocalVoiceRoom } from './voiceRoom.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const artifacts = join(here, 'artifacts');

// A game-like scene behind the transparent page, for the screenshots only.
const sceneCss = `html { background:
  radial-gradient(ellipse 40% 18% at 70% 62%, rgba(40,52,30,.9), transparent 70%),
  radial-gradient(ellipse 30% 14% at 20% 66%, rgba(34,46,28,.95), transparent 70%),
  radial-gradient(circle at 78% 18%, rgba(255,236,190,.9) 0 3%, rgba(255,220,150,.25) 8%, transparent 20%),
  linear-gradient(180deg, #6f93ad 0%, #b9c7bd 40%, #7d8a5c 47%, #4b5d35 60%, #33432a 80%, #232d1c 100%); }`;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function openPage(browser, { before } = {}) {
  // the local voice room's certificate is a throwaway one of this run
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1, ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript({ path: join(here, 'fakeBridge.js') });
  if (before) await page.addInitScript(before);
  await page.goto(baseUrl);
  await page.addStyleTag({ content: sceneCss });
  return { page, context, problems };
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function shot(page, name) {
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

const panels = (page) => page.$$eval('[data-panel]', (els) => els.map((e) => e.getAttribute('data-panel')));
const rectOf = (page, sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height, ow: e.offsetWidth }; });
const storedLayout = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('hud:layout:v2') ?? 'null'));

test('closed HUD: pinned panels only, scaled, letting the pointer through', async ({ page }) => {
  await page.waitForSelector('[data-panel="dinosaur"] .dino-hex');
  check(JSON.stringify(await panels(page)) === '["minimap","voice","dinosaur"]', `panels ${await panels(page)}`);
  const dino = await rectOf(page, '[data-panel="dinosaur"] > .hud-panel');
  check(Math.abs(dino.w / dino.ow - 0.73) < 0.01, `dinosaur quiet scale ${dino.w / dino.ow}`);
  const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('[data-panel]') ?? null, { x: dino.x + dino.w / 2, y: dino.y + dino.h / 2 });
  check(hit === null, 'a quiet panel took the pointer');
  // the Prime glow is drawn: a drop shadow on a box that no clip cuts away
  const glow = await page.$eval('[data-panel="dinosaur"] .dino-hex.prime-lit', (hex) => {
    const clipped = [];
    for (let e = hex; e && e !== document.body; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.clipPath !== 'none' || cs.overflow === 'hidden') clipped.push(e.className);
    }
    return { filter: getComputedStyle(hex).filter, clipped };
  });
  check(glow.filter.includes('drop-shadow') && glow.clipped.length === 0, `prime glow ${JSON.stringify(glow)}`);
  const toast = await page.textContent('.teleport-toasts.closed');
  check(toast.includes('Ashfang wants to teleport to you') && toast.includes('F1 to respond'), `toast ${toast}`);
  await shot(page, 'mode-closed');
});

test('open HUD: heartbeat, panels as plates, toolbar', async ({ page }) => {
  await page.evaluate(() => {
    const list = window.__fake.answers.friends_list;
    window.__fake.answers.friends_list = () => {
      const answer = list();
      answer.friends[2].name = 'Quillwing of the Long Northern Ridge and Beyond';
      answer.incoming[0].name = 'Tidewalker of the Drowned Southern Marshes and Further';
      return answer;
    };
    window.__fake.setVisible(true);
  });
  await page.waitForSelector('.hud-toolbar');
  await page.waitForSelector('[data-panel="friends"] .friend-row');
  // a long name is cut with an ellipsis (a flex box would only clip it)
  await page.waitForSelector('[data-panel="friends"] >> text=Northern Ridge');
  await page.waitForSelector('[data-panel="friends"] >> text=Southern Marshes');
  const cut = await page.$$eval('[data-panel="friends"] .friend-name-text', (els) =>
    els.map((e) => e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis' && getComputedStyle(e).display === 'block'),
  );
  check(JSON.stringify(cut) === '[true,false,false,true]', `names cut ${JSON.stringify(cut)}`);
  await page.waitForTimeout(2200);
  const beats = await page.evaluate(() => window.__fake.count('hud_heartbeat'));
  check(beats >= 2, `heartbeats ${beats}`);
  check(JSON.stringify(await panels(page)) === '["map","voice","friends","dinosaur"]', `panels ${await panels(page)}`);
  check((await page.textContent('.toolbar-hint')) === 'F1 or Esc to close', 'toolbar hint');
  await shot(page, 'mode-open');
});

// Every panel frame and every teleport toast on the page, in page pixels.
const frames = (page) =>
  page.$$eval('[data-panel] > .hud-panel, .teleport-toast', (els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      const id = e.classList.contains('teleport-toast') ? 'toast' : e.parentElement.dataset.panel;
      return { id, x: r.x, y: r.y, w: r.width, h: r.height };
    }),
  );
// The frames once the layer has placed the panels with their measured sizes: a panel first drawn
// at an estimated size is measured and placed again, a round of renders that a slow machine can
// still be in when the data has arrived. Read until two reads a few frames apart agree.
async function settledFrames(page, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let last = await frames(page);
  for (;;) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));
    const now = await frames(page);
    if (JSON.stringify(now) === JSON.stringify(last) || Date.now() > end) return now;
    last = now;
  }
}
const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const inside = (a, width, height) => a.x >= -0.5 && a.y >= -0.5 && a.x + a.w <= width + 0.5 && a.y + a.h <= height + 0.5;
const windowSizes = [[1280, 720], [1920, 1080], [2560, 1440]];

// A fresh page (no stored layout) with the HUD open, at the given window size when one is given.
async function freshOpenHud(page, size) {
  if (size) await page.setViewportSize(size);
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.evaluate(() => window.__fake.setVisible(true));
}

// The HUD closed with its pinned panels and data drawn, then open with the open panels' data.
async function closedThenOpen(page) {
  await page.waitForSelector('[data-panel="dinosaur"] .dino-hex');
  await page.waitForSelector('.teleport-toast');
  const closed = await settledFrames(page);
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.waitForSelector('[data-panel="friends"] .friend-row');
  await page.waitForSelector('[data-panel="dinosaur"] .dino-vitals');
  await page.waitForSelector('.teleport-toasts.open');
  const open = await settledFrames(page);
  return { closed, open };
}

test('the default layout: no two panels or toasts overlap, open or closed, at three window sizes', async ({ page }) => {
  for (const [width, height] of windowSizes) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    const { closed, open } = await closedThenOpen(page);
    for (const [mode, list] of [['closed', closed], ['open', open]]) {
      check(list.some((f) => f.id === 'toast'), `${width}×${height} ${mode}: no toast drawn`);
      for (const a of list) {
        check(inside(a, width, height), `${width}×${height} ${mode}: ${a.id} ${JSON.stringify(a)} off screen`);
        for (const b of list) {
          if (a === b || a.id > b.id) continue;
          check(!overlaps(a, b), `${width}×${height} ${mode}: ${a.id} ${JSON.stringify(a)} overlaps ${b.id} ${JSON.stringify(b)}`);
        }
      }
    }
    if (width === 1280) await shot(page, 'default-1280x720');
  }
});

// Two frames overlap by more than a few pixels.
const overlapsMuch = (a, b, few = 3) =>
  Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x) > few && Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y) > few;

// Layouts stored on one window size: the default one of each size (stored by "Reset layout"), and
// one arranged by hand on a large screen in an older version (no note of the window it was made on).
const handMade2560 = {
  map: { x: 1000, y: 300, size: 'l' },
  minimap: { x: 1180, y: 1040, size: 'm' },
  voice: { x: 2200, y: 1180, size: 'm' },
  friends: { x: 2150, y: 660, size: 'l' },
  dinosaur: { x: 2150, y: 330, size: 'm' },
};
const storedLayouts = [
  ...windowSizes.map(([w, h]) => ({ name: `the default of ${w}×${h}`, at: [w, h], layout: null })),
  { name: 'one arranged by hand on 2560×1440', at: [2560, 1440], layout: handMade2560 },
];

test('a layout stored at another window size: inside the window without overlaps, the stored values kept', async ({ page }) => {
  for (const { name, at: [storedW, storedH], layout } of storedLayouts) {
    for (const [width, height] of windowSizes) {
      if (storedW === width) continue;
      await page.setViewportSize({ width: storedW, height: storedH });
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await page.waitForSelector('[data-panel="dinosaur"] .dino-hex');
      await page.evaluate(() => window.__fake.setVisible(true));
      await page.click('button:has-text("Reset layout")');
      const stored = await storedLayout(page);
      // every panel pinned, so that each shows closed too
      for (const id of Object.keys(stored)) {
        if (layout) stored[id] = { ...layout[id], quiet: { ...layout[id] }, enabled: true };
        stored[id].pinned = true;
      }
      await page.evaluate((text) => localStorage.setItem('hud:layout:v2', text), JSON.stringify(stored));
      await page.setViewportSize({ width, height });
      await page.reload();
      const { closed, open } = await closedThenOpen(page);
      const where = `${name}, shown at ${width}×${height}`;
      for (const [mode, list] of [['closed', closed], ['open', open]]) {
        for (const a of list) {
          check(inside(a, width, height), `${where} ${mode}: ${a.id} ${JSON.stringify(a)} off screen`);
          for (const b of list) {
            if (a === b || a.id > b.id) continue;
            check(!overlapsMuch(a, b), `${where} ${mode}: ${a.id} ${JSON.stringify(a)} overlaps ${b.id} ${JSON.stringify(b)}`);
          }
        }
      }
      if (width === 1280) await shot(page, `stored-${storedW}-shown-1280-${layout ? 'by-hand' : 'default'}`);
      check(JSON.stringify(await storedLayout(page)) === JSON.stringify(stored), `${name}: the stored layout changed by being shown at ${width}×${height}`);
      // back on the screen it came from, the layout shows as stored
      if (layout) continue;
      await page.setViewportSize({ width: storedW, height: storedH });
      await page.reload();
      const back = (await closedThenOpen(page)).open;
      for (const f of back) {
        if (f.id === 'toast') continue;
        check(Math.abs(f.x - stored[f.id].x) < 1 && Math.abs(f.y - stored[f.id].y) < 1, `${name}, back from ${width}×${height}: ${f.id} at ${JSON.stringify(f)}, stored ${JSON.stringify(stored[f.id])}`);
      }
    }
  }
});

// Layouts a player arranged on a larger (or smaller) screen, with sizes fitting that screen: panels
// stacked down the right edge in columns, or side by side along the bottom edge in rows.
const panelWidths = { map: [320, 440, 560], minimap: [220, 300, 380], voice: [260, 320, 400], friends: [280, 340, 420], dinosaur: [320, 380, 460] };
const roughHeights = { voice: 200, friends: 420, dinosaur: 300 };
const sizeIndex = { s: 0, m: 1, l: 2 };
function arrangedBy(shape, [W, H], sizes) {
  const w = (id) => panelWidths[id][sizeIndex[sizes[id]]];
  const h = (id) => (id === 'map' ? w(id) + 44 : id === 'minimap' ? w(id) : roughHeights[id]);
  const out = {};
  if (shape === 'right-edge columns') {
    let right = W - 22, y = 72, column = 0;
    for (const id of ['dinosaur', 'friends', 'voice', 'minimap', 'map']) {
      if (y > 72 && y + h(id) > H - 22) [right, y, column] = [right - column - 8, 72, 0];
      out[id] = { x: right - w(id), y, size: sizes[id] };
      [y, column] = [y + h(id) + 8, Math.max(column, w(id))];
    }
  } else {
    let right = W - 22, bottom = H - 22, row = 0;
    for (const id of ['dinosaur', 'friends', 'voice', 'minimap', 'map']) {
      if (right < W - 22 && right - w(id) < 22) [right, bottom, row] = [W - 22, bottom - row - 8, 0];
      out[id] = { x: right - w(id), y: bottom - h(id), size: sizes[id] };
      [right, row] = [right - w(id) - 8, Math.max(row, h(id))];
    }
  }
  return out;
}
const screens = [
  { at: [1920, 1080], sizes: { map: 'm', minimap: 's', voice: 's', friends: 'm', dinosaur: 's' } },
  { at: [2560, 1440], sizes: { map: 'l', minimap: 'm', voice: 'm', friends: 'l', dinosaur: 'm' } },
  { at: [3840, 2160], sizes: { map: 'l', minimap: 'l', voice: 'l', friends: 'l', dinosaur: 'l' } },
  { at: [800, 600], sizes: { map: 's', minimap: 's', voice: 's', friends: 's', dinosaur: 's' } },
];

// The title bar of every open panel: inside the window and the topmost thing at its grip.
const titleBars = (page) =>
  page.$$eval('[data-panel] .hud-panel-head', (heads) =>
    heads.map((head) => {
      const r = head.getBoundingClientRect();
      const id = head.closest('[data-panel]').dataset.panel;
      const grip = { x: r.x + 12, y: r.y + r.height / 2 };
      const hit = document.elementFromPoint(grip.x, grip.y)?.closest('[data-panel]')?.dataset.panel ?? null;
      return { id, x: r.x, y: r.y, w: r.width, h: r.height, hit };
    }),
  );

test('layouts arranged on other screens, shown at 1280×720: apart, every frame and title bar inside and free, the stored layout untouched', async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 720 });
  for (const { at, sizes } of screens) {
    for (const shape of ['right-edge columns', 'bottom-edge rows']) {
      for (const noted of [true, false]) {
        const arranged = arrangedBy(shape, at, sizes);
        const placedIn = noted ? { placedIn: { w: at[0], h: at[1] } } : {};
        const stored = Object.fromEntries(
          Object.entries(arranged).map(([id, p]) => [id, { ...p, pinned: true, enabled: true, quiet: { ...p, ...placedIn }, ...placedIn }]),
        );
        const where = `${shape} from ${at.join('×')}${noted ? '' : ' (no window noted)'}`;
        await page.evaluate((text) => localStorage.setItem('hud:layout:v2', text), JSON.stringify(stored));
        await page.reload();
        const { closed, open } = await closedThenOpen(page);
        for (const [mode, list] of [['passive', closed], ['open', open]]) {
          for (const a of list) {
            check(inside(a, 1280, 720), `${where}, ${mode}: ${a.id} ${JSON.stringify(a)} off screen`);
            for (const b of list) {
              if (a === b || a.id > b.id) continue;
              check(!overlapsMuch(a, b), `${where}, ${mode}: ${a.id} ${JSON.stringify(a)} overlaps ${b.id} ${JSON.stringify(b)}`);
            }
          }
        }
        for (const bar of await titleBars(page)) {
          check(inside(bar, 1280, 720) && bar.hit === bar.id, `${where}: the title bar of ${bar.id} ${JSON.stringify(bar)} cannot be picked up`);
        }
        check(JSON.stringify(await storedLayout(page)) === JSON.stringify(stored), `${where}: the stored layout changed by being shown`);
        await page.evaluate(() => window.__fake.setVisible(false));
        await page.waitForSelector('.hud-root', { state: 'detached' });
      }
    }
  }
  await shot(page, 'arranged-elsewhere-1280');
});

test('a layout stored on this window whose panels overlap: laid apart, the panel dragged last keeping its place', async ({ page }) => {
  // the default of 800×600 covers itself; shown there the panels are laid apart or stacked with free title bars
  await freshOpenHud(page, { width: 800, height: 600 });
  await page.waitForSelector('[data-panel="friends"] .friend-row');
  await page.waitForSelector('[data-panel="dinosaur"] .dino-vitals');
  await page.waitForTimeout(150);
  for (const bar of await titleBars(page)) check(inside(bar, 800, 600) && bar.hit === bar.id, `800×600: the title bar of ${bar.id} ${JSON.stringify(bar)} cannot be picked up`);
  // at 1280×720, the dinosaur panel dragged onto the friends panel stays where it was dropped
  await freshOpenHud(page, { width: 1280, height: 720 });
  await page.waitForSelector('[data-panel="friends"] .friend-row');
  await page.waitForSelector('[data-panel="dinosaur"] .dino-vitals');
  await page.waitForTimeout(150);
  const friends = await rectOf(page, '[data-panel="friends"] > .hud-panel');
  const head = await rectOf(page, '[data-panel="dinosaur"] .hud-panel-head');
  const before = await rectOf(page, '[data-panel="dinosaur"] > .hud-panel');
  const grab = { x: head.x + 40, y: head.y + 10 };
  const drop = { x: friends.x + 40, y: friends.y + 60 };
  await page.mouse.move(grab.x, grab.y);
  await page.mouse.down();
  await page.mouse.move(drop.x, drop.y, { steps: 6 });
  await page.mouse.up();
  await page.waitForTimeout(150);
  const list = await frames(page);
  const dino = list.find((f) => f.id === 'dinosaur');
  const dropped = { x: before.x + drop.x - grab.x, y: before.y + drop.y - grab.y };
  check(Math.abs(dino.x - dropped.x) < 1 && Math.abs(dino.y - dropped.y) < 1, `the dragged panel moved on from ${JSON.stringify(dropped)}: ${JSON.stringify(dino)}`);
  check(list.find((f) => f.id === 'friends').x !== friends.x || list.find((f) => f.id === 'friends').y !== friends.y, 'the covered panel did not move');
  for (const a of list) for (const b of list) if (a.id < b.id) check(!overlapsMuch(a, b), `after the drop: ${a.id} ${JSON.stringify(a)} overlaps ${b.id} ${JSON.stringify(b)}`);
});

test('a large map from a larger window shows a size smaller; its size chip then stores it where it is seen, for this window', async ({ page }) => {
  await freshOpenHud(page, { width: 2560, height: 1440 });
  await page.click('button:has-text("Reset layout")');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.reload();
  await page.evaluate(() => window.__fake.setVisible(true));
  const chip = '[data-panel="map"] [title="Cycle size"]';
  await page.waitForSelector(chip);
  await page.waitForTimeout(100);
  check((await page.textContent(chip)) === 'M', `the map shows at ${await page.textContent(chip)}`);
  const seen = await rectOf(page, '[data-panel="map"] > .hud-panel');
  await page.click(chip);
  await page.waitForFunction(() => document.querySelector('[data-panel="map"] [title="Cycle size"]')?.textContent === 'L');
  const map = (await storedLayout(page)).map;
  check(map.size === 'l' && map.x === seen.x && map.y === seen.y && map.placedIn.w === 1280 && map.placedIn.h === 720, `stored ${JSON.stringify(map)}, seen at ${JSON.stringify(seen)}`);
  const now = await rectOf(page, '[data-panel="map"] > .hud-panel');
  check(now.x === seen.x && now.w === 560, `the map at ${JSON.stringify(now)}`);
});

test('a window resized smaller keeps every frame inside; resized back the panels return to their places', async ({ page }) => {
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.waitForSelector('[data-panel="friends"] .friend-row');
  await page.waitForSelector('[data-panel="dinosaur"] .dino-vitals');
  await page.waitForTimeout(100);
  const before = await frames(page);
  // waits up to 5 s for every frame to pass `ok`; answers the frames last seen
  const settled = async (ok) => {
    let seen = [];
    for (const until = Date.now() + 5000; Date.now() < until; await page.waitForTimeout(100)) {
      seen = await frames(page);
      if (seen.every(ok)) break;
    }
    return seen;
  };
  await page.setViewportSize({ width: 1280, height: 720 });
  for (const a of await settled((f) => inside(f, 1280, 720))) check(inside(a, 1280, 720), `after the resize: ${a.id} ${JSON.stringify(a)} off screen`);
  await page.setViewportSize({ width: 1920, height: 1080 });
  const at = (a, list) => list.find((f) => f.id === a.id);
  const after = await settled((f) => {
    const a = before.find((b) => b.id === f.id);
    return !a || (Math.abs(a.x - f.x) < 1 && Math.abs(a.y - f.y) < 1);
  });
  for (const a of before) {
    const b = at(a, after);
    check(b && Math.abs(a.x - b.x) < 1 && Math.abs(a.y - b.y) < 1, `${a.id} at ${JSON.stringify(b)}, was ${JSON.stringify(a)}`);
  }
});

test('dragging a panel clamps it into the window and stores where it landed', async ({ page }) => {
  await page.evaluate(() => window.__fake.setVisible(true));
  // the friends panel, drawn above the voice panel, would cover it in the bottom-right corner
  await page.click('[title="Hide Friends"]');
  const head = await page.waitForSelector('[data-panel="voice"] .hud-panel-head');
  const box = await head.boundingBox();
  await page.mouse.move(box.x + 60, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + 400, box.y + 300, { steps: 6 });
  await page.mouse.move(3000, 2000, { steps: 6 });
  await page.mouse.up();
  const frame = await rectOf(page, '[data-panel="voice"] > .hud-panel');
  check(Math.round(frame.x + frame.w) === 1920 && Math.round(frame.y + frame.h) === 1080, `clamped at ${JSON.stringify(frame)}`);
  const stored = await storedLayout(page);
  check(Math.round(stored.voice.x) === Math.round(frame.x) && Math.round(stored.voice.y) === Math.round(frame.y), `stored ${JSON.stringify(stored.voice)}`);
  check(stored.voice.quiet.x === 22, 'the open drag must not move the quiet placement');
  await page.mouse.move(frame.x + 60, frame.y + 10);
  await page.mouse.down();
  await page.mouse.move(-500, -500, { steps: 6 });
  await page.mouse.up();
  const back = await rectOf(page, '[data-panel="voice"] > .hud-panel');
  check(back.x === 0 && back.y === 0, `clamped at ${JSON.stringify(back)}`);
});

// The local voice room, started once for the tests that connect.
let voiceRoom;
async function localVoiceRoom() {
  voiceRoom ??= await startLocalVoiceRoom();
  return voiceRoom;
}

/**
 * A second player in the local room: a page of its own that publishes a steady tone as its
 * microphone, of a known level.
 */
async function tonePlayer(browser, room, identity) {
  const pages = await startPageServer();
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(pages.url);
  await page.waitForFunction(() => !!window.LivekitClient);
  const level = await page.evaluate(async ({ url, token }) => {
    const LK = window.LivekitClient;
    const ctx = new AudioContext();
    await ctx.resume();
    const tone = new OscillatorNode(ctx, { frequency: 440 });
    const out = ctx.createMediaStreamDestination();
    tone.connect(new GainNode(ctx, { gain: 0.5 })).connect(out);
    tone.start();
    const lkRoom = new LK.Room();
    await lkRoom.connect(url, token);
    await lkRoom.localParticipant.publishTrack(out.stream.getAudioTracks()[0], { source: LK.Track.Source.Microphone });
    // the RMS of a sine of amplitude 0.5
    return 0.5 / Math.SQRT2;
  }, { url: room.url, token: room.token(identity) });
  return { level, close: async () => { await context.close(); await pages.stop(); } };
}

test('3D audio: a voice in range is heard at the output, about as loud as its own level', async ({ page, context }) => {
  const room = await localVoiceRoom();
  const other = `tone-${Date.now()}`;
  const player = await tonePlayer(context.browser(), room, other);
  try {
    await page.addInitScript(tapTheOutput);
    await page.addInitScript(({ url, token, other }) => {
      localStorage.setItem('voice:spatialAudio', '1');
      window.__fake.answers.check_for_update = () => ({ available: false, currentVersion: '0.2.25', version: '0.2.25', downloadUrl: '', notes: '' });
      window.__fake.answers.voice_token = () => ({ connected: true, url, token, canUseVoiceDebug: false });
      // the other player 10 units straight ahead, well inside its 100 units
      window.__fake.answers.voice_positions = () => ({
        connected: true,
        self: { x: 0, y: 0, yaw: 0 },
        peers: [{ userId: other, x: 10, y: 0, audibleRadiusUnits: 100, canBroadcastAll: false }],
      });
    }, { url: room.url, token: room.token(`browser-3d-${Date.now()}`), other });
    await page.reload();
    await page.evaluate(() => window.__fake.setVisible(true));
    await page.click('[data-panel="voice"] button:has-text("Connect"):not([disabled])');
    await page.waitForSelector('[data-panel="voice"] button:has-text("Mute"), [data-panel="voice"] button:has-text("Unmute")', { timeout: 20000 });
    // a positions answer comes every 2 s; the panner's HRTF set loads in the background
    let heard = { rms: 0, contexts: [] };
    for (let i = 0; i < 8 && heard.rms < player.level / 4; i++) heard = await page.evaluate(outputLevel, 1000);
    const ratio = heard.rms / player.level;
    check(ratio > 0.25 && ratio < 4, `the voice in range plays at ${heard.rms.toFixed(4)} for a level of ${player.level.toFixed(3)} (contexts: ${heard.contexts.join(', ') || 'none'})`);
  } finally {
    await player.close();
  }
});

test('the voice panel keeps its whole frame in the window as it grows: disclosure open and connected', async ({ page }) => {
  const room = await localVoiceRoom();
  await page.addInitScript(({ url, token }) => {
    window.__fake.answers.check_for_update = () => ({ available: false, currentVersion: '0.2.25', version: '0.2.25', downloadUrl: '', notes: '' });
    window.__fake.answers.voice_token = () => ({ connected: true, url, token, canUseVoiceDebug: false });
    window.__fake.answers.voice_positions = () => ({ connected: true, self: { x: 0, y: 0, yaw: 0 }, peers: [] });
  }, { url: room.url, token: room.token(`browser-${Date.now()}`) });
  const inside = async (what, width, height) => {
    // two frames for a grown frame to be measured and placed again
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const parts = await page.$$eval('[data-panel="voice"] > .hud-panel, [data-panel="voice"] select, [data-panel="voice"] input, [data-panel="voice"] .mic-test-button', (els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { name: e.className || e.tagName, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      }),
    );
    for (const p of parts) {
      check(p.top >= 0 && p.left >= 0 && p.bottom <= height + 0.5 && p.right <= width + 0.5, `${width}×${height} ${what}: ${p.name} reaches past the window ${JSON.stringify(p)}`);
    }
    return parts.length;
  };
  for (const [width, height] of [[1280, 720], [1920, 1080], [2560, 1440]]) {
    await freshOpenHud(page, { width, height });
    await page.waitForSelector('[data-panel="voice"] button:has-text("Connect"):not([disabled])');
    await inside('closed', width, height);
    await page.click('[data-panel="voice"] .voice-disclosure-button');
    await page.waitForSelector('[data-panel="voice"] .audio-settings');
    await inside('expanded', width, height);
    await page.click('[data-panel="voice"] button:has-text("Connect")');
    await page.waitForSelector('[data-panel="voice"] button:has-text("Disconnect")', { timeout: 20000 });
    const n = await inside('expanded and connected', width, height);
    check(n >= 8, `only ${n} parts of the voice panel measured`);
    if (width === 1280) await shot(page, 'voice-expanded-connected-1280');
    await page.click('[data-panel="voice"] button:has-text("Disconnect")');
    await page.waitForSelector('[data-panel="voice"] button:has-text("Connect")');
  }
});

// Every failure line the voice panel can show: the failed actions' lines, each written to share one
// line with its Dismiss, and the connection trouble's, which may take two.
const voiceActionFailureLines = ["Couldn't turn on the mic.", 'Mic stuck on; left voice.', 'Switch failed; old mic on.', 'Speaker switch failed.'];
const voiceTroubleLine = 'Repeated connection failures.';

test('the expanded voice panel with any failure line, or two: each action line on one line, the whole panel inside 1280×720, nothing cut by one line', async ({ page }) => {
  const room = await localVoiceRoom();
  await page.addInitScript(({ url, token }) => {
    window.__fake.answers.check_for_update = () => ({ available: false, currentVersion: '0.2.25', version: '0.2.25', downloadUrl: '', notes: '' });
    window.__fake.answers.voice_token = () => ({ connected: true, url, token, canUseVoiceDebug: true });
    window.__fake.answers.voice_positions = () => ({ connected: true, self: { x: 0, y: 0, yaw: 0 }, peers: [] });
    // no microphone can be opened: the join shows its failure line
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  }, { url: room.url, token: room.token(`browser-fail-${Date.now()}`) });
  await freshOpenHud(page, { width: 1280, height: 720 });
  await page.click('[data-panel="voice"] button:has-text("Connect"):not([disabled])');
  await page.waitForSelector('[data-panel="voice"] .hud-banner[role="alert"]', { timeout: 20000 });
  await page.click('[data-panel="voice"] .voice-disclosure-button');
  await page.waitForSelector('[data-panel="voice"] .audio-settings');
  // The panel at its tallest (connected, the debug chip beside the status, the call controls on two
  // rows, the disclosure open), with the banner showing each line in turn, then with the connection
  // trouble's banner above it as well.
  const cases = [...[...voiceActionFailureLines, voiceTroubleLine].map((line) => [line]), ...voiceActionFailureLines.map((line) => [voiceTroubleLine, line])];
  for (const lines of cases) {
    const seen = await page.$eval('[data-panel="voice"] .hud-banner[role="alert"]', async (banner, lines) => {
      const banners = lines.map((_, i) => (i === lines.length - 1 ? banner : banner.parentNode.insertBefore(banner.cloneNode(true), banner)));
      const texts = banners.map((b) => [...b.querySelector(':scope > span').childNodes].find((n) => n.nodeType === Node.TEXT_NODE));
      const original = texts[texts.length - 1].textContent;
      texts.forEach((t, i) => (t.textContent = 'x'));
      const oneLine = banners[0].querySelector(':scope > span').getBoundingClientRect().height;
      texts.forEach((t, i) => (t.textContent = lines[i]));
      // two frames for the grown frame to be measured and placed again
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const body = document.querySelector('[data-panel="voice"] .hud-panel-body');
      const box = (e) => {
        const r = e.getBoundingClientRect();
        return { name: e.className?.baseVal ?? e.className ?? e.tagName, top: r.top, bottom: r.bottom, left: r.left, right: r.right, w: r.width };
      };
      const result = {
        heights: banners.map((b) => b.querySelector(':scope > span').getBoundingClientRect().height),
        oneLine,
        parts: [body.closest('.hud-panel'), ...body.querySelectorAll('*')].map(box).filter((p) => p.w > 0),
        body: { ...box(body), scrollHeight: body.scrollHeight, clientHeight: body.clientHeight },
      };
      banners.slice(0, -1).forEach((b) => b.remove());
      texts[texts.length - 1].textContent = original;
      return result;
    }, lines);
    const what = lines.map((l) => `"${l}"`).join(' and ');
    for (const [i, h] of seen.heights.entries()) {
      const most = lines[i] === voiceTroubleLine ? 2 : 1;
      check(h <= seen.oneLine * most + 0.5, `${what}: "${lines[i]}" takes ${h} px, one line is ${seen.oneLine} px`);
    }
    check(seen.parts.length >= 10, `${what}: only ${seen.parts.length} parts of the voice panel measured`);
    // With one line the whole content shows. With two the body may scroll (as every panel's body
    // does when the window is too small for it), and what it scrolls out of view lies past its edge.
    const scrolls = seen.body.scrollHeight > seen.body.clientHeight;
    check(lines.length > 1 || !scrolls, `${what}: the panel's body is cut (${seen.body.scrollHeight} px of content in ${seen.body.clientHeight} px)`);
    const shown = scrolls ? [seen.parts[0], seen.body] : seen.parts;
    for (const p of shown) check(p.top >= 0 && p.left >= 0 && p.bottom <= 720 && p.right <= 1280, `${what}: ${p.name} reaches past the window ${JSON.stringify(p)}`);
  }
  await shot(page, 'voice-failure-line-1280');
});

test('the voice panel: Mute acts at once while a microphone switch hangs, and the switch answering late turns nothing on', async ({ page }) => {
  const room = await localVoiceRoom();
  await page.addInitScript(({ url, token }) => {
    window.__fake.answers.check_for_update = () => ({ available: false, currentVersion: '0.2.25', version: '0.2.25', downloadUrl: '', notes: '' });
    window.__fake.answers.voice_token = () => ({ connected: true, url, token, canUseVoiceDebug: false });
    window.__fake.answers.voice_positions = () => ({ connected: true, self: { x: 0, y: 0, yaw: 0 }, peers: [] });
    // every capture the page opens, and a switch whose capture the test holds back
    const open = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    window.__captures = [];
    window.__hold = null;
    navigator.mediaDevices.getUserMedia = async (constraints) => {
      if (window.__hold) await window.__hold.promise;
      const stream = await open(constraints);
      window.__captures.push(...stream.getAudioTracks());
      return stream;
    };
    window.__holdCaptures = () => {
      let release;
      window.__hold = { promise: new Promise((r) => (release = r)), release: () => { window.__hold = null; release(); } };
    };
    // whether any capture could still be heard: live and enabled
    window.__liveCaptures = () => window.__captures.filter((t) => t.readyState === 'live' && t.enabled).length;
  }, { url: room.url, token: room.token(`browser-hang-${Date.now()}`) });
  await freshOpenHud(page);
  await page.click('[data-panel="voice"] button:has-text("Connect"):not([disabled])');
  await page.waitForSelector('[data-panel="voice"] button:has-text("Mute")', { timeout: 20000 });
  await page.waitForFunction(() => window.__liveCaptures() === 1);
  await page.click('[data-panel="voice"] .voice-disclosure-button');
  const select = await page.waitForSelector('[data-panel="voice"] .audio-settings select');
  // The devices are listed once the settings show, a moment after the list itself.
  const other = await page
    .waitForFunction(
      () => [...document.querySelector('[data-panel="voice"] .audio-settings select').options].map((o) => o.value).find((v) => v !== '' && v !== 'default'),
      undefined,
      { timeout: 10000 },
    )
    .then((h) => h.jsonValue())
    .catch(() => undefined);
  check(other !== undefined, 'the fake microphones offer no second device');
  await page.evaluate(() => window.__holdCaptures());
  await select.selectOption(other);
  await page.click('[data-panel="voice"] button:has-text("Mute")');
  // the switch still waits for its capture, and the microphone is muted all the same
  await page.waitForSelector('[data-panel="voice"] button:has-text("Unmute")', { timeout: 1500 });
  check((await page.evaluate(() => window.__liveCaptures())) === 0, 'a capture stays live after Mute');
  await page.evaluate(() => window.__hold.release());
  await page.waitForFunction(() => window.__captures.length === 2);
  await page.waitForTimeout(500);
  check((await page.evaluate(() => window.__liveCaptures())) === 0, 'the switch answering late left a live capture');
  check((await page.$('[data-panel="voice"] button:has-text("Unmute")')) !== null, 'the panel no longer shows the microphone muted');
});

test('pinned-layout editing: quiet placements, controls and Escape', async ({ page }) => {
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.click('text=Pinned layout');
  await page.waitForSelector('.hud-layer.mode-editingQuiet');
  check(JSON.stringify(await panels(page)) === '["minimap","voice","friends","dinosaur"]', `panels ${await panels(page)}`);
  const dino = await page.$('[data-panel="dinosaur"] > .hud-panel');
  const box = await dino.boundingBox();
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x - 480, box.y + 220, { steps: 5 });
  await page.mouse.up();
  const stored = await storedLayout(page);
  check(Math.round(stored.dinosaur.quiet.x) === Math.round(box.x - 500) && Math.round(stored.dinosaur.quiet.y) === Math.round(box.y + 200), `quiet ${JSON.stringify(stored.dinosaur.quiet)}`);
  await page.click('[data-panel="dinosaur"] [title="Grow"]');
  await shot(page, 'mode-editingQuiet');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hud-layer.mode-open');
  check((await page.evaluate(() => window.__fake.count('set_hud_visible'))) === 0, 'Escape while editing closed the HUD');
});

test('settings modal: side mouse buttons through the DevTools protocol, refusals, Escape', async ({ page, context }) => {
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.click('.hud-toolbar >> text=Settings');
  await page.waitForSelector('.settings-modal');
  // selecting the sensitivity text and letting go over the backdrop is no click on the backdrop
  const field = await (await page.$('.settings-modal input[type="number"]')).boundingBox();
  await page.mouse.move(field.x + field.width - 8, field.y + field.height / 2);
  await page.mouse.down();
  await page.mouse.move(150, field.y + field.height / 2, { steps: 8 });
  await page.mouse.up();
  check((await page.$('.settings-modal')) !== null, 'a press inside released over the backdrop closed the modal');
  const cdp = await context.newCDPSession(page);
  const cap = await page.$('[data-field="pushToTalk"] .keycap');
  await cap.click();
  const b = await cap.boundingBox();
  const press = async (button, buttons) => {
    await cdp.send('Input.dispatchMouseEvent', { type: 'mousePressed', x: b.x + 10, y: b.y + 200, button, buttons, clickCount: 1 });
    await cdp.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x: b.x + 10, y: b.y + 200, button, buttons: 0, clickCount: 1 });
  };
  await press('right', 2);
  await page.waitForSelector("text=Mouse 1 and Mouse 2 can't be bound — pick another button.");
  await shot(page, 'settings-recording');
  await press('back', 8);
  await page.waitForFunction(() => document.querySelector('[data-field="pushToTalk"] .keycap')?.textContent === 'Mouse 4');
  check((await page.evaluate(() => window.__fake.state.keybinds.pushToTalk)) === 'Mouse4', 'Mouse4 not saved');
  await page.click('[data-field="toggleMic"] .keycap');
  await press('forward', 16);
  await page.waitForFunction(() => document.querySelector('[data-field="toggleMic"] .keycap')?.textContent === 'Mouse 5');
  check((await page.evaluate(() => window.__fake.state.keybinds.toggleMic)) === 'Mouse5', 'Mouse5 not saved');
  check(page.url().startsWith(baseUrl), 'a side button navigated away');
  await page.click('[data-field="toggleDeafen"] .keycap');
  await page.keyboard.down('Control');
  await page.keyboard.press('KeyK');
  await page.keyboard.up('Control');
  await page.waitForFunction(() => document.querySelector('[data-field="toggleDeafen"] .keycap')?.textContent === 'Ctrl + K');
  // Space on the focused keycap is taken as the binding, not as a click that starts recording again
  await page.click('[data-field="pushToMute"] .keycap');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.querySelector('[data-field="pushToMute"] .keycap')?.textContent === 'Space');
  await page.waitForTimeout(100);
  check((await page.textContent('[data-field="pushToMute"] .keycap')) === 'Space', 'Space restarted the recording');
  check((await page.textContent('[data-field="pushToMute"]')).includes('Captured everywhere'), 'no captured-typing note for Space');
  await shot(page, 'settings');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.settings-modal', { state: 'detached' });
  check((await page.evaluate(() => window.__fake.count('set_hud_visible'))) === 0, 'Escape in the modal closed the HUD');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hud-root', { state: 'detached' });
});

test('friends: an opaque search list that Escape closes before the HUD, and a distance never cut', async ({ page }) => {
  await page.evaluate(() => {
    const list = window.__fake.answers.friends_list;
    window.__fake.answers.friends_list = () => {
      const answer = list();
      answer.friends[0] = { ...answer.friends[0], name: 'Ashfang the Unyielding', species: 'Tyrannosaurus', distance: 180.2 };
      return answer;
    };
    window.__fake.answers.friends_search = () => ({ results: [{ userId: 'u1', personaName: 'Rexy' }, { userId: 'u2', personaName: 'Rexford' }] });
    window.__fake.setVisible(true);
  });
  await page.waitForSelector('[data-panel="friends"] >> text=Ashfang the Unyielding');
  // the panel at its smallest: the second line still shows the whole distance
  await page.click('[data-panel="friends"] [title="Cycle size"]');
  await page.click('[data-panel="friends"] [title="Cycle size"]');
  await page.waitForFunction(() => document.querySelector('[data-panel="friends"] [title="Cycle size"]')?.textContent === 'S');
  const distance = await page.evaluate(() => {
    const walker = document.createTreeWalker(document.querySelector('[data-panel="friends"] .friend-list'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.data.indexOf('180m away');
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(n, at);
      range.setEnd(n, at + '180m away'.length);
      const text = range.getBoundingClientRect();
      const line = n.parentElement.closest('.friend-sub').getBoundingClientRect();
      return { textRight: text.right, lineRight: line.right };
    }
    return null;
  });
  check(distance && distance.textRight <= distance.lineRight + 0.5, `the distance is cut: ${JSON.stringify(distance)}`);
  await page.fill('[data-panel="friends"] input', 'rex');
  await page.waitForSelector('[data-panel="friends"] .friend-result');
  const list = await page.$eval('[data-panel="friends"] .friend-results', (e) => {
    const r = e.getBoundingClientRect();
    const rgba = /rgba?\(([^)]*)\)/.exec(getComputedStyle(e).backgroundColor)[1].split(',').map(Number);
    const x = r.x + r.width - 12;
    const y = r.y + r.height - 6;
    const beneath = [...document.querySelectorAll('[data-panel="friends"] .friend-row')].some((row) => {
      const b = row.getBoundingClientRect();
      return x > b.left && x < b.right && y > b.top && y < b.bottom;
    });
    return { alpha: rgba.length > 3 ? rgba[3] : 1, beneath, top: e.contains(document.elementFromPoint(x, y)) };
  });
  check(list.beneath && list.top && list.alpha === 1, `the search list over a row: ${JSON.stringify(list)}`);
  await shot(page, 'friends-search');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-panel="friends"] .friend-results', { state: 'detached' });
  check((await page.evaluate(() => window.__fake.count('set_hud_visible'))) === 0, 'Escape with the search list open closed the HUD');
  check((await page.inputValue('[data-panel="friends"] input')) === 'rex', 'Escape emptied the search field');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hud-root', { state: 'detached' });
});

test('the settings modal lies above the teleport toasts, wholly inside; the map settings popup opens inside the window', async ({ page }) => {
  for (const [width, height] of [[1280, 720], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.__fake.setVisible(true));
    await page.waitForSelector('.teleport-toasts.open .teleport-toast');
    await page.click('.hud-toolbar >> text=Settings');
    await page.waitForSelector('.settings-modal');
    const toast = await rectOf(page, '.teleport-toast');
    const modal = await rectOf(page, '.settings-modal');
    // placed on its own: the toasts take none of its room
    check(inside(modal, width, height) && Math.abs(modal.y + modal.h / 2 - height / 2) < 1, `${width}×${height}: toast ${JSON.stringify(toast)}, modal ${JSON.stringify(modal)}`);
    const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.modal-layer, .teleport-toasts')?.className, { x: toast.x + toast.w / 2, y: toast.y + toast.h / 2 });
    check(hit === 'modal-layer', `${width}×${height}: over the toast lies ${hit}`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.settings-modal', { state: 'detached' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.hud-root', { state: 'detached' });
  }
  // a small map panel the player put at the window's top: the popup opens under its button instead of above it
  await page.evaluate(() => localStorage.setItem('hud:layout:v2', JSON.stringify({ map: { x: 300, y: 0, size: 's', placedIn: { w: 1920, h: 1080 }, movedAt: 1 } })));
  await page.reload();
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.click('[data-panel="map"] [title="Map settings"]');
  await page.waitForSelector('.map-settings-popup');
  await page.waitForTimeout(100);
  const popup = await rectOf(page, '.map-settings-popup');
  const gear = await rectOf(page, '[data-panel="map"] [title="Map settings"]');
  check(inside(popup, 1920, 1080), `popup ${JSON.stringify(popup)} off screen`);
  check(Math.abs(popup.x + popup.w - (gear.x + gear.w)) < 2.5 && popup.y >= gear.y + gear.h, `popup ${JSON.stringify(popup)} gear ${JSON.stringify(gear)}`);
});

// The teleport toasts' band: centred at the top, as wide as the widest toast, as high as the few toasts shown and the summary line.
const toastBand = (width, top) => ({ x: width / 2 - 180, y: top, w: 360, h: 3 * (46 + 6) + 30 });

test('twelve teleport requests and a 3,000-character name at 1280×720: a few toasts in their band, the rest summed up, the settings modal whole', async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.evaluate(() => {
    const list = window.__fake.answers.friends_list;
    window.__fake.answers.friends_list = () => ({
      ...list(),
      incomingTeleports: Array.from({ length: 12 }, (_, i) => ({ id: `t${i}`, requesterName: i === 1 ? 'Ashfang the Unending '.repeat(143).slice(0, 3000) : `Requester ${i}` })),
    });
  });
  await page.waitForSelector('.teleport-toasts.closed .teleport-toast');
  await page.waitForFunction(() => document.querySelectorAll('.teleport-toast').length > 1);
  for (const [mode, top] of [['passive', 22], ['open', 80]]) {
    if (mode === 'open') {
      await page.evaluate(() => window.__fake.setVisible(true));
      await page.waitForSelector('.teleport-toasts.open .teleport-toast');
    }
    const band = toastBand(1280, top);
    const parts = await page.$$eval('.teleport-toast, .teleport-more', (els) =>
      els.map((e) => {
        const r = e.getBoundingClientRect();
        return { cls: e.className, text: e.textContent.slice(0, 40), x: r.x, y: r.y, w: r.width, h: r.height };
      }),
    );
    const toasts = parts.filter((p) => p.cls.includes('teleport-toast'));
    check(toasts.length >= 1 && toasts.length <= 3, `${mode}: ${toasts.length} toasts shown`);
    const more = parts.find((p) => p.cls.includes('teleport-more'));
    check(more && more.text.includes(`+${12 - toasts.length} more`), `${mode}: no summary line: ${JSON.stringify(more)}`);
    for (const p of parts) {
      check(p.x >= band.x - 0.5 && p.y >= band.y - 0.5 && p.x + p.w <= band.x + band.w + 0.5 && p.y + p.h <= band.y + band.h + 0.5, `${mode}: ${p.text} ${JSON.stringify(p)} outside the band ${JSON.stringify(band)}`);
    }
    // and no panel under them
    for (const f of (await frames(page)).filter((f) => f.id !== 'toast'))
      for (const p of parts) check(!overlapsMuch(f, p), `${mode}: ${f.id} ${JSON.stringify(f)} under ${p.text} ${JSON.stringify(p)}`);
    // the long name on one line, cut, and whole in its tooltip
    const name = await page.$eval('.teleport-toast:nth-child(2) .toast-name', (e) => ({ cut: e.scrollWidth > e.clientWidth, title: e.title.length, lines: Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight || '16')) }));
    check(name.cut && name.title === 3000, `${mode}: the long name ${JSON.stringify(name)}`);
    // a short name is never cut, not even beside the closed toast's hint
    const first = await page.$eval('.teleport-toast:nth-child(1) .toast-name', (e) => e.scrollWidth > e.clientWidth);
    check(!first, `${mode}: "Requester 0" cut`);
  }
  await page.click('.teleport-more');
  await page.click('.hud-toolbar >> text=Settings');
  await page.waitForSelector('.settings-modal');
  await page.waitForTimeout(100);
  const modal = await rectOf(page, '.settings-modal');
  check(inside(modal, 1280, 720) && modal.h >= 300, `the settings modal ${JSON.stringify(modal)}`);
  await shot(page, 'teleport-many-1280');
  await page.keyboard.press('Escape');
  // the summary line opens the friends panel, where every request can be answered
  await page.click('[title="Hide Friends"]');
  await page.click('.teleport-more');
  await page.waitForSelector('[data-panel="friends"] .teleport-requests');
  const rows = await page.$$eval('[data-panel="friends"] .teleport-requests .friend-row', (els) => els.length);
  check(rows === 12, `the friends panel lists ${rows} teleport requests`);
  const panel = await rectOf(page, '[data-panel="friends"] > .hud-panel');
  check(inside(panel, 1280, 720) && panel.w === 340, `the friends panel ${JSON.stringify(panel)}`);
  await page.click('[data-panel="friends"] .teleport-requests .friend-row:nth-child(3) [title="Accept"]');
  await page.waitForFunction(() => window.__fake.count('teleport_respond') === 1);
});

// Service data with every text and number the friends and dinosaur panels show: short and sane, or long and absurd.
function serviceData(long) {
  // the sane texts are long enough to reach their clamps: a name cut, a failure line on two lines
  const t = (short) => `${short} `.repeat(Math.ceil((long ? 3000 : 80) / (short.length + 1))).slice(0, long ? 3000 : 80);
  window.__fake.answers.friends_list = (() => {
    let calls = 0;
    const list = {
      friends: [
        { id: 'f1', name: t('Ashfang'), avatarUrl: '', online: true, species: t('Carnotaurus'), mapHidden: false, distance: long ? 1e308 : 1234.6 },
        { id: 'f2', name: t('Mossback'), avatarUrl: '', online: true, species: t('Stegosaurus'), mapHidden: false, distance: long ? 1e300 : 80 },
      ],
      incoming: [{ id: 'r1', name: t('Tidewalker'), avatarUrl: '' }],
      outgoing: [{ id: 'r2', name: t('Longtooth'), avatarUrl: '' }],
      incomingTeleports: [{ id: 't1', requesterName: t('Ashfang') }],
      sentTeleport: null,
    };
    // the first poll answers, the later ones fail with the service's text
    return () => (calls++ === 0 ? list : Promise.reject(t('HTTP 502 Bad Gateway')));
  })();
  window.__fake.answers.friends_search = () => ({ results: [{ userId: 'u1', personaName: t('Sunscale') }] });
  window.__fake.answers.dinosaur_live = () => ({
    status: 'live',
    nickname: t('Sunscale'),
    species: t('Tyrannosaurus'),
    growthStage: t('Sub-adult'),
    aliveSeconds: long ? 1e308 : 8100,
    lastSyncedAt: Date.now(),
    pollMs: 2000,
    vitals: { health: 82, stamina: 64, hunger: 21, thirst: 55, growth: 74 },
    primeStatus: { isEligiblePrime: true, conditions: long ? Array.from({ length: 400 }, (_, i) => i % 2 === 0) : [true, true, false, true] },
  });
}

test('long texts and absurd numbers from the service neither widen nor lengthen a panel; numbers shown within bounds', async ({ page }) => {
  const measure = async (long) => {
    await page.evaluate(() => localStorage.clear());
    await page.addInitScript(serviceData, long);
    await page.reload();
    await page.evaluate(() => window.__fake.setVisible(true));
    await page.waitForSelector('[data-panel="friends"] .hud-banner');
    await page.waitForSelector('[data-panel="dinosaur"] .prime-dots');
    await page.fill('[data-panel="friends"] input', 'sun');
    await page.waitForSelector('.friend-result');
    await page.waitForTimeout(150);
    const sizes = Object.fromEntries((await frames(page)).map((f) => [f.id, f]));
    const texts = { friends: await page.textContent('[data-panel="friends"] .friend-list'), dinosaur: await page.textContent('[data-panel="dinosaur"]') };
    const results = await rectOf(page, '.friend-results');
    return { sizes, texts, results };
  };
  const short = await measure(false);
  const long = await measure(true);
  for (const id of ['friends', 'dinosaur', 'toast']) {
    const [a, b] = [short.sizes[id], long.sizes[id]];
    check(Math.abs(a.w - b.w) < 1 && Math.abs(a.h - b.h) < 1, `${id}: ${JSON.stringify(a)} with short texts, ${JSON.stringify(b)} with long ones`);
  }
  check(Math.abs(short.results.w - long.results.w) < 1 && Math.abs(short.results.h - long.results.h) < 1, `search results ${JSON.stringify([short.results, long.results])}`);
  check(long.texts.dinosaur.includes('Alive for —') && !/e\+\d/.test(long.texts.dinosaur), `dinosaur: ${long.texts.dinosaur.slice(-200)}`);
  check(!/e\+\d/.test(long.texts.friends) && !long.texts.friends.includes('m away'), `friends: ${long.texts.friends.slice(0, 100)}…`);
  await shot(page, 'long-service-texts');
});

test('signed out: the sign-in plate while open, nothing while closed', async ({ page }) => {
  await page.evaluate(() => {
    window.__fake.state.auth = { loggedIn: false };
    window.__fake.fire('auth-changed', null);
    window.__fake.setVisible(true);
  });
  await page.waitForSelector('.signin-plate');
  await shot(page, 'mode-signin');
  await page.click('button:has-text("Sign in with Steam")');
  await page.waitForSelector('text=Waiting for browser…');
  await page.mouse.click(30, 30);
  await page.waitForSelector('.hud-root', { state: 'detached' });
  check((await page.$$('[data-panel], .teleport-toast')).length === 0, 'something drawn while signed out and closed');
});


// The offset and scale the viewport wrote onto its raster.
const rasterView = (page, panel) =>
  page.$eval(`[data-panel="${panel}"] .map-raster`, (e) => {
    const m = /translate\(([-\d.e]+)px, ([-\d.e]+)px\) scale\(([-\d.e]+)\)/.exec(e.style.transform);
    return m ? { x: Number(m[1]), y: Number(m[2]), s: Number(m[3]) } : null;
  });

async function openLiveMap(page, { follow = true } = {}) {
  await page.evaluate((follow) => {
    if (!follow) localStorage.setItem('map:follow', '0');
    const still = window.__fake.circlingPlayers(6);
    window.__fake.state.players = () => still(0);
    window.__fake.setVisible(true);
  }, follow);
  await page.waitForSelector('[data-panel="map"] .map-dot');
  await page.waitForFunction(() => /scale/.test(document.querySelector('[data-panel="map"] .map-raster')?.style.transform ?? ''));
  // two answers with the players standing still, and the glide towards them has ended
  const polls = await page.evaluate(() => window.__fake.count('map_live'));
  await page.waitForFunction((n) => window.__fake.count('map_live') >= n + 2, polls);
  await page.waitForTimeout(1200);
  return (await page.$('[data-panel="map"] .map-viewport')).boundingBox();
}

test('live map: the wheel zooms about the pointer, a drag pans and turns follow off', async ({ page }) => {
  const box = await openLiveMap(page, { follow: false });
  const v0 = await rasterView(page, 'map');
  check(Math.abs(v0.s / (2.6 * (box.width / 1000)) - 1) < 1e-5, `opens at 2.6 × fit: ${JSON.stringify(v0)} ${box.width}`);
  const at = { x: box.x + 150, y: box.y + 200 };
  const under = (v) => ({ x: (at.x - box.x - v.x) / v.s, y: (at.y - box.y - v.y) / v.s });
  await page.mouse.move(at.x, at.y);
  await page.mouse.wheel(0, -100);
  await page.waitForTimeout(50);
  const v1 = await rasterView(page, 'map');
  check(Math.abs(v1.s / v0.s - Math.exp(0.18)) < 1e-4, `one wheel step: ${v1.s / v0.s}`);
  const [p0, p1] = [under(v0), under(v1)];
  check(Math.abs(p0.x - p1.x) < 1e-2 && Math.abs(p0.y - p1.y) < 1e-2, `the point under the pointer moved: ${JSON.stringify([p0, p1])}`);
  await page.waitForFunction(() => localStorage.getItem('map:zoom') !== null);
  check(Math.abs(Number(await page.evaluate(() => localStorage.getItem('map:zoom'))) - 2.6 * Math.exp(0.18)) < 1e-9, 'settled zoom stored');
  await page.mouse.down();
  await page.mouse.move(at.x + 60, at.y + 40, { steps: 5 });
  await page.mouse.up();
  const v2 = await rasterView(page, 'map');
  check(Math.abs(v2.x - v1.x - 60) < 1e-3 && Math.abs(v2.y - v1.y - 40) < 1e-3, `panned by the drag: ${JSON.stringify([v1, v2])}`);
  await page.click('[title="Follow my dino"]');
  await page.waitForSelector('[title="Following — click to unlock"]');
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x - 30, at.y - 30, { steps: 5 });
  await page.mouse.up();
  check((await page.evaluate(() => localStorage.getItem('map:follow'))) === '0', 'follow not stored off');
  await page.waitForSelector('[title="Follow my dino"]');
  await shot(page, 'map-live');
});

test('live map: a wheel step draws the map, zones, annotations and markers at the new scale in the same frame', async ({ page }) => {
  const box = await openLiveMap(page, { follow: false });
  // Samples every frame just before it is painted (resize observers run after the frame's
  // scripts and layout): how far each layer lies from where the raster puts its map point.
  await page.evaluate(() => {
    const root = document.querySelector('[data-panel="map"]');
    const self = window.__fake.state.players().find((p) => p.self);
    const sentinel = document.createElement('div');
    sentinel.style.cssText = 'position:fixed;left:0;top:0;height:1px;pointer-events:none';
    document.body.appendChild(sentinel);
    const centre = (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    };
    window.__frames = [];
    new ResizeObserver(() => {
      const raster = root.querySelector('.map-raster').getBoundingClientRect();
      const off = (el, x, y) => {
        if (!el) return Infinity;
        const c = centre(el);
        return Math.hypot(c.x - (raster.x + (x / 100) * raster.width), c.y - (raster.y + (y / 100) * raster.height));
      };
      const selfDot = [...root.querySelectorAll('.map-dot-fill')].find((e) => e.style.border.includes('solid'));
      window.__frames.push({
        scale: raster.width / 1000,
        self: off(selfDot, self.x, self.y),
        zone: off(root.querySelector('.map-overlay-shape'), 30, 35),
        label: off(root.querySelector('.map-annotation-label'), 40, 30),
      });
    }).observe(sentinel);
    window.__sampling = true;
    const tick = () => {
      sentinel.style.width = sentinel.style.width === '1px' ? '2px' : '1px';
      if (window.__sampling) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await page.mouse.move(box.x + 150, box.y + 200);
  for (let i = 0; i < 12; i++) {
    await page.mouse.wheel(0, i < 6 ? -100 : 100);
    await page.waitForTimeout(150);
  }
  const frames = await page.evaluate(() => {
    window.__sampling = false;
    return window.__frames;
  });
  const scales = new Set(frames.map((f) => f.scale.toFixed(6)));
  check(scales.size >= 7, `the wheel did not zoom: ${[...scales]}`);
  const bad = frames.filter((f) => !(f.self < 1 && f.zone < 1 && f.label < 1));
  check(bad.length === 0, `${bad.length} of ${frames.length} frames drew a layer off its map point: ${JSON.stringify(bad.slice(0, 4))}`);
});

test('live map: losing the pointer capture mid-drag ends the pan', async ({ page }) => {
  const box = await openLiveMap(page, { follow: false });
  await page.evaluate(() => {
    const vp = document.querySelector('[data-panel="map"] .map-viewport');
    vp.addEventListener('pointerdown', (e) => (window.__pointer = e.pointerId));
  });
  await page.mouse.move(box.x + 200, box.y + 200);
  await page.mouse.down();
  await page.mouse.move(box.x + 230, box.y + 200, { steps: 3 });
  const before = await rasterView(page, 'map');
  const captured = await page.evaluate(() => document.querySelector('[data-panel="map"] .map-viewport').hasPointerCapture(window.__pointer));
  check(captured, 'the drag holds no pointer capture');
  await page.evaluate(() => document.querySelector('[data-panel="map"] .map-viewport').releasePointerCapture(window.__pointer));
  await page.mouse.move(box.x + 330, box.y + 260, { steps: 4 });
  const after = await rasterView(page, 'map');
  check(before.x === after.x && before.y === after.y, `the map kept panning: ${JSON.stringify([before, after])}`);
  await page.mouse.up();
});

test('a re-render keeps the transforms written onto the map and its markers', async ({ page }) => {
  const box = await openLiveMap(page);
  await page.mouse.move(box.x + 300, box.y + 300);
  await page.mouse.down();
  await page.mouse.move(box.x + 200, box.y + 250, { steps: 4 });
  await page.mouse.up();
  const dragged = await rasterView(page, 'map');
  const layer = await page.$eval('[data-panel="map"] .map-marker-layer', (e) => e.style.transform);
  const groups = await page.$$eval('[data-panel="map"] .map-cluster', (els) => els.map((e) => e.style.transform));
  check(groups.length > 0 && groups.every((t) => t.startsWith('translate(')), `groups ${groups}`);
  // the popup's switch re-renders the view, its viewport and its layers
  await page.click('[data-panel="map"] [title="Map settings"]');
  await page.click('.map-settings-row:has-text("Water names")');
  await page.waitForFunction(() => localStorage.getItem('map:layerVisibility') === '{"waterNames":false}');
  // and a new answer re-renders the map view
  await page.waitForFunction((n) => window.__fake.count('map_live') > n, await page.evaluate(() => window.__fake.count('map_live')));
  await page.waitForTimeout(100);
  const again = await rasterView(page, 'map');
  check(JSON.stringify(again) === JSON.stringify(dragged), `raster reset: ${JSON.stringify([dragged, again])}`);
  check((await page.$eval('[data-panel="map"] .map-marker-layer', (e) => e.style.transform)) === layer, 'marker layer reset');
  const groupsAgain = await page.$$eval('[data-panel="map"] .map-cluster', (els) => els.map((e) => e.style.transform));
  check(JSON.stringify(groupsAgain) === JSON.stringify(groups), `groups moved: ${groups} / ${groupsAgain}`);
});

test('minimap: pinned, turning with the player; while the layout is edited a press moves the panel, not the map', async ({ page }) => {
  await page.evaluate(() => localStorage.setItem('map:minimapAutoRotate', '1'));
  await page.reload();
  await page.addStyleTag({ content: sceneCss });
  await page.waitForSelector('[data-panel="minimap"] .map-dot');
  await page.waitForFunction(() => /rotate\(/.test(document.querySelector('[data-panel="minimap"] .map-rotate')?.style.transform ?? ''));
  await shot(page, 'minimap');
  await page.evaluate(() => window.__fake.setVisible(true));
  await page.click('text=Pinned layout');
  await page.waitForSelector('[data-panel="minimap"] .map-viewport');
  const before = await rasterView(page, 'minimap');
  const frame = await (await page.$('[data-panel="minimap"] > .hud-panel')).boundingBox();
  await page.mouse.move(frame.x + 100, frame.y + 100);
  await page.mouse.down();
  await page.mouse.move(frame.x - 200, frame.y + 150, { steps: 6 });
  await page.mouse.up();
  const moved = await (await page.$('[data-panel="minimap"] > .hud-panel')).boundingBox();
  check(Math.round(moved.x) === Math.round(frame.x - 300), `panel not dragged: ${frame.x} → ${moved.x}`);
  const after = await rasterView(page, 'minimap');
  check(Math.abs(after.s - before.s) < 1e-9, 'the press zoomed the map');
});

test('live map settings: the backdrop covers the window, a press outside closes the popup without panning, Escape closes the popup before the HUD', async ({ page }) => {
  const box = await openLiveMap(page, { follow: false });
  await page.click('[data-panel="map"] [title="Map settings"]');
  await page.waitForSelector('.map-settings-popup');
  const backdrop = await rectOf(page, '.map-settings-backdrop');
  check(backdrop.x === 0 && backdrop.y === 0 && backdrop.w === 1920 && backdrop.h === 1080, `backdrop ${JSON.stringify(backdrop)}`);
  // the popup lies above its button and takes its own presses
  const popup = await rectOf(page, '.map-settings-popup');
  const gear = await rectOf(page, '[data-panel="map"] [title="Map settings"]');
  check(Math.abs(popup.x + popup.w - (gear.x + gear.w)) < 2.5 && Math.abs(gear.y - 8 - (popup.y + popup.h)) < 2.5, `popup ${JSON.stringify(popup)} gear ${JSON.stringify(gear)}`);
  await page.click('.map-settings-row:has-text("Water names")');
  await page.waitForFunction(() => localStorage.getItem('map:layerVisibility') === '{"waterNames":false}');
  check((await page.$('.map-settings-popup')) !== null, 'a press inside the popup closed it');
  await shot(page, 'map-settings');
  const before = await rasterView(page, 'map');
  await page.mouse.move(box.x + 150, box.y + 150);
  await page.mouse.down();
  await page.mouse.move(box.x + 210, box.y + 190, { steps: 5 });
  await page.mouse.up();
  await page.waitForSelector('.map-settings-popup', { state: 'detached' });
  check((await page.$('.map-settings-backdrop')) === null, 'the backdrop stayed');
  const after = await rasterView(page, 'map');
  check(JSON.stringify(after) === JSON.stringify(before), `the press panned the map: ${JSON.stringify([before, after])}`);
  check((await page.$('.hud-root')) !== null, 'the press closed the HUD');
  await page.click('[data-panel="map"] [title="Map settings"]');
  await page.waitForSelector('.map-settings-popup');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.map-settings-popup', { state: 'detached' });
  check((await page.evaluate(() => window.__fake.count('set_hud_visible'))) === 0, 'Escape in the map settings closed the HUD');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hud-root', { state: 'detached' });
});

// Where the signed-in player's dot and the middle of a view's box lie on the screen.
const selfOnScreen = (page, panel) =>
  page.evaluate((panel) => {
    const centre = (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    };
    const root = document.querySelector(`[data-panel="${panel}"]`);
    const self = [...root.querySelectorAll('.map-dot-fill')].find((e) => e.style.border.includes('solid'));
    return { self: self ? centre(self) : null, box: centre(root.querySelector('.map-viewport')), rotate: root.querySelector('.map-rotate').style.transform };
  }, panel);

test('minimap started before the player is in the game: centred on the player from the first sight, turning about them', async ({ page }) => {
  await page.addInitScript(() => {
    localStorage.setItem('map:minimapAutoRotate', '1');
    const others = window.__fake.circlingPlayers(6);
    // the player, once in the game, stands in the middle of the map turning 45 degrees a second
    const self = () => ({ id: 'self', x: 50, y: 50, yaw: (performance.now() * 0.045) % 360, self: true, online: true, species: 'Allosaurus', name: 'Sunscale' });
    window.__selfInGame = false;
    window.__fake.state.players = () => [...others(0).filter((p) => !p.self), ...(window.__selfInGame ? [self()] : [])];
  });
  await page.reload();
  await page.addStyleTag({ content: sceneCss });
  await page.waitForSelector('[data-panel="minimap"] .map-dot');
  await page.waitForFunction(() => window.__fake.count('map_live') >= 2);
  const box = await (await page.$('[data-panel="minimap"] .map-viewport')).boundingBox();
  const fit = Math.min(box.width, box.height) / 1000;
  check(Math.abs((await rasterView(page, 'minimap')).s / fit - 1) < 1e-6, 'the minimap did not open at the fit scale without a player');
  await page.evaluate(() => (window.__selfInGame = true));
  await page.waitForFunction(() => /rotate\(/.test(document.querySelector('[data-panel="minimap"] .map-rotate')?.style.transform ?? ''));
  await page.waitForTimeout(1200);
  const v = await rasterView(page, 'minimap');
  check(Math.abs(v.s / (2.6 * fit) - 1) < 1e-6, `not at 2.6 × fit once the player appeared: ${v.s} (fit ${fit})`);
  const seen = [];
  for (let i = 0; i < 3; i++) {
    const at = await selfOnScreen(page, 'minimap');
    check(at.self && Math.hypot(at.self.x - at.box.x, at.self.y - at.box.y) < 1.5, `the player is off the minimap's centre: ${JSON.stringify(at)}`);
    seen.push(at.rotate);
    await page.waitForTimeout(400);
  }
  check(new Set(seen).size === seen.length, `the map did not turn: ${seen}`);
  await shot(page, 'minimap-late-self');
});

let baseUrl;
async function main() {
  await mkdir(artifacts, { recursive: true });
  for (const f of await readdir(artifacts)) if (f.startsWith('failed-')) await rm(join(artifacts, f));
  const server = await serve();
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
  // a fake microphone (silence), so that a joined room can publish one, and WebRTC to the local room
  const browser = await chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs, ...fakeMicrophoneArgs(), ...loopbackWebRtcArgs] });
  let failed = 0;
  // `node e2e/run.mjs WORDS` runs only the tests whose names contain WORDS
  const only = process.argv.slice(2).join(' ');
  const chosen = tests.filter((t) => t.name.includes(only));
  for (const t of chosen) {
    const started = Date.now();
    const ctx = await openPage(browser);
    try {
      await t.fn(ctx);
      const violations = await ctx.page.evaluate(() => window.__cspViolations);
      check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
      check(ctx.problems.length === 0, ctx.problems.join('; '));
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}: ${e.message}`);
      await ctx.page.screenshot({ path: join(artifacts, `failed-${tests.indexOf(t)}.png`) }).catch(() => {});
    } finally {
      await ctx.context.close();
    }
  }
  await browser.close();
  server.close();
  if (voiceRoom) await voiceRoom.server.close();
  console.log(`${chosen.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
