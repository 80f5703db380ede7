// The player's own microphone: mute and unmute, push-to-talk, the microphone's part in deafening,
// the input device and the processor on the capture.
//
// Who decides: every request that sets the microphone on or off takes a number, and only the
// newest one still acting in the current room may change anything; a step of an older request, or
// of a room that is no longer the current one, changes nothing when it resumes. Requests that turn
// the microphone on, and input switches, run one after another, each call with a deadline, so
// nothing waits behind a call that never answers. Turning the microphone off never waits: it goes
// ahead of whatever is queued and, when a call that may turn the microphone on is still out,
// stops the capture at once. A call that answers after it was given up, or after a newer request
// took over, is followed by a step that makes the microphone agree with what is shown again.
//
// Turning the microphone off fails closed: when the room client does not do it in time the
// capture itself is stopped, and when even that cannot be confirmed the room is left, so "Muted"
// never stands over a live microphone.
import { voiceStorageKeys as keys, micOffDeadlineMs, roomCallDeadlineMs } from './constants';
import type { MicProcessorLike } from './audioParts';
import type { VoiceRoom } from './room';
import type { RoomRef } from './roomSession';
import { NoAnswer, noAnswer, voiceSounds, withDeadline, type VoiceDeps, type VoiceStore } from './voiceState';
import { writeStorage } from '../shared/storage';

export interface MicHost {
  /** the room, once its connect step succeeded */
  joined(): RoomRef | null;
  /** whether the room is still the current one */
  current(ref: RoomRef): boolean;
  leave(): Promise<void>;
}

/** One request that sets the microphone on or off, in the room it acts in. */
interface MicRequest {
  readonly ref: RoomRef;
  readonly n: number;
  /** whether it may turn the microphone on */
  readonly on: boolean;
  /** whether turning the microphone on sounds */
  readonly sound: boolean;
  /** set once it has ended */
  done: boolean;
  /** set once it showed the microphone on because it sends, before its calls answered */
  shownLive: boolean;
}

/** Settles when the job has ended, never failing. */
const ended = (job: Promise<unknown>): Promise<void> =>
  job.then(
    () => {},
    () => {},
  );

export class LocalMic {
  private processor: MicProcessorLike | null = null;
  private mutedBeforeDeafen = false;
  private pushToTalkBound = false;
  /** false until a keybinds read succeeded: a join then starts muted */
  private keybindsKnown = false;
  /** the first keybinds read, which every join waits for */
  keybindsRead: Promise<void> = Promise.resolve();
  private chain: Promise<void> = Promise.resolve();
  /** the number of the newest on-or-off request */
  private newest = 0;
  private last: MicRequest | null = null;
  /** the queued request whose job runs now */
  private running: MicRequest | null = null;
  /** calls that may turn the microphone on and have not answered, per room */
  private readonly pendingOn = new Map<VoiceRoom, number>();
  /** the input each room's capture was last switched to */
  private readonly inputOf = new WeakMap<VoiceRoom, string>();

  constructor(
    private readonly deps: VoiceDeps,
    private readonly store: VoiceStore,
    private readonly host: MicHost,
  ) {}

  /**
   * Runs a job after the ones before it. Every call a job makes has a deadline, so no job holds
   * the ones after it for long. The request it carries out, if any, has ended with it.
   */
  private queue<R>(req: MicRequest | null, job: () => Promise<R>): Promise<R> {
    const result = this.chain
      .then(() => {
        if (req) this.running = req;
        return job();
      })
      .finally(() => {
        if (!req) return;
        req.done = true;
        if (this.running === req) this.running = null;
      });
    this.chain = ended(result);
    return result;
  }

  /**
   * Runs a job at once, ahead of the jobs queued or under way; the jobs queued after it wait for
   * it as well as for those.
   */
  private ahead<R>(req: MicRequest | null, job: () => Promise<R>): Promise<R> {
    const result = job().finally(() => req && (req.done = true));
    this.chain = Promise.all([this.chain, ended(result)]).then(() => {});
    return result;
  }

  private endedAtOnce(req: MicRequest): Promise<void> {
    req.done = true;
    return Promise.resolve();
  }

  /** A new on-or-off request: every older one stops deciding. */
  private request(ref: RoomRef, on: boolean, sound = false): MicRequest {
    this.last = { ref, n: ++this.newest, on, sound, done: false, shownLive: false };
    return this.last;
  }

  /** whether the request is the newest one and its room the current one */
  private owns(req: MicRequest): boolean {
    return req.n === this.newest && this.host.current(req.ref);
  }

  /**
   * The room is over: the next one starts without a processor of ours, and its requests do not
   * wait behind calls of this one that have not answered (those change nothing when they do).
   */
  roomClosed(): void {
    this.processor = null;
    this.chain = Promise.resolve();
  }

  /**
   * A call that may turn the microphone on, with its deadline. One that answers after it was
   * given up, or after a newer request took over, is followed by a step that makes the
   * microphone agree with what is shown. While it is awaited, the microphone sending (as the
   * room tells through `sending`) shows it on at once: the other players hear it from then on.
   */
  private async callOn(req: MicRequest, call: (sending: () => void) => Promise<void>, landed: () => void = () => {}): Promise<void> {
    const room = req.ref.room;
    this.pendingOn.set(room, (this.pendingOn.get(room) ?? 0) + 1);
    let awaited = true;
    const sending = () => awaited && this.showSending(req);
    const settled = Promise.resolve()
      .then(() => call(sending))
      .finally(() => {
        const left = (this.pendingOn.get(room) ?? 1) - 1;
        if (left > 0) this.pendingOn.set(room, left);
        else this.pendingOn.delete(room);
      });
    let givenUp = false;
    settled.then(
      () => {
        landed();
        if (givenUp || req.n !== this.newest) this.agree(req.ref);
      },
      () => {},
    );
    const answer = await withDeadline(settled, roomCallDeadlineMs).finally(() => (awaited = false));
    if (answer === noAnswer) {
      givenUp = true;
      throw new NoAnswer(roomCallDeadlineMs);
    }
  }

  /** Turns the microphone on through the room, for the request. */
  private enable(req: MicRequest): Promise<void> {
    return this.callOn(req, (sending) => req.ref.room.localParticipant.setMicrophoneEnabled(true, sending));
  }

  /** The microphone sends for the request that is turning it on: it is shown on. */
  private showSending(req: MicRequest): void {
    if (!this.owns(req) || !this.store.get().muted) return;
    req.shownLive = true;
    this.store.setMuted(false);
    this.play(false, req.sound);
  }

  private onPending(ref: RoomRef): boolean {
    return (this.pendingOn.get(ref.room) ?? 0) > 0;
  }

  /**
   * whether the microphone may be on whatever is shown: a call that may turn it on is out, or the
   * newest request, one that turns it on, is still deciding
   */
  private mayBeOn(ref: RoomRef): boolean {
    const r = this.running;
    return this.onPending(ref) || (r !== null && r.on && r.n === this.newest && r.ref.room === ref.room);
  }

  /**
   * After a late answer: the microphone goes off at once when "Muted" is shown and no request
   * that may still turn it on is under way; the capture goes back to the chosen input in turn.
   */
  private agree(ref: RoomRef): void {
    if (!this.host.current(ref)) return;
    const last = this.last;
    if (this.store.get().muted && (!last || !last.on || last.done)) {
      void this.ahead(null, () => this.turnOff(ref, "[voice] couldn't mute the microphone:", this.mayBeOn(ref)));
    }
    const id = this.store.get().inputDeviceId;
    if (this.inputOf.get(ref.room) !== id) void this.queueSwitch(ref, id);
  }

  /** The join's microphone steps: muted with push-to-talk bound or deafened, else on. */
  async join(ref: RoomRef): Promise<void> {
    // a read that never answers holds no join for long: the room starts muted, as with the
    // bindings unknown, and later joins do not wait for it again
    if ((await withDeadline(this.keybindsRead, roomCallDeadlineMs)) === noAnswer) this.keybindsRead = Promise.resolve();
    if (!this.host.current(ref)) return;
    const req = this.request(ref, true);
    await this.queue(req, async () => {
      if (!this.owns(req)) return;
      const s = this.store;
      // with push-to-talk bound (or the bindings unknown) a room starts muted
      if ((this.pushToTalkBound || !this.keybindsKnown) && !s.get().muted) s.setMuted(true);
      if (s.get().deafened) {
        this.mutedBeforeDeafen = s.get().muted;
        s.setMuted(true);
      }
      if (s.get().muted) {
        // no microphone track exists yet, so nothing is captured
        const off = ref.room.localParticipant.setMicrophoneEnabled(false);
        await withDeadline(off, micOffDeadlineMs).catch((e) => console.error("[voice] couldn't mute the microphone:", e));
        return;
      }
      if (await this.turnOn(req, "[voice] couldn't enable microphone (permission denied/blocked?):")) s.recovered('mic');
    });
  }

  /**
   * Turns the microphone on for the request and puts the processor on it; a failure is logged
   * with `line` and shown. Gives whether the microphone is on and the request still decides.
   */
  private async turnOn(req: MicRequest, line: string): Promise<boolean> {
    try {
      await this.enable(req);
    } catch (e) {
      if (!this.owns(req)) return false;
      console.error(line, e);
      await this.failedOn(req, e);
      return false;
    }
    if (!this.owns(req)) return false;
    return (await this.applyProcessorRule(req, line)) && this.owns(req);
  }

  /**
   * Turning the microphone on failed: it is turned off when the call may still turn it on, or did
   * (it was shown on), and the player sees muted with the failure line.
   */
  private async failedOn(req: MicRequest, error: unknown): Promise<void> {
    if (error instanceof NoAnswer || req.shownLive) {
      const line = error instanceof NoAnswer ? 'after it gave no answer' : 'after turning it on failed';
      const off = await this.turnOff(req.ref, `[voice] couldn't turn the microphone off ${line}:`, this.onPending(req.ref));
      if (off.left) return;
    }
    if (!this.owns(req)) return;
    this.store.setMuted(true);
    this.store.fail('micOn');
  }

  /**
   * Turns the microphone off, failing closed. Gives the failure when voice chat was left for it.
   * Either way the microphone no longer sends, and `muted` may be shown. While a call that may
   * turn it on is still out the capture is stopped at once: that call cannot be called back.
   */
  private async turnOff(ref: RoomRef, line: string, stopNow: boolean): Promise<{ left: false } | { left: true; error: unknown }> {
    const stoppedAtOnce = stopNow && this.stopCapture(ref);
    const off = ref.room.localParticipant.setMicrophoneEnabled(false);
    if (stoppedAtOnce) {
      // nothing is sent any more; the room client marks the microphone off when its turn comes
      void withDeadline(off, roomCallDeadlineMs).then(
        (answer) => answer === noAnswer && console.error(line, new NoAnswer(roomCallDeadlineMs)),
        (e) => console.error(line, e),
      );
      return { left: false };
    }
    let error: unknown;
    try {
      const answer = await withDeadline(off, micOffDeadlineMs);
      if (answer !== noAnswer) return { left: false };
      error = new NoAnswer(micOffDeadlineMs);
    } catch (e) {
      error = e;
    }
    console.error(line, error);
    if (!this.host.current(ref)) return { left: false };
    if (this.stopCapture(ref)) return { left: false };
    console.error('[voice] the microphone could not be turned off; leaving voice chat');
    await this.host.leave();
    this.store.fail('micOffLeft');
    return { left: true, error };
  }

  /** Stops the capture; gives whether it has ended. */
  private stopCapture(ref: RoomRef): boolean {
    try {
      return ref.room.localParticipant.stopMicCapture();
    } catch (e) {
      console.error("[voice] couldn't stop the microphone capture:", e);
      return false;
    }
  }

  /**
   * Puts a new processor on the microphone track when it carries none of ours. A failure turns
   * the microphone off before anything shows it muted. Gives whether the microphone may stay on.
   */
  private async applyProcessorRule(req: MicRequest, failureLine: string): Promise<boolean> {
    const ref = req.ref;
    const track = ref.room.localParticipant.micTrack();
    if (!track || (this.processor !== null && track.processor === this.processor)) return true;
    const processor = this.deps.createMicProcessor(this.store.get().micGain, this.store.get().noiseSuppression);
    this.processor = processor;
    try {
      const answer = await withDeadline(track.setProcessor(processor), roomCallDeadlineMs);
      if (answer === noAnswer) throw new NoAnswer(roomCallDeadlineMs);
      return true;
    } catch (e) {
      console.error(failureLine, e);
      if (this.processor === processor) this.processor = null;
    }
    if (!this.owns(req)) return false;
    if (!(await this.turnOff(ref, "[voice] couldn't turn the microphone off after its processor failed:", this.onPending(ref))).left) {
      if (!this.host.current(ref)) return false;
      this.store.fail('micOn');
    }
    this.store.setMuted(true);
    return false;
  }

  setMuted(muted: boolean, sound: boolean): Promise<void> {
    const ref = this.host.joined();
    if (!ref) {
      this.outsideRoom(muted, sound);
      return Promise.resolve();
    }
    return muted ? this.mute(ref, sound) : this.unmute(ref, sound);
  }

  toggle(): Promise<void> {
    return this.setMuted(!this.store.get().muted, true);
  }

  private play(muted: boolean, sound: boolean): void {
    if (sound) this.deps.playSound(muted ? voiceSounds.mute : voiceSounds.unmute);
  }

  private outsideRoom(muted: boolean, sound: boolean): void {
    if (this.store.get().muted === muted) return;
    this.store.setMuted(muted);
    this.play(muted, sound);
  }

  private mute(ref: RoomRef, sound: boolean): Promise<void> {
    const busy = this.mayBeOn(ref);
    const req = this.request(ref, false);
    const shownOn = !this.store.get().muted;
    if (!shownOn && !busy) return this.endedAtOnce(req);
    return this.ahead(req, async () => {
      const off = await this.turnOff(ref, "[voice] couldn't mute the microphone:", busy);
      // the room may be gone: left for this very request, or by the player while it waited
      if (!off.left && !this.host.current(ref)) return;
      this.store.setMuted(true);
      if (!off.left) this.store.recovered('mic');
      if (shownOn) this.play(true, sound);
    });
  }

  private unmute(ref: RoomRef, sound: boolean): Promise<void> {
    const req = this.request(ref, true, sound);
    return this.queue(req, async () => {
      const s = this.store;
      if (!this.owns(req) || !s.get().muted) return;
      try {
        await this.enable(req);
      } catch (e) {
        if (!this.owns(req)) return;
        if (e instanceof NoAnswer) {
          console.error('[voice] unmute gave no answer:', e);
          await this.failedOn(req, e);
          return;
        }
        console.error('[voice] unmute failed, falling back to the default input:', e);
        try {
          await this.callOn(req, () => ref.room.switchActiveDevice('audioinput', '', false), () => this.inputOf.set(ref.room, ''));
          if (!this.owns(req)) return;
          s.set({ inputDeviceId: '' });
          writeStorage(keys.inputDevice, '');
          await this.enable(req);
        } catch (e2) {
          if (!this.owns(req)) return;
          console.error("[voice] default input didn't work either:", e2);
          await this.failedOn(req, e2);
          return;
        }
      }
      if (!this.owns(req)) return;
      if (!(await this.applyProcessorRule(req, "[voice] couldn't set up the microphone processor:"))) return;
      if (!this.owns(req)) return;
      s.setMuted(false);
      s.recovered('mic');
      if (!req.shownLive) this.play(false, sound);
    });
  }

  /**
   * Deafening in a room: the microphone goes off with it, remembering whether it was. Fails when
   * voice chat had to be left because the microphone would not go off.
   */
  deafen(ref: RoomRef): Promise<void> {
    if (!this.host.current(ref)) return Promise.resolve();
    const busy = this.mayBeOn(ref);
    const req = this.request(ref, false);
    this.mutedBeforeDeafen = this.store.get().muted;
    if (this.store.get().muted && !busy) return this.endedAtOnce(req);
    return this.ahead(req, async () => {
      const off = await this.turnOff(ref, "[voice] couldn't mute the microphone:", busy);
      if (!off.left && !this.host.current(ref)) return;
      this.store.setMuted(true);
      if (off.left) throw off.error;
    });
  }

  /** Undeafening in a room: the microphone comes back unless it was muted before. */
  undeafen(ref: RoomRef): Promise<void> {
    const req = this.request(ref, true);
    return this.queue(req, async () => {
      if (!this.owns(req) || this.mutedBeforeDeafen || !this.store.get().muted) return;
      if (await this.turnOn(req, "[voice] couldn't restore the microphone after undeafening:")) this.store.setMuted(false);
    });
  }

  /**
   * A new input: stored at once; in a room switched after the microphone requests before it, so
   * a choice made while the join creates the capture reaches that capture. A choice replaced
   * before its turn is not switched to. A failed switch keeps the capture that runs.
   */
  async setInputDevice(id: string): Promise<void> {
    this.store.set({ inputDeviceId: id });
    writeStorage(keys.inputDevice, id);
    const ref = this.host.joined();
    if (ref) await this.queueSwitch(ref, id);
  }

  /** The join: the room was made with `made`; an input chosen since is switched to, in turn. */
  switchToChosen(ref: RoomRef, made: string): Promise<void> {
    if (!this.inputOf.has(ref.room)) this.inputOf.set(ref.room, made);
    return this.queueSwitch(ref, this.store.get().inputDeviceId);
  }

  private queueSwitch(ref: RoomRef, id: string): Promise<void> {
    return this.queue(null, async () => {
      if (!this.host.current(ref) || this.store.get().inputDeviceId !== id) return;
      if (this.inputOf.get(ref.room) === id) return;
      await this.switchInput(ref, id);
    });
  }

  /** Switches the room's input; a failure keeps the capture that runs and is shown. */
  private async switchInput(ref: RoomRef, id: string): Promise<void> {
    try {
      // a switch decides nothing about on or off: it only asks for the agreement step when it lands late
      const asIs: MicRequest = { ref, n: this.newest, on: false, sound: false, done: true, shownLive: false };
      await this.callOn(asIs, () => ref.room.switchActiveDevice('audioinput', id, id !== ''), () => this.inputOf.set(ref.room, id));
    } catch (e) {
      console.error('[voice] failed to switch input device:', e);
      if (this.host.current(ref)) this.store.fail('input');
      return;
    }
    if (this.host.current(ref)) this.store.recovered('input');
  }

  setGain(g: number): void {
    this.processor?.setGain(g);
  }

  setNoiseSuppression(on: boolean): void {
    const p = this.processor;
    if (!p) return;
    Promise.resolve()
      .then(() => p.setNoiseSuppression(on))
      .catch((e) => console.error('[voice] failed to change noise suppression:', e));
  }

  /** Reads the push-to-talk binding; a new binding mutes, failing closed in a room. */
  async readKeybinds(stopped: () => boolean): Promise<void> {
    let bound: boolean;
    try {
      const keybinds = await this.deps.getKeybinds();
      bound = typeof keybinds?.pushToTalk === 'string' && keybinds.pushToTalk.trim() !== '';
    } catch (e) {
      console.error("[voice] couldn't read keybinds:", e);
      return;
    }
    if (stopped()) return;
    this.keybindsKnown = true;
    const was = this.pushToTalkBound;
    this.pushToTalkBound = bound;
    if (was || !bound) return;
    const ref = this.host.joined();
    if (!ref) {
      this.store.setMuted(true);
      return;
    }
    const busy = this.mayBeOn(ref);
    const req = this.request(ref, false);
    if (this.store.get().muted && !busy) return this.endedAtOnce(req);
    await this.ahead(req, async () => {
      const off = await this.turnOff(ref, "[voice] couldn't mute for push-to-talk:", busy);
      if (off.left || this.host.current(ref)) this.store.setMuted(true);
    });
  }
}
