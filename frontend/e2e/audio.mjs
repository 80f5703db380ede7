// Browser tests of the page's audio: Debian's Chromium with a fake microphone that plays speech over
// steady noise, the microphone processor built as the page builds it (RNNoise worklet and module as
// separate files) and served under the production content-security policy. The microphone tests
// compare what would be sent with the raw capture, sampled side by side (the test of switching noise
// suppression also sample by sample, for runs of exact zeros); the 3D audio test reads each voice's
// chain in the mixer. Run with `npm run test:audio`. With `--loaded` only the test of
// turning noise suppression off and on runs, 20 times in a row, while one busy loop per core of
// the machine keeps it loaded, as a game running beside us does.
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { Worker } from 'node:worker_threads';
import { chromium } from 'playwright-core';
import { fakeMicrophoneArgs } from '../../tools/headless-chromium.mjs';
import { buildAudioPage, makeSpeechWithNoise, scratch } from './audioPage.mjs';
import { chromiumArgs, chromiumPath, serve } from './server.mjs';

const tests = [];
const test = (name, options, fn) => tests.push({ name, options, fn });

function check(cond, message) {
  if (!cond) throw new Error(message);
}

const rms = (values) => Math.sqrt(values.reduce((s, v) => s + v * v, 0) / Math.max(1, values.length));
const db = (ratio) => 20 * Math.log10(ratio);
const raw = (rows) => rows.map((r) => r[0]);
const sent = (rows) => rows.map((r) => r[1]);

/**
 * The windows in the middle of the pause after the speech: the raw level there is the noise
 * alone. The steady noise sets the floor; a window counts when it and its neighbours within
 * `margin` windows stay near the floor, so that the sent side's delay cannot reach speech.
 */
function noiseOnly(rows, margin = 8) {
  const levels = raw(rows);
  const floor = [...levels].sort((a, b) => a - b)[Math.floor(levels.length * 0.1)];
  const quiet = levels.map((v) => v <= floor * 1.6);
  const picked = [];
  for (let i = margin; i < rows.length - margin; i++) {
    if (quiet.slice(i - margin, i + margin + 1).every(Boolean)) picked.push(rows[i]);
  }
  return { floor, rows: picked };
}

const start = (page, gain, noiseSuppression) =>
  page.evaluate(([g, ns]) => window.__audioTest.start(g, ns), [gain, noiseSuppression]);
// 8 s holds at least one whole pause of the looping file
const measure = (page, ms = 8000, everyMs = 20) => page.evaluate(([m, e]) => window.__audioTest.measure(m, e), [ms, everyMs]);

test('mic volume 0 sends silence while the microphone runs', {}, async ({ page }) => {
  await start(page, 0, true);
  const rows = await measure(page, 3000);
  check(rms(raw(rows)) > 0.005, `the fake microphone is silent (${rms(raw(rows))})`);
  const loudest = Math.max(...sent(rows));
  check(loudest === 0, `mic volume 0 sent a level of ${loudest}`);
});

test('mic volume 2 doubles the amplitude (about +6 dB); a live change applies without a rebuild', {}, async ({ page }) => {
  await start(page, 1, false);
  const before = await measure(page, 6000);
  const one = db(rms(sent(before)) / rms(raw(before)));
  await page.evaluate(() => window.__audioTest.setGain(2));
  await page.waitForTimeout(200);
  const after = await measure(page, 6000);
  const two = db(rms(sent(after)) / rms(raw(after)));
  check(Math.abs(one) < 1, `mic volume 1 changed the level by ${one.toFixed(2)} dB`);
  check(Math.abs(two - 6.02) < 1, `mic volume 2 changed the level by ${two.toFixed(2)} dB`);
  return `gain 1: ${one.toFixed(2)} dB, gain 2: ${two.toFixed(2)} dB`;
});

test('RNNoise lowers the noise and keeps the speech', {}, async ({ page }) => {
  const built = await start(page, 1, true);
  check(built.rnnoise, 'the RNNoise stage was not built');
  const rows = await measure(page);
  const pause = noiseOnly(rows);
  check(pause.rows.length >= 10, `no noise-only stretch found (floor ${pause.floor})`);
  const noiseDb = db(rms(sent(pause.rows)) / rms(raw(pause.rows)));
  const overallDb = db(rms(sent(rows)) / rms(raw(rows)));
  check(noiseDb < -10, `the noise alone fell by only ${(-noiseDb).toFixed(1)} dB`);
  check(overallDb > -6, `speech with noise fell by ${(-overallDb).toFixed(1)} dB`);
  return `noise ${noiseDb.toFixed(1)} dB, speech with noise ${overallDb.toFixed(1)} dB`;
});

// 1 ms at 48 kHz
const minZeroRun = 48;

/**
 * The runs of exact zeros at the end of the processor's chain, from the first change on, that its
 * start did not have (the fake microphone leaves a gap where its file loops, a busy machine may
 * make the chain's source miss a buffer, and RNNoise delays what it passes by about two of its
 * frames), each told as its length in milliseconds and how long after the change before it it
 * began. Before the first change a new source may still wait for the capture's first buffers.
 */
function gapsOfItsOwn({ zeros, switchedAt, sampleRate }) {
  const slack = sampleRate * 0.05;
  const inCapture = (run) => zeros.raw.some((r) => run.start < r.start + r.length + slack && r.start - slack < run.start + run.length);
  const ms = (frames) => `${((frames * 1000) / sampleRate).toFixed(1)} ms`;
  return zeros.sent
    .filter((run) => run.start >= switchedAt[0] && !inCapture(run))
    .map((run) => {
      const change = switchedAt.findLastIndex((at) => at <= run.start);
      return `${ms(run.length)} ${ms(run.start - switchedAt[change])} after change ${change + 1} (at ${run.start})`;
    });
}

const togglingName = 'turning noise suppression off and on during a call never silences the sent track';
test(togglingName, {}, async ({ page }) => {
  await start(page, 1, true);
  // 16 changes 450 ms apart: the measurement spans more than one loop of the speech and its pause
  const result = await page.evaluate(([t, e, m]) => window.__audioTest.toggleWhileMeasuring(t, e, m), [16, 450, minZeroRun]);
  const { rows, sameTrack, readyState, rnnoise } = result;
  check(sameTrack && readyState === 'live', `the sent track changed (${sameTrack}, ${readyState})`);
  check(rnnoise, 'after an even number of changes the RNNoise stage is missing');
  check(result.sameChain, "the chain's source and gain stage were rebuilt: the capture's gaps were measured on another chain");
  // A run of exact zeros, sample by sample: a gap a player hears as a click, however short.
  const gaps = gapsOfItsOwn(result);
  const capture = result.zeros.raw.map((r) => `${r.length} samples at ${r.start}`).join(', ') || 'none';
  check(gaps.length === 0, `the sent side went silent where the microphone did not: ${gaps.join('; ')} (the capture's: ${capture})`);
  // Silence on the sent side is allowed only where the raw side holds no more than the noise
  // (RNNoise takes the noise away). A window counts as speech when the raw level stayed above the
  // noise through the 60 ms before it (the sent side lags the raw one).
  const floor = [...raw(rows)].sort((a, b) => a - b)[Math.floor(rows.length * 0.1)];
  let speech = 0;
  let silentOverSpeech = 0;
  for (let i = 6; i < rows.length; i++) {
    if (!raw(rows.slice(i - 6, i + 1)).every((v) => v > floor * 3)) continue;
    speech++;
    if (rows[i][1] < 5e-4) silentOverSpeech++;
  }
  check(speech >= 20, `too little speech measured (${speech} windows)`);
  check(silentOverSpeech <= speech * 0.02, `${silentOverSpeech} of ${speech} speech windows were sent as silence`);
  return `${silentOverSpeech} of ${speech} speech windows silent, no run of zeros (${result.zeros.raw.length} in the capture)`;
});

test('a muted microphone holds nothing back: noise suppression turned on and a new capture both complete', {}, async ({ page }) => {
  await start(page, 1, false);
  // a wait for sound would last until the player unmutes: 5 s is far beyond the stage's start-up
  const { switched, restarted, rnnoise, sameTrack } = await page.evaluate((ms) => window.__audioTest.whileMuted(ms), 5000);
  check(switched, 'turning noise suppression on waited for the muted microphone');
  check(restarted, 'the restart on a new capture waited for the muted microphone');
  check(rnnoise && sameTrack, `after the restart: RNNoise stage ${rnnoise}, same sent track ${sameTrack}`);
});

test('without the RNNoise module the gain stage alone goes on', { missing: (path) => path.endsWith('.wasm') }, async ({ page, console }) => {
  const built = await start(page, 2, true);
  check(!built.rnnoise, 'an RNNoise stage was built without its module');
  const rows = await measure(page, 6000);
  const level = db(rms(sent(rows)) / rms(raw(rows)));
  check(Math.abs(level - 6.02) < 1, `the gain stage changed the level by ${level.toFixed(2)} dB`);
  const line = console.find((m) => m.startsWith('[voice] RNNoise failed to load, continuing without noise suppression:'));
  check(line, `no console line for the missing module: ${console.join(' | ')}`);
  return `${level.toFixed(2)} dB`;
});

test('3D audio pans by the direction a player is heard from, not by distance', {}, async ({ page }) => {
  // the listener faces +y (yaw 90): +x is on its left, −x on its right
  const levels = await page.evaluate(() =>
    window.__audioTest.spatial(90, { nearLeft: { dx: 30, dy: 0 }, farRight: { dx: -30000, dy: 0 } }),
  );
  const { nearLeft, farRight, unset } = levels;
  const total = (l) => Math.hypot(l.left, l.right);
  check(nearLeft.left > nearLeft.right * 1.4, `the player on the left: ${JSON.stringify(nearLeft)}`);
  check(farRight.right > farRight.left * 1.4, `the player on the right: ${JSON.stringify(farRight)}`);
  const apart = db(total(farRight) / total(nearLeft));
  check(Math.abs(apart) < 1.5, `1000 times farther changed the level by ${apart.toFixed(1)} dB`);
  check(total(unset) === 0, `a chain whose volume was never set is heard: ${JSON.stringify(unset)}`);
  return `left ${db(nearLeft.left / nearLeft.right).toFixed(1)} dB, right ${db(farRight.right / farRight.left).toFixed(1)} dB, far vs near ${apart.toFixed(1)} dB`;
});

/** One busy loop per core until `stop`. */
function loadEveryCore() {
  const workers = Array.from({ length: availableParallelism() }, () => new Worker('for (;;) {}', { eval: true }));
  return { cores: workers.length, stop: () => Promise.all(workers.map((w) => w.terminate())) };
}

const loadedRuns = 20;

async function main() {
  const loaded = process.argv.includes('--loaded');
  const toRun = loaded ? Array.from({ length: loadedRuns }, () => tests.find((t) => t.name === togglingName)) : tests;
  const work = await scratch();
  let failed = 0;
  let load = null;
  try {
    const site = join(work.dir, 'site');
    await buildAudioPage(site);
    const wav = makeSpeechWithNoise(work.dir);
    const browser = await chromium.launch({ executablePath: chromiumPath, args: [...chromiumArgs, ...fakeMicrophoneArgs(wav)] });
    if (loaded) {
      load = loadEveryCore();
      console.log(`under load: ${load.cores} busy loops`);
    }
    for (const t of toRun) {
      const started = Date.now();
      const server = await serve({ root: site, missing: t.options.missing });
      const context = await browser.newContext();
      const page = await context.newPage();
      const problems = [];
      const lines = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => {
        lines.push(m.text());
        if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`console: ${m.text()}`);
      });
      try {
        await page.goto(`http://127.0.0.1:${server.address().port}/`);
        await page.waitForFunction(() => window.__audioTest !== undefined);
        const note = await t.fn({ page, console: lines });
        const violations = await page.evaluate(() => window.__cspViolations);
        check(violations.length === 0, `policy violations: ${violations.join('; ')}`);
        check(problems.length === 0, problems.join('; '));
        console.log(`ok   ${t.name} (${Date.now() - started} ms)${note ? `: ${note}` : ''}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}: ${e.message}`);
      } finally {
        await context.close();
        server.close();
      }
    }
    await browser.close();
  } finally {
    await load?.stop();
    await work.done();
  }
  console.log(`${toRun.length - failed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
