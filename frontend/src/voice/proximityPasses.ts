// The proximity passes of a room: one every `positionsPollMs` on a clock of their own, more on
// events (collapsed while one waits), each with a deadline. A pass's answer counts only within
// the epoch that started it (a deafen, an undeafen, a join or a leave starts a new one) and only
// when no newer pass has been answered already.
import { positionsDeadlineMs, positionsPollMs } from './constants';
import {
  decideAudible,
  exemptIdentities,
  readPositions,
  snapshotOf,
  type PositionsSnapshot,
  type ProximityFlags,
  type RemoteForProximity,
} from './proximity';
import type { RemoteVoices } from './remoteVoices';
import { noAnswer, withDeadline } from './voiceState';

export interface ProximityHost {
  inRoom(): boolean;
  remotes(): RemoteForProximity[];
  deafened(): boolean;
  flags(): ProximityFlags;
  outputVolume(): number;
  voicePositions(): Promise<unknown>;
  log(text: () => string): void;
}

const fmt1 = (n: number) => n.toFixed(1);

export class ProximityPasses {
  /** the identities the last pass found audible, or the last fail-closed path found exempt */
  readonly audibleSet = new Set<string>();
  snapshot: PositionsSnapshot | null = null;
  /** of the latest connected answer; kept across rooms */
  private canBroadcastAllById = new Map<string, boolean>();
  private seq = 0;
  private epoch = 0;
  /** the newest pass whose outcome was applied */
  private appliedSeq = 0;
  private clock: ReturnType<typeof setInterval> | null = null;
  /** passes of the current room still waiting for their answer */
  private inFlight = 0;
  /** counts rooms: a pass of an earlier room no longer counts as in flight */
  private room = 0;
  private waiting: { promise: Promise<void>; resolve: () => void } | null = null;

  constructor(
    private readonly host: ProximityHost,
    private readonly voices: RemoteVoices,
  ) {}

  /** A room has joined: a pass at once, then one on every beat of the clock. */
  startRoom(): void {
    this.newEpoch();
    this.stopClock();
    if (!this.host.deafened()) void this.run();
    this.clock = setInterval(() => {
      if (this.host.inRoom() && !this.host.deafened()) void this.run();
    }, positionsPollMs);
  }

  /** The room is over: no pass of it changes anything any more. */
  stopRoom(): void {
    this.newEpoch();
    this.stopClock();
    // the next room's passes do not wait for this room's calls
    this.room++;
    this.inFlight = 0;
    this.waiting?.resolve();
    this.waiting = null;
    this.audibleSet.clear();
    this.snapshot = null;
  }

  /** Answers fetched before now change nothing. */
  newEpoch(): void {
    this.epoch++;
    this.appliedSeq = this.seq;
  }

  private stopClock(): void {
    if (this.clock !== null) clearInterval(this.clock);
    this.clock = null;
  }

  /** One pass; passes asked for while one waits collapse into a single follow-up. */
  request(): Promise<void> {
    if (!this.host.inRoom()) {
      this.host.log(() => 'applyProximityVolumes bailed: roomRef.current is null');
      return Promise.resolve();
    }
    if (this.host.deafened()) return Promise.resolve();
    if (this.inFlight === 0) return this.run();
    if (!this.waiting) {
      let resolve!: () => void;
      const promise = new Promise<void>((r) => (resolve = r));
      this.waiting = { promise, resolve };
    }
    return this.waiting.promise;
  }

  private run(): Promise<void> {
    const waiters = this.waiting;
    this.waiting = null;
    const room = this.room;
    this.inFlight++;
    return this.onePass().finally(() => {
      waiters?.resolve();
      if (room !== this.room) return;
      this.inFlight--;
      if (this.inFlight === 0 && this.waiting) void this.run();
    });
  }

  private async onePass(): Promise<void> {
    const seq = ++this.seq;
    const epoch = this.epoch;
    const current = () => epoch === this.epoch && seq > this.appliedSeq && this.host.inRoom() && !this.host.deafened();
    let answer: unknown;
    try {
      answer = await withDeadline(this.host.voicePositions(), positionsDeadlineMs);
    } catch (e) {
      console.error('[voice] voice_positions request failed:', e);
      this.host.log(() => `voice_positions fetch threw: ${String(e)}`);
      if (current()) this.failClosed(seq);
      return;
    }
    if (answer === noAnswer) {
      // a call that hangs must not hold the volumes: the pass is abandoned, its late answer dropped
      console.warn('[voice] voice_positions gave no answer in time; muting all peers');
      this.host.log(() => `voice_positions gave no answer within ${positionsDeadlineMs} ms`);
      if (current()) this.failClosed(seq);
      return;
    }
    if (!current()) {
      this.host.log(
        () =>
          `discarding stale positions response seq=${seq} newest=${this.seq} deafened=${this.host.deafened()} roomChanged=${epoch !== this.epoch}`,
      );
      return;
    }
    this.appliedSeq = seq;
    const positions = readPositions(answer);
    if (!positions) {
      const saysConnected = typeof answer === 'object' && answer !== null && (answer as { connected?: unknown }).connected === true;
      if (saysConnected) console.warn('[voice] voice_positions answer without usable positions; muting all peers');
      else console.warn('[voice] voice_positions reported not connected; muting all peers');
      this.host.log(() => (saysConnected ? 'voice_positions answer unusable (self or peers missing or not finite)' : 'voice_positions reported connected:false'));
      this.muteExceptExempt();
      return;
    }
    this.snapshot = snapshotOf(positions);
    // a player listed more than once may broadcast only if every entry allows it
    const allowed = new Map<string, boolean>();
    for (const p of positions.peers) allowed.set(p.userId, (allowed.get(p.userId) ?? true) && p.canBroadcastAll);
    this.canBroadcastAllById = allowed;
    const remotes = this.host.remotes();
    this.host.log(
      () =>
        `poll self=(${fmt1(positions.self.x)},${fmt1(positions.self.y)}) peersInResponse=${positions.peers.length} remoteParticipantsInRoom=${remotes.length}`,
    );
    const flags = this.host.flags();
    const audible = new Set<string>();
    for (const v of decideAudible(positions, remotes, flags)) {
      this.voices.setVolume(v.identity, v.audible ? this.host.outputVolume() : 0);
      if (v.audible) audible.add(v.identity);
      this.host.log(() => {
        const el = this.voices.firstElementOf(v.identity);
        return (
          `peer identity=${v.identity} foundInResponse=${v.peer !== undefined} dist=${v.dist === null ? 'n/a' : fmt1(v.dist)}` +
          ` radius=${v.peer ? v.peer.audibleRadiusUnits : 'n/a'} inRange=${v.inRange} listenToAll=${flags.listenToAll}` +
          ` bcastAttr=${v.bcastAttr} bcastAuth=${v.bcastAuth} => audible=${v.audible}` +
          ` el.muted=${el?.muted} el.volume=${el?.volume} el.paused=${el?.paused}`
        );
      });
    }
    this.voices.silenceUnlisted(new Set(remotes.map((r) => r.identity)));
    this.replaceAudible(audible);
  }

  private failClosed(seq: number): void {
    this.appliedSeq = seq;
    this.muteExceptExempt();
  }

  /** The fail-closed path: everybody silent but the exempt. */
  muteExceptExempt(): void {
    if (!this.host.inRoom()) return;
    const remotes = this.host.remotes();
    this.host.log(() => `muteExceptExempt firing (fail-closed path) - room has ${remotes.length} remote participants`);
    const exempt = exemptIdentities(remotes, this.host.flags(), this.canBroadcastAllById);
    for (const r of remotes) this.voices.setVolume(r.identity, exempt.has(r.identity) ? this.host.outputVolume() : 0);
    this.voices.silenceUnlisted(new Set(remotes.map((r) => r.identity)));
    this.replaceAudible(exempt);
  }

  /** Deafened: every voice at 0 and nobody audible. */
  silenceAll(): void {
    const remotes = this.host.remotes();
    for (const r of remotes) this.voices.setVolume(r.identity, 0);
    this.voices.silenceUnlisted(new Set(remotes.map((r) => r.identity)));
    this.audibleSet.clear();
  }

  private replaceAudible(ids: Set<string>): void {
    this.audibleSet.clear();
    for (const id of ids) this.audibleSet.add(id);
  }
}
