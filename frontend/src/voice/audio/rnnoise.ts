// RNNoise for the microphone processor: the module's bytes, loaded once per page, and the
// noise suppressor's audio-worklet script, added once per audio context. Both are files of the
// page build (their names carry a content hash); the page reads them with XMLHttpRequest because
// fetch() cannot read the page's own files on the web view's custom scheme.
import workletScriptUrl from '@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url';
import rnnoiseWasmUrl from '@sapphi-red/web-noise-suppressor/rnnoise.wasm?url';
import runningReportUrl from './rnnoiseRunning.worklet.js?url';

export { rnnoiseWasmUrl, runningReportUrl, workletScriptUrl };

/** RNNoise's frames are 480 samples: 10 ms at 48 kHz. */
export const rnnoiseFrameSamples = 480;
/** One denoiser per channel, for at most this many channels. */
export const rnnoiseMaxChannels = 2;

/** What the worklet node offers beyond a plain audio node. */
export interface RnnoiseNode extends AudioNode {
  readonly port: MessagePort;
  destroy(): void;
}

/** What the worklet posts once the node's output carries its input (past its start-up zeros). */
export const runningMessage = 'running';

// A tiny module that uses one SIMD instruction: valid only where WebAssembly has SIMD.
const simdProbe = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

export function hasWasmSimd(): boolean {
  try {
    return WebAssembly.validate(simdProbe);
  } catch {
    return false;
  }
}

/** Reads a page file as bytes. */
export function readBytes(url: string): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', url);
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => {
      const body = xhr.response as ArrayBuffer | null;
      // custom schemes may answer without an HTTP status; an empty body is never a module
      const ok = (xhr.status >= 200 && xhr.status < 300) || xhr.status === 0;
      if (ok && body && body.byteLength > 0) resolve(body);
      else reject(new Error(`couldn't read ${url} (status ${xhr.status})`));
    };
    xhr.onerror = () => reject(new Error(`couldn't read ${url}`));
    xhr.send();
  });
}

/**
 * The module's bytes: the SIMD build where the engine has SIMD, else the plain one. The bytes are
 * checked here, because a module that the worklet cannot instantiate fails there without a word
 * and leaves its node sending silence.
 */
export async function loadRnnoise({ url, simdUrl }: { url: string; simdUrl: string }): Promise<ArrayBuffer> {
  const bytes = await readBytes(hasWasmSimd() ? simdUrl : url);
  if (!WebAssembly.validate(bytes)) throw new Error(`${url} is not a WebAssembly module`);
  return bytes;
}

let rnnoiseWasmPromise: Promise<ArrayBuffer> | null = null;

/** The page-wide load of the module's bytes, shared by every build; a failed load stays failed. */
export function loadRnnoiseWasm(): Promise<ArrayBuffer> {
  // The build ships one module; it serves both addresses.
  rnnoiseWasmPromise ??= loadRnnoise({ url: rnnoiseWasmUrl, simdUrl: rnnoiseWasmUrl });
  return rnnoiseWasmPromise;
}

// Contexts whose worklet has the script (or is adding it). Held weakly: a dropped context leaves.
const workletContexts = new WeakMap<BaseAudioContext, Promise<void>>();

/**
 * Adds the worklet scripts to the context once: first the one that makes the suppressor report
 * that it runs, then the suppressor. A failed addition is tried again next time.
 */
export function ensureWorkletModule(ctx: BaseAudioContext): Promise<void> {
  let added = workletContexts.get(ctx);
  if (!added) {
    added = ctx.audioWorklet.addModule(runningReportUrl).then(() => ctx.audioWorklet.addModule(workletScriptUrl));
    workletContexts.set(ctx, added);
    added.catch(() => {
      if (workletContexts.get(ctx) === added) workletContexts.delete(ctx);
    });
  }
  return added;
}

let nodeLibrary: Promise<typeof import('./noiseSuppressorNode')> | null = null;

/** Creates the denoising node in the context; rejects when any step fails. */
export async function createRnnoiseNode(ctx: BaseAudioContext): Promise<RnnoiseNode> {
  const [wasmBinary, , library] = await Promise.all([
    loadRnnoiseWasm(),
    ensureWorkletModule(ctx),
    (nodeLibrary ??= import('./noiseSuppressorNode')),
  ]);
  // the node's options are copied into the worklet: the page keeps its bytes for later contexts
  return new library.RnnoiseWorkletNode(ctx as AudioContext, { maxChannels: rnnoiseMaxChannels, wasmBinary });
}
