// A stand-in for the native bridge: per-command handlers that answer, reject with a plain
// text or hold the answer, and an event bus that reaches every listener, the emitter's too.
import { act } from '@testing-library/react';
import type { NativeBridge } from '../src/bridge';

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export interface Held {
  /** one entry per call made while held, oldest first */
  pending: { args: Record<string, unknown> | undefined; resolve: (v: unknown) => void; reject: (e: unknown) => void }[];
}

export class FakeBridge implements NativeBridge {
  calls: { name: string; args: Record<string, unknown> | undefined }[] = [];
  emitted: { event: string; payload: unknown }[] = [];
  opened: string[] = [];
  closed = 0;
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(readonly label: string) {}

  /** answers every call of `name` with the value (or with what the function returns) */
  answer(name: string, value: unknown): this {
    this.handlers.set(name, typeof value === 'function' ? (value as Handler) : () => value);
    return this;
  }

  /** rejects every call of `name` with the plain text */
  reject(name: string, message: string): this {
    this.handlers.set(name, () => Promise.reject(message));
    return this;
  }

  /** holds every call of `name` until the test settles it */
  hold(name: string): Held {
    const held: Held = { pending: [] };
    this.handlers.set(
      name,
      (args) =>
        new Promise((resolve, reject) => {
          held.pending.push({ args, resolve, reject });
        }),
    );
    return held;
  }

  invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const h = (p: unknown) => handler(p);
    set.add(h);
    return () => set!.delete(h);
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ event, payload });
    this.deliver(event, payload);
    return Promise.resolve();
  }

  close(): Promise<void> {
    this.closed++;
    return Promise.resolve();
  }

  openUrl(url: string): Promise<void> {
    this.opened.push(url);
    return Promise.resolve();
  }

  /** an event from the native side */
  async fire(event: string, payload: unknown = null): Promise<void> {
    await act(async () => {
      this.deliver(event, payload);
    });
    await flush();
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(name: string) {
    return this.calls.filter((c) => c.name === name);
  }

  private deliver(event: string, payload: unknown) {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }
}

export const signedIn = { loggedIn: true, steamId: '76561198000000001' };

/** Installs a fake bridge with calm answers for every command the HUD calls at start. */
export function installBridge(label = 'hud'): FakeBridge {
  const bridge = new FakeBridge(label);
  bridge
    .answer('hud_state', { visible: false })
    .answer('auth_status', signedIn)
    .answer('hud_heartbeat', null)
    .answer('set_hud_visible', null)
    .answer('get_keybinds', {
      pushToTalk: '',
      pushToMute: '',
      toggleMic: '',
      toggleDeafen: '',
      toggleHud: 'F1',
      captureKeybinds: true,
    })
    .answer('set_keybinds', null)
    .answer('friends_list', { friends: [], incoming: [], outgoing: [], incomingTeleports: [], sentTeleport: null })
    .answer('dinosaur_live', { status: 'unknown', vitals: null, lastSyncedAt: null, pollMs: 2000 })
    .answer('map_live', { error: 'not signed in', inGame: false, markers: [] })
    .answer('check_for_update', { available: false, currentVersion: '0.2.25', version: null, downloadUrl: null, notes: null })
    .answer('voice_token', { connected: false })
    .answer('voice_positions', { connected: false })
    .answer('voice_debug', { connected: false })
    .answer('start_login', null)
    .answer('logout', null);
  window.__TARN_BRIDGE__ = Promise.resolve(bridge);
  return bridge;
}

/** Lets every settled promise run its continuations (works with real and fake clocks). */
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}
