import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { authStore } from '../src/data/auth';
import { keybindsStore } from '../src/data/keybinds';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  window.localStorage.clear();
  delete window.__TARN_BRIDGE__;
  // the sources the settings read outside a running HUD page start over with each test
  keybindsStore.set({ keybinds: null, error: null, saveError: null });
  authStore.set(null);
});
