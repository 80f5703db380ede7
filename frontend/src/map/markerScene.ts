// The moving part of a map view, outside React. Each frame it advances the marker tween, follows
// self, turns the minimap, groups the markers into screen cells and culls the groups that are off
// screen. When the groups stay the same it writes the new positions straight onto the elements;
// only a change of grouping or of how a marker looks asks the marker layer to render again.
import type { MapMarker } from '../types';
import { MarkerTween, clusterCellPx, clusterMarkers, tweenFrameMs, type MarkerGroup } from './markers';
import { frameSlackMs, timerEarlyMs } from './frames';
import type { ViewportApi } from './MapViewport';

export interface SceneGroup {
  /** stable React key: the first member's identity */
  rkey: string;
  key: string;
  members: MapMarker[];
  /** the cell, the members and how each looks: a group whose signature stays is not drawn again */
  sig: string;
}

export interface SceneSettings {
  api: ViewportApi | null;
  follow: boolean;
  rotate: boolean;
  labels: boolean;
  profileImageMode: boolean;
}

interface ConeEl {
  el: HTMLElement;
  /** distance from the dot's centre along the facing */
  shift: number;
  /** the facing last written, so that a standing cone costs no write */
  yaw?: number;
}

interface PlacedEl {
  el: HTMLElement;
  x?: number;
  y?: number;
}

const identity = (id: string | number) => (typeof id === 'number' ? `n${id}` : `s${id}`);
const looksOf = (m: MapMarker) => `${m.self ? 1 : 0}${m.online ? 1 : 0}${m.yaw === undefined ? 0 : 1}|${m.species ?? ''}|${m.avatarUrl ?? ''}|${m.name ?? ''}`;
const positionOf = (m: MapMarker) => m;
/** room kept around the box so that cones and labels of groups just outside still show */
const cullMargin = (labels: boolean) => (labels ? 180 : 72);

function turnCone(cone: ConeEl, yaw: number | undefined): void {
  if (yaw === undefined || yaw === cone.yaw) return;
  cone.yaw = yaw;
  cone.el.style.transform = `rotate(${yaw + 90}deg) translateY(${-cone.shift}px)`;
}

export class MarkerScene {
  readonly tween: MarkerTween;
  /** the groups the marker layer drew last */
  rendered: SceneGroup[] = [];
  private current: MarkerGroup<MapMarker>[] = [];
  private looks = new Map<string | number, string>();
  private listeners = new Set<() => void>();
  private groupEls = new Map<string, PlacedEl>();
  private coneEls = new Map<string | number, ConeEl>();
  private badgeConeEls = new Map<string, ConeEl>();
  /** profile images and badge counts, turned back against the map's rotation to stay upright */
  private uprightEls = new Set<HTMLElement>();
  private appliedRotation = 0;
  private settings: SceneSettings = { api: null, follow: false, rotate: false, labels: true, profileImageMode: false };
  private dirty = true;
  /** what is drawn changed outside a tween step: an answer ended a glide early, a setting changed */
  private stale = false;
  private lastRun = -Infinity;
  /** a change that should be drawn on the very next frame, not at the frame pace */
  private urgent = true;
  private lastScale = NaN;
  /** the predicted facing of self, when the minimap predicts one */
  predictedYaw: () => number | undefined = () => undefined;
  /** the predictor's own frame step, run first; true while its correction still fades */
  predictorFrame: (now: number) => boolean = () => false;
  private appliedYaw: number | undefined;
  private loopWake: (withinMs?: number) => void = () => {};
  /**
   * asks for a frame at the frame pace (the heading predictor's mouse motion): the one frame the
   * scene will draw in, however many times it is asked before then
   */
  wake = (): void => this.loopWake(Math.max(0, this.lastRun + tweenFrameMs - performance.now()));
  /** asks for a frame at once */
  private poke(): void {
    this.urgent = true;
    this.loopWake();
  }

  /** Joins the page's frame loop (through its waker) and the view's predictor. */
  attach(wake: (withinMs?: number) => void, predictedYaw: () => number | undefined): void {
    this.loopWake = wake;
    this.predictedYaw = predictedYaw;
  }

  detach(): void {
    this.loopWake = () => {};
  }

  setPredictorFrame(step: (now: number) => boolean): void {
    this.predictorFrame = step;
  }

  constructor(positionMs: number) {
    this.tween = new MarkerTween(positionMs);
  }

  /** A new live-map answer. */
  setAnswer(markers: readonly MapMarker[], now: number): void {
    const wasMoving = this.tween.moving;
    this.tween.setTargets(markers, now);
    const looks = new Map<string | number, string>();
    let changed = markers.length !== this.looks.size;
    for (const m of markers) {
      const l = looksOf(m);
      looks.set(m.id, l);
      if (!changed && this.looks.get(m.id) !== l) changed = true;
    }
    this.looks = looks;
    if (changed) this.dirty = true;
    // A glide this answer cut short stopped where it was: its new end is drawn on the next frame.
    if (wasMoving || this.tween.moving) this.stale = true;
    // An answer where nothing moved and nothing looks different asks for no frame: a frame costs
    // the engine a round of begin-frame messages between its processes, every second, for nothing.
    if (changed || this.stale) this.poke();
  }

  configure(next: Partial<SceneSettings>): void {
    const s = { ...this.settings, ...next };
    if (s.labels !== this.settings.labels || s.profileImageMode !== this.settings.profileImageMode) this.dirty = true;
    const changed = (Object.keys(s) as (keyof SceneSettings)[]).some((k) => s[k] !== this.settings[k]);
    this.settings = s;
    if (changed) {
      // following, turning and culling all depend on the settings: the next frame draws afresh
      this.stale = true;
      this.poke();
    }
  }

  /** The yaw to draw for a shown marker: self's predicted facing where there is one. */
  yawOf(m: MapMarker): number | undefined {
    if (m.self) {
      const p = this.predictedYaw();
      if (p !== undefined) return p;
    }
    return m.yaw;
  }

  /** The first shown marker that is self. */
  shownSelf(): MapMarker | undefined {
    return this.tween.shown.find((m) => m.self);
  }

  /** Rotation of the map for self's drawn facing: that facing points up on a turning minimap. */
  private rotationFor(yaw: number | undefined): number {
    return this.settings.rotate && yaw !== undefined ? -(yaw + 90) : 0;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  snapshot = (): SceneGroup[] => this.rendered;

  registerGroup(rkey: string, el: HTMLElement | null): void {
    if (el) {
      if (this.groupEls.get(rkey)?.el !== el) this.groupEls.set(rkey, { el });
    } else this.groupEls.delete(rkey);
  }
  registerCone(id: string | number, el: HTMLElement | null, shift: number): void {
    if (el) {
      if (this.coneEls.get(id)?.el !== el) this.coneEls.set(id, { el, shift });
    }
    else this.coneEls.delete(id);
  }
  registerUpright(el: HTMLElement | null, previous: { el: HTMLElement | null }): void {
    if (previous.el) this.uprightEls.delete(previous.el);
    previous.el = el;
    if (el) {
      this.uprightEls.add(el);
      el.style.transform = this.appliedRotation !== 0 ? `rotate(${-this.appliedRotation}deg)` : '';
    }
  }

  registerBadgeCone(rkey: string, el: HTMLElement | null, shift: number): void {
    if (el) {
      if (this.badgeConeEls.get(rkey)?.el !== el) this.badgeConeEls.set(rkey, { el, shift });
    }
    else this.badgeConeEls.delete(rkey);
  }

  /**
   * One frame, at most one per `tweenFrameMs` unless something asked for one at once; answers
   * when the next frame is wanted, or false when nothing moves.
   */
  frame = (now: number): number | false => {
    const api = this.settings.api;
    if (!api) return false;
    if (!this.urgent && now - this.lastRun < tweenFrameMs - frameSlackMs - timerEarlyMs) return this.lastRun + tweenFrameMs - now;
    this.urgent = false;
    this.lastRun = now;
    let moved = this.dirty || this.stale || api.scale !== this.lastScale;
    this.stale = false;
    const fading = this.predictorFrame(now);
    if (this.tween.moving) {
      this.tween.step(now);
      moved = true;
    }
    const self = this.shownSelf();
    const yaw = self && this.yawOf(self);
    if (yaw !== this.appliedYaw) {
      this.appliedYaw = yaw;
      moved = true;
    }
    if (moved || this.viewMoved) {
      this.viewMoved = false;
      this.inFrame = true;
      try {
        if (this.settings.follow && self) api.panTo(self);
        const rotation = this.rotationFor(yaw);
        api.setRotation(rotation);
        if (rotation !== this.appliedRotation) {
          this.appliedRotation = rotation;
          const upright = rotation !== 0 ? `rotate(${-rotation}deg)` : '';
          for (const el of this.uprightEls) el.style.transform = upright;
        }
        this.regroup(api);
      } finally {
        this.inFrame = false;
      }
    }
    return this.tween.moving || fading ? tweenFrameMs : false;
  };

  private viewMoved = false;
  private inFrame = false;
  /** The map moved under the markers (a pan or a zoom): the culling is due again. */
  viewChanged = (): void => {
    if (this.inFrame) return;
    this.viewMoved = true;
    this.poke();
  };

  private regroup(api: ViewportApi): void {
    this.lastScale = api.scale;
    const rect = api.visibleRect(cullMargin(this.settings.labels));
    const groups = clusterMarkers(this.tween.shown, positionOf, api.project, clusterCellPx).filter(
      (g) => g.cx >= rect.minX && g.cx <= rect.maxX && g.cy >= rect.minY && g.cy <= rect.maxY,
    );
    this.current = groups;
    if (this.dirty || !this.sameGrouping(groups)) {
      this.dirty = false;
      this.rendered = groups.map((g) => ({
        rkey: identity(g.members[0].id),
        key: g.key,
        members: g.members,
        sig: `${g.key}|${g.members.map((m) => `${identity(m.id)}/${this.looks.get(m.id)}`).join('|')}`,
      }));
      for (const l of [...this.listeners]) l();
      return;
    }
    this.writePositions();
  }

  private sameGrouping(groups: MarkerGroup<MapMarker>[]): boolean {
    const r = this.rendered;
    if (r.length !== groups.length) return false;
    for (let i = 0; i < groups.length; i++) {
      const a = r[i].members;
      const b = groups[i].members;
      if (a.length !== b.length) return false;
      for (let j = 0; j < a.length; j++) if (a[j].id !== b[j].id) return false;
    }
    return true;
  }

  /** Writes every drawn group's position and every drawn cone's facing onto its element. */
  writePositions(): void {
    const groups = this.current;
    for (let i = 0; i < groups.length && i < this.rendered.length; i++) {
      const g = groups[i];
      const rkey = this.rendered[i].rkey;
      const placed = this.groupEls.get(rkey);
      if (placed && (placed.x !== g.cx || placed.y !== g.cy)) {
        placed.x = g.cx;
        placed.y = g.cy;
        placed.el.style.transform = `translate(${g.cx}px, ${g.cy}px)`;
      }
      const badgeCone = this.badgeConeEls.get(rkey);
      if (badgeCone) {
        const self = g.members.find((m) => m.self);
        turnCone(badgeCone, self && this.yawOf(self));
      }
      for (const m of g.members) {
        const cone = this.coneEls.get(m.id);
        if (cone) turnCone(cone, this.yawOf(m));
      }
    }
  }
}
