// The page's only road to the native side. The native shell injects
// `window.__TARN_BRIDGE__` (a promise of the bridge object) before any page script runs.

export interface NativeBridge {
  /** label of the window this page runs in: "hud" or "debug" */
  readonly label: string;
  /** call one of the program's commands; resolves with the JSON answer, rejects with the plain error text */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** subscribe to an event from any source; returns an unlisten function */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** broadcast an event to every window, the emitting one included */
  emit(event: string, payload?: unknown): Promise<void>;
  /** close the window this page runs in */
  close(): Promise<void>;
  /** open an http(s)/mailto/tel URL in the system browser */
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __TARN_BRIDGE__?: Promise<NativeBridge>;
  }
}

/** What an event handler receives: the event's name and its JSON payload. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface CurrentWindow {
  label: string;
  close(): Promise<void>;
}

export const bridgeUnavailable = 'native bridge unavailable';

function nativeBridge(): Promise<NativeBridge> {
  const bridge = typeof window === 'undefined' ? undefined : window.__TARN_BRIDGE__;
  if (!bridge) return Promise.reject(bridgeUnavailable);
  return bridge;
}

/** Calls a native command; resolves with its JSON answer or rejects with its error text. */
export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = await nativeBridge();
  return (args === undefined ? bridge.invoke(name) : bridge.invoke(name, args)) as Promise<T>;
}

/** Subscribes to an event from any window or the native side; resolves with the unsubscribe operation. */
export async function listenEvent<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  const bridge = await nativeBridge();
  return bridge.listen(event, (payload) => handler({ event, payload: payload as T }));
}

/** Subscribes like `listenEvent`, and gives the unsubscribe operation at once (it applies whenever the subscription completes). */
export function subscribeEvent<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Unlisten {
  const subscription = listenEvent<T>(event, handler);
  return () => {
    subscription.then(
      (off) => off(),
      () => {},
    );
  };
}

/** Broadcasts an event to every window, this one included. */
export async function emitEvent(event: string, payload?: unknown): Promise<void> {
  const bridge = await nativeBridge();
  await bridge.emit(event, payload ?? null);
}

/** The window this page runs in. */
export async function currentWindow(): Promise<CurrentWindow> {
  const bridge = await nativeBridge();
  return { label: bridge.label, close: () => bridge.close() };
}

/** Opens a URL in the system browser. */
export async function openUrl(url: string): Promise<void> {
  const bridge = await nativeBridge();
  await bridge.openUrl(url);
}
