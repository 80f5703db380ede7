// The test pages of the page's audio, built with Vite for Chromium 102 like the page itself (server.mjs
// serves it under the production content-security policy), and a speech-plus-noise file for
// Chromium's fake microphone, made with espeak-ng and sox.
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

/** A scratch folder for one run; `done()` removes it. */
export async function scratch() {
  const dir = await mkdtemp(join(tmpdir(), 'tarn-audio-'));
  return { dir, done: () => rm(dir, { recursive: true, force: true }) };
}

/** Builds the test page in the folder `name` beside this file. */
export async function buildTestPage(name, outDir) {
  await build({
    configFile: false,
    root: join(here, name),
    base: '/',
    logLevel: 'error',
    build: { target: 'chrome102', outDir, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  });
}

export const buildAudioPage = (outDir) => buildTestPage('audio-page', outDir);

/**
 * Speech with a pause after it, over steady pink noise, 48 kHz mono 16 bit: the fake microphone
 * plays it in a loop. The noise alone fills the pause, so the quietest stretches are noise only.
 * sox runs repeatable (-R), so the noise is the same every run.
 */
export function makeSpeechWithNoise(dir) {
  const speech = join(dir, 'speech.wav');
  const voiced = join(dir, 'voiced.wav');
  const noise = join(dir, 'noise.wav');
  const mixed = join(dir, 'speech-noise.wav');
  execFileSync('espeak-ng', ['-v', 'en', '-s', '160', '-w', speech,
    'The river crossing is clear. Meet me by the tall rocks near the western ridge before nightfall.']);
  // speech at -12 dBFS peak, then 1.5 s of nothing
  execFileSync('sox', [speech, '-r', '48000', '-c', '1', '-b', '16', voiced, 'norm', '-12', 'pad', '0', '1.5']);
  const seconds = execFileSync('soxi', ['-D', voiced]).toString().trim();
  execFileSync('sox', ['-R', '-n', '-r', '48000', '-c', '1', '-b', '16', noise, 'synth', seconds, 'pinknoise', 'vol', '0.04']);
  execFileSync('sox', ['-R', '-m', voiced, noise, '-b', '16', mixed]);
  return mixed;
}
