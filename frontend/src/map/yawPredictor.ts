// The minimap's heading between live-map samples: the latest observed yaw plus the mouse motion
// since the sample times a gain (degrees per mouse count) learned from the samples themselves.
import { readStorage, writeStorage } from '../shared/storage';

export const defaultYawGain = 0.125;
export const maxYawGain = 5;
export const minLearnDx = 8;
export const noTurnDeg = 1.5;
export const yawGainEma = 0.08;
export const yawRatioWindow = 7;
export const noTurnLimit = 2;
export const maxYawCorrectionDeg = 45;
export const yawCorrectionDecayMs = 240;
export const mouseHistoryMs = 5000;
export const mouseHistoryMax = 512;
export const yawGainKey = 'map:predictedYawGain:v2';
const saveAfterRatios = 4;
const maxFrameStepMs = 50;
const correctionRestDeg = 0.01;

export interface MouseSample {
  atMs: number;
  dx: number;
}

export const normalizeDeg = (a: number): number => ((a % 360) + 360) % 360;
export const wrapDeg = (a: number): number => normalizeDeg(a + 540) - 180;
const clamp = (v: number, limit: number) => Math.min(limit, Math.max(-limit, v));
export const clampYawCorrection = (v: number): number => clamp(v, maxYawCorrectionDeg);
export const clampYawGain = (v: number): number => clamp(v, maxYawGain);
export const validTime = (t: unknown): number | undefined =>
  typeof t === 'number' && Number.isFinite(t) && t >= 0 ? t : undefined;

export function dxBetween(history: readonly MouseSample[], after: number, upTo: number): number {
  let sum = 0;
  for (const e of history) if (e.atMs > after && e.atMs <= upTo) sum += e.dx;
  return sum;
}

export function dxAfter(history: readonly MouseSample[], t: number): number {
  return dxBetween(history, t, Infinity);
}

/** Drops entries older than 5 s before `t`, and the oldest beyond 512. */
export function pruneMouseHistory(history: MouseSample[], t: number | undefined): void {
  if (t === undefined) return;
  let drop = 0;
  while (drop < history.length && (history[drop].atMs < t - mouseHistoryMs || history.length - drop > mouseHistoryMax)) drop++;
  if (drop) history.splice(0, drop);
}

export const predictYaw = (base: number | undefined, dx: number, gain: number): number =>
  base === undefined ? 0 : normalizeDeg(base + dx * gain);

export function medianRatio(ratios: readonly number[]): number {
  const sorted = [...ratios].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

export const defaultGainFor = (sensitivity: number): number => defaultYawGain * sensitivity;

export function loadYawGain(sensitivity: number): number {
  const raw = readStorage(yawGainKey);
  const stored = raw === null ? 0 : Number(raw);
  if (Number.isFinite(stored) && stored !== 0 && Math.abs(stored) <= maxYawGain) return clampYawGain(stored * sensitivity);
  return defaultGainFor(sensitivity);
}

export function saveYawGain(gain: number, sensitivity: number): void {
  writeStorage(yawGainKey, String(gain / sensitivity));
}

/** The predictor of one map view. `shown` is the yaw to draw, or undefined. */
export class YawPredictor {
  enabled = false;
  private lastSampleYaw: number | undefined;
  private lastSampleTime: number | undefined;
  private baseYaw: number | undefined;
  private totalDx = 0;
  private baseline = 0;
  private dxSinceSample = 0;
  private history: MouseSample[] = [];
  gain: number;
  private gainSensitivity: number;
  private ratios: number[] = [];
  private noTurnCount = 0;
  predicting = true;
  correction = 0;
  shown: number | undefined;
  private lastFrame: number | undefined;

  constructor(sensitivity: number) {
    this.gainSensitivity = sensitivity;
    this.gain = loadYawGain(sensitivity);
  }

  private reset(): void {
    this.lastSampleYaw = this.lastSampleTime = this.baseYaw = this.shown = this.lastFrame = undefined;
    this.totalDx = this.baseline = this.dxSinceSample = 0;
    this.history = [];
    this.ratios = [];
    this.noTurnCount = 0;
    this.predicting = true;
    this.correction = 0;
  }

  private prediction(): number {
    return predictYaw(this.baseYaw, this.totalDx - this.baseline, this.gain);
  }

  /** A new sample, or a change of the enabling input, the self yaw, the sample time or the sensitivity. */
  sample(selfYaw: number | undefined, enabled: boolean, sampleTime: unknown, sensitivity: number): number | undefined {
    this.enabled = enabled;
    if (sensitivity !== this.gainSensitivity) {
      this.gainSensitivity = sensitivity;
      this.gain = loadYawGain(sensitivity);
      this.ratios = [];
      this.noTurnCount = 0;
    }
    if (!enabled || selfYaw === undefined || !Number.isFinite(selfYaw)) {
      this.reset();
      return undefined;
    }
    const z = normalizeDeg(selfYaw);
    const p = this.lastSampleYaw;
    const w = validTime(sampleTime);
    const t = this.lastSampleTime;
    const d = t !== undefined && w !== undefined && w > t ? dxBetween(this.history, t, w) : this.dxSinceSample;
    if (p !== undefined && Math.abs(d) >= minLearnDx) {
      const turn = wrapDeg(z - p);
      if (Math.abs(turn) < noTurnDeg) {
        this.noTurnCount++;
        if (this.noTurnCount >= noTurnLimit) this.predicting = false;
      } else {
        this.noTurnCount = 0;
        const ratio = turn / d;
        if (Math.abs(ratio) <= maxYawGain) {
          this.ratios.push(ratio);
          if (this.ratios.length > yawRatioWindow) this.ratios.shift();
          this.gain = clampYawGain(this.gain * (1 - yawGainEma) + medianRatio(this.ratios) * yawGainEma);
          if (this.ratios.length >= saveAfterRatios) saveYawGain(this.gain, sensitivity);
          this.predicting = true;
        }
      }
    }
    this.lastSampleYaw = z;
    this.lastSampleTime = w;
    // the correction fades from the moment of the sample, not from the frame before it
    this.lastFrame = undefined;
    this.dxSinceSample = 0;
    pruneMouseHistory(this.history, w);
    const n = w !== undefined ? dxAfter(this.history, w) : 0;
    this.baseYaw = z;
    this.baseline = this.totalDx - n;
    const prediction = this.predicting ? this.prediction() : z;
    this.correction = this.predicting ? clampYawCorrection(wrapDeg((this.shown ?? prediction) - prediction)) : 0;
    this.shown = normalizeDeg(prediction + this.correction);
    return this.shown;
  }

  /** One "mouse-delta" payload; true when the shown yaw changed. */
  mouse(payload: unknown): boolean {
    const { dx = 0, atMs } = (payload && typeof payload === 'object' ? payload : {}) as { dx?: unknown; atMs?: unknown };
    if (!this.enabled || typeof dx !== 'number' || !Number.isFinite(dx) || dx === 0 || this.baseYaw === undefined) return false;
    this.totalDx += dx;
    this.dxSinceSample += dx;
    const at = validTime(atMs);
    if (at !== undefined) {
      this.history.push({ atMs: at, dx });
      pruneMouseHistory(this.history, at);
    }
    if (!this.predicting) return false;
    this.shown = normalizeDeg(this.prediction() + this.correction);
    return true;
  }

  /** True while a correction toward the service's facing is still fading out. */
  get fading(): boolean {
    return this.enabled && this.baseYaw !== undefined && this.predicting && Math.abs(this.correction) > correctionRestDeg;
  }

  /** One animation frame; true while the correction is still fading. */
  frame(now: number): boolean {
    const dt = this.lastFrame === undefined ? 0 : Math.min(maxFrameStepMs, Math.max(0, now - this.lastFrame));
    this.lastFrame = now;
    if (!this.enabled || this.baseYaw === undefined || !this.predicting) {
      this.lastFrame = undefined;
      return false;
    }
    if (Math.abs(this.correction) > correctionRestDeg) this.correction -= this.correction * Math.min(1, dt / yawCorrectionDecayMs);
    this.shown = normalizeDeg(this.prediction() + this.correction);
    const fading = Math.abs(this.correction) > correctionRestDeg;
    // nothing left to fade: the loop may sleep now, and its next frame starts the clock again
    if (!fading) this.lastFrame = undefined;
    return fading;
  }
}
