// The voice client's published state, what it is given, and the one-line failures of the
// player's controls. Each part of the client writes its own members through `VoiceStore`.
import type { Keybinds, VoiceToken, DebugParticipant } from '../types';
import type { AudioParts } from './audioParts';
import { voiceStorageKeys as keys } from './constants';
import type { RoomFactory } from './room';
import { readStoredFlag, readStoredNumber, readStoredString } from '../shared/storage';

export interface VoiceReconnecting {
  attempt: number;
  total: number;
  secondsLeft: number;
}

export interface VoiceState {
  connected: boolean;
  voiceAvailable: boolean;
  voiceEnabled: boolean;
  connectedCount: number;
  muted: boolean;
  deafened: boolean;
  inputDeviceId: string;
  outputDeviceId: string;
  connectionTrouble: boolean;
  reconnecting: VoiceReconnecting | null;
  otherClientActive: boolean;
  isSendingAudio: boolean;
  isReceivingAudio: boolean;
  outputVolume: number;
  micGain: number;
  spatialAudioEnabled: boolean;
  noiseSuppression: boolean;
  canUseVoiceDebug: boolean;
  listenToAll: boolean;
  broadcastAll: boolean;
  debugParticipants: DebugParticipant[];
  /** the player's last voice action that failed, as one short line for the voice panel, or null */
  actionFailure: string | null;
}

export type Unlisten = () => void;

/** The feedback sounds, page files under "/sounds/". */
export const voiceSounds = {
  mute: 'mute_sound.mp3',
  unmute: 'unmute_sound.mp3',
  deafen: 'deafen_sound.mp3',
  undeafen: 'undeafen_sound.mp3',
} as const;

export interface VoiceDeps extends AudioParts {
  voiceToken(): Promise<VoiceToken>;
  voicePositions(): Promise<unknown>;
  getKeybinds(): Promise<Keybinds>;
  onKeybindsChanged(handler: () => void): Unlisten;
  /** the page window's focus; gives the release */
  onWindowFocus(handler: () => void): Unlisten;
  createRoom: RoomFactory;
  playSound(file: string): void;
  /** where playback elements are kept (hidden) */
  elementHost(): HTMLElement | null;
}

/** The lines the voice panel shows for a failed action, and which control each belongs to. */
export const failures = {
  micOn: { control: 'mic', line: "Couldn't turn on the mic." },
  micOffLeft: { control: 'mic', line: 'Mic stuck on; left voice.' },
  input: { control: 'input', line: 'Switch failed; old mic on.' },
  output: { control: 'output', line: 'Speaker switch failed.' },
} as const;
export type Failure = keyof typeof failures;
type Control = (typeof failures)[Failure]['control'];

function initialState(): VoiceState {
  return {
    connected: false,
    voiceAvailable: false,
    voiceEnabled: false,
    connectedCount: 0,
    muted: false,
    deafened: false,
    inputDeviceId: readStoredString(keys.inputDevice, ''),
    outputDeviceId: readStoredString(keys.outputDevice, ''),
    connectionTrouble: false,
    reconnecting: null,
    otherClientActive: false,
    isSendingAudio: false,
    isReceivingAudio: false,
    outputVolume: readStoredNumber(keys.outputVolume, 1),
    micGain: readStoredNumber(keys.micGain, 1),
    spatialAudioEnabled: readStoredFlag(keys.spatialAudio, false),
    noiseSuppression: readStoredFlag(keys.noiseSuppression, true),
    canUseVoiceDebug: false,
    listenToAll: false,
    broadcastAll: false,
    debugParticipants: [],
    actionFailure: null,
  };
}

/** The state, its listeners and the failure line. */
export class VoiceStore {
  private state: VoiceState = initialState();
  private readonly listeners = new Set<() => void>();
  private failedControl: Control | null = null;
  /** called after `muted` changed */
  onMutedChange: () => void = () => {};

  get = (): VoiceState => this.state;

  subscribe = (listener: () => void): Unlisten => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<VoiceState>): void {
    let changed = false;
    for (const k of Object.keys(patch) as (keyof VoiceState)[]) {
      if (!Object.is(this.state[k], patch[k])) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  setMuted(muted: boolean): void {
    if (this.state.muted === muted) return;
    this.set({ muted });
    this.onMutedChange();
  }

  /** Shows a failed action in the voice panel. */
  fail(failure: Failure): void {
    this.failedControl = failures[failure].control;
    this.set({ actionFailure: failures[failure].line });
  }

  /** A control that worked takes away the line of its own earlier failure. */
  recovered(control: Control): void {
    if (this.failedControl !== control) return;
    this.failedControl = null;
    this.set({ actionFailure: null });
  }

  dismiss(): void {
    this.failedControl = null;
    this.set({ actionFailure: null });
  }
}

/** What a call that did not answer in time gives. */
export const noAnswer = Symbol('no answer');

/** The failure of a call that gave no answer within its deadline of `ms`. */
export class NoAnswer extends Error {
  constructor(ms: number) {
    super(`no answer within ${ms} ms`);
  }
}

/** The call's value, or `noAnswer` once `ms` have passed; a rejection passes through. */
export async function withDeadline<V>(call: Promise<V>, ms: number): Promise<V | typeof noAnswer> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<typeof noAnswer>((resolve) => {
    timer = setTimeout(() => resolve(noAnswer), ms);
  });
  try {
    return await Promise.race([call, late]);
  } finally {
    clearTimeout(timer);
  }
}
