// The player's bindings as the native side keeps them. Read when the HUD page starts, on every
// "keybinds-changed", each time the HUD opens and each time the settings open. Edits apply to
// the record read, so one edit never saves defaults over the other bindings.
import { subscribeEvent } from '../bridge';
import { getKeybinds, setKeybinds } from '../commands';
import { errorText } from '../text';
import type { Keybinds } from '../types';
import { createStore, useStore, type Equality } from './store';

export interface KeybindsState {
  /** the bindings last read or saved; null until a read succeeds */
  keybinds: Keybinds | null;
  /** the text of a failed read while no record was ever read, else null */
  error: string | null;
  /** the text of the latest save's refusal, until a later save succeeds or the editor opens again */
  saveError: string | null;
}

const initialKeybinds: KeybindsState = { keybinds: null, error: null, saveError: null };

export const keybindsStore = createStore<KeybindsState>(initialKeybinds);

/** A `get_keybinds` answer as a whole record (missing bindings are unbound), or null when it is no record. */
export function readKeybindsAnswer(answer: unknown): Keybinds | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const a = answer as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    pushToTalk: s(a.pushToTalk),
    pushToMute: s(a.pushToMute),
    toggleMic: s(a.toggleMic),
    toggleDeafen: s(a.toggleDeafen),
    toggleHud: s(a.toggleHud),
    captureKeybinds: a.captureKeybinds !== false,
  };
}

// Counts the page's own saves: a read asked before a save answers with what the save replaced.
let saves = 0;
let reads = 0;

/** Reads the bindings again; a failure shows only while no record was ever read. */
export function refreshKeybinds(): void {
  const savesBefore = saves;
  const mine = ++reads;
  getKeybinds().then(
    (answer) => {
      if (saves !== savesBefore || mine !== reads) return;
      const keybinds = readKeybindsAnswer(answer);
      if (keybinds) keybindsStore.set((s) => ({ ...s, keybinds, error: null }));
      else keybindsStore.set((s) => (s.keybinds ? s : { ...s, keybinds: null, error: 'The bindings could not be read.' }));
    },
    (reason) => {
      if (mine !== reads) return;
      keybindsStore.set((s) => (s.keybinds ? s : { ...s, keybinds: null, error: errorText(reason) }));
    },
  );
}

/**
 * Applies one change to the bindings read and saves the whole record. Nothing is saved (and false
 * comes back) while no record was read. A refused save (the native side then applies nothing)
 * shows its reason and reads the bindings again, so the editor shows the ones in effect.
 */
export function saveKeybinds(change: Partial<Keybinds>): boolean {
  const current = keybindsStore.get().keybinds;
  if (!current) return false;
  const next = { ...current, ...change };
  const mine = ++saves;
  keybindsStore.set((s) => ({ ...s, keybinds: next, error: null }));
  setKeybinds(next).then(
    () => {
      if (mine === saves) forgetSaveError();
    },
    (reason) => {
      console.error('[keybinds] save failed:', reason);
      if (mine !== saves) return;
      keybindsStore.set((s) => ({ ...s, saveError: errorText(reason) }));
      refreshKeybinds();
    },
  );
  return true;
}

/** Forgets the refusal of an earlier save (the editor opens afresh). */
export function forgetSaveError(): void {
  keybindsStore.set((s) => (s.saveError === null ? s : { ...s, saveError: null }));
}

/** Reads at once and on every "keybinds-changed" for the life of the HUD page; returns the stop operation. */
export function startKeybinds(): () => void {
  keybindsStore.set(initialKeybinds);
  refreshKeybinds();
  const unlisten = subscribeEvent('keybinds-changed', refreshKeybinds);
  return () => {
    reads++;
    unlisten();
  };
}

export function useKeybinds<S>(selector: (state: KeybindsState) => S, isEqual?: Equality<S>): S {
  return useStore(keybindsStore, selector, isEqual);
}
