// The player's own microphone: mute and unmute, push-to-talk, the microphone's part in deafening,
// the input device and the processor on the capture. Requests run one after another, so the last
// one decides; a step of a room that is no longer the current one changes nothing. Turning the
// microphone off fails closed: when the room client does not do it in time the capture itself is
// stopped, and when even that cannot be confirmed the room is left, so "Muted" never stands over a
// live microphone.
import { voiceStorageKeys as keys, micOffDeadlineMs } from './constants';
import type { MicProcessorLike } from './audioParts';
import type { RoomRef } from './roomSession';
import { noAnswer, voiceSounds, withDeadline, type VoiceDeps, type VoiceStore } from './voiceState';
import { writeStorage } from '../shared/storage';

export interface MicHost {
  /** the room, once its connect step succeeded */
  joined(): RoomRef | null;
  /** whether the room is still the current one */
  current(ref: RoomRef): boolean;
  leave(): Promise<void>;
}

export class LocalMic {
  private processor: MicProcessorLike | null = null;
  private mutedBeforeDeafen = false;
  private pushToTalkBound = false;
  /** false until a keybinds read succeeded: a join then starts muted */
  private keybindsKnown = false;
  /** the first keybinds read, which every join waits for */
  keybindsRead: Promise<void> = Promise.resolve();
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly deps: VoiceDeps,
    private readonly store: VoiceStore,
    private readonly host: MicHost,
  ) {}

  /** Runs one microphone request after the ones before it. */
  private withMic<R>(job: () => Promise<R>): Promise<R> {
    const result = this.chain.then(job);
    this.chain = result.then(
      () => {},
      () => {},
    );
    return result;
  }

  /**
   * The room is over: the next one starts without a processor of ours, and its requests do not
   * wait behind calls of this one that have not answered (those change nothing when they do).
   */
  roomClosed(): void {
    this.processor = null;
    this.chain = Promise.resolve();
  }

  /** The join's microphone steps: muted with push-to-talk bound or deafened, else on. */
  async join(ref: RoomRef): Promise<void> {
    await this.keybindsRead;
    if (!this.host.current(ref)) return;
    await this.withMic(async () => {
      if (!this.host.current(ref)) return;
      const s = this.store;
      // with push-to-talk bound (or the bindings unknown) a room starts muted
      if ((this.pushToTalkBound || !this.keybindsKnown) && !s.get().muted) s.setMuted(true);
      if (s.get().deafened) {
        this.mutedBeforeDeafen = s.get().muted;
        s.setMuted(true);
      }
      if (s.get().muted) {
        await ref.room.localParticipant.setMicrophoneEnabled(false).catch((e) => console.error("[voice] couldn't mute the microphone:", e));
        return;
      }
      try {
        await ref.room.localParticipant.setMicrophoneEnabled(true);
      } catch (e) {
        if (!this.host.current(ref)) return;
        console.error("[voice] couldn't enable microphone (permission denied/blocked?):", e);
        s.setMuted(true);
        s.fail('micOn');
        return;
      }
      if (!this.host.current(ref)) return;
      if (await this.applyProcessorRule(ref, "[voice] couldn't enable microphone (permission denied/blocked?):")) s.recovered('mic');
    });
  }

  /**
   * Turns the microphone off, failing closed. Gives the failure when voice chat was left for it.
   * Either way the microphone no longer sends, and `muted` may be shown.
   */
  private async turnOff(ref: RoomRef, line: string): Promise<{ left: false } | { left: true; error: unknown }> {
    const local = ref.room.localParticipant;
    let error: unknown;
    try {
      const answer = await withDeadline(local.setMicrophoneEnabled(false), micOffDeadlineMs);
      if (answer !== noAnswer) return { left: false };
      error = new Error(`no answer within ${micOffDeadlineMs} ms`);
    } catch (e) {
      error = e;
    }
    console.error(line, error);
    if (!this.host.current(ref)) return { left: false };
    let stopped = false;
    try {
      stopped = local.stopMicCapture();
    } catch (e) {
      console.error("[voice] couldn't stop the microphone capture:", e);
    }
    if (stopped) return { left: false };
    console.error('[voice] the microphone could not be turned off; leaving voice chat');
    await this.host.leave();
    this.store.fail('micOffLeft');
    return { left: true, error };
  }

  /**
   * Puts a new processor on the microphone track when it carries none of ours. A failure turns
   * the microphone off before anything shows it muted. Gives whether the microphone may stay on.
   */
  private async applyProcessorRule(ref: RoomRef, failureLine: string): Promise<boolean> {
    const track = ref.room.localParticipant.micTrack();
    if (!track || (this.processor !== null && track.processor === this.processor)) return true;
    const processor = this.deps.createMicProcessor(this.store.get().micGain, this.store.get().noiseSuppression);
    this.processor = processor;
    try {
      await track.setProcessor(processor);
      return true;
    } catch (e) {
      console.error(failureLine, e);
      if (this.processor === processor) this.processor = null;
    }
    if (!this.host.current(ref)) return false;
    if (!(await this.turnOff(ref, "[voice] couldn't turn the microphone off after its processor failed:")).left) this.store.fail('micOn');
    this.store.setMuted(true);
    return false;
  }

  setMuted(muted: boolean, sound: boolean): Promise<void> {
    return this.withMic(() => this.change(muted, sound));
  }

  toggle(): Promise<void> {
    return this.withMic(() => this.change(!this.store.get().muted, true));
  }

  private async change(muted: boolean, sound: boolean): Promise<void> {
    const s = this.store;
    if (s.get().muted === muted) return;
    const ref = this.host.joined();
    const play = () => sound && this.deps.playSound(muted ? voiceSounds.mute : voiceSounds.unmute);
    if (!ref) {
      s.setMuted(muted);
      play();
      return;
    }
    if (muted) {
      const off = await this.turnOff(ref, "[voice] couldn't mute the microphone:");
      s.setMuted(true);
      if (!off.left) s.recovered('mic');
      play();
      return;
    }
    const local = ref.room.localParticipant;
    try {
      await local.setMicrophoneEnabled(true);
    } catch (e) {
      if (!this.host.current(ref)) return;
      console.error('[voice] unmute failed, falling back to the default input:', e);
      try {
        await ref.room.switchActiveDevice('audioinput', '', false);
        s.set({ inputDeviceId: '' });
        writeStorage(keys.inputDevice, '');
        await local.setMicrophoneEnabled(true);
      } catch (e2) {
        console.error("[voice] default input didn't work either:", e2);
        if (this.host.current(ref)) s.fail('micOn');
        return;
      }
    }
    if (!this.host.current(ref)) return;
    if (!(await this.applyProcessorRule(ref, "[voice] couldn't set up the microphone processor:"))) return;
    s.setMuted(false);
    s.recovered('mic');
    play();
  }

  /**
   * Deafening in a room: the microphone goes off with it, remembering whether it was. Fails when
   * voice chat had to be left because the microphone would not go off.
   */
  deafen(ref: RoomRef): Promise<void> {
    return this.withMic(async () => {
      if (!this.host.current(ref)) return;
      this.mutedBeforeDeafen = this.store.get().muted;
      if (this.store.get().muted) return;
      const off = await this.turnOff(ref, "[voice] couldn't mute the microphone:");
      this.store.setMuted(true);
      if (off.left) throw off.error;
    });
  }

  /** Undeafening in a room: the microphone comes back unless it was muted before. */
  undeafen(ref: RoomRef): Promise<void> {
    return this.withMic(async () => {
      if (!this.host.current(ref) || this.mutedBeforeDeafen || !this.store.get().muted) return;
      try {
        await ref.room.localParticipant.setMicrophoneEnabled(true);
      } catch (e) {
        console.error("[voice] couldn't restore the microphone after undeafening:", e);
        if (this.host.current(ref)) this.store.fail('micOn');
        return;
      }
      if (!this.host.current(ref)) return;
      if (await this.applyProcessorRule(ref, "[voice] couldn't restore the microphone after undeafening:")) this.store.setMuted(false);
    });
  }

  /**
   * A new input: stored at once; in a room switched after the microphone requests before it, so
   * a choice made while the join creates the capture reaches that capture. A failed switch keeps
   * the capture that runs.
   */
  async setInputDevice(id: string): Promise<void> {
    this.store.set({ inputDeviceId: id });
    writeStorage(keys.inputDevice, id);
    if (!this.host.joined()) return;
    await this.withMic(async () => {
      const ref = this.host.joined();
      if (!ref || this.store.get().inputDeviceId !== id) return;
      await this.switchInput(ref, id);
    });
  }

  /** Switches the room's input; gives whether it worked. */
  async switchInput(ref: RoomRef, id: string): Promise<boolean> {
    try {
      await ref.room.switchActiveDevice('audioinput', id, id !== '');
    } catch (e) {
      console.error('[voice] failed to switch input device:', e);
      if (this.host.current(ref)) this.store.fail('input');
      return false;
    }
    if (this.host.current(ref)) this.store.recovered('input');
    return true;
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
    if (was || !bound || this.store.get().muted) return;
    if (!this.host.joined()) {
      this.store.setMuted(true);
      return;
    }
    await this.withMic(async () => {
      const ref = this.host.joined();
      if (ref && !this.store.get().muted) await this.turnOff(ref, "[voice] couldn't mute for push-to-talk:");
      this.store.setMuted(true);
    });
  }
}
