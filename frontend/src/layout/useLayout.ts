import { useCallback, useState } from 'react';
import {
  clampQuietOpacity,
  defaultLayout,
  layoutStorageKey,
  parseLayout,
  parseQuietOpacity,
  quietOpacityStorageKey,
  type HudLayout,
  type PanelId,
  type PanelPlacement,
  type QuietPlacement,
} from './layout';
import { readStorage, writeStorage } from '../shared/storage';

export interface LayoutStore {
  layout: HudLayout;
  update: (id: PanelId, patch: Partial<Omit<PanelPlacement, 'quiet'>>) => void;
  updateQuiet: (id: PanelId, patch: Partial<QuietPlacement>) => void;
  reset: () => void;
}

export function useLayout(): LayoutStore {
  const [layout, setLayout] = useState<HudLayout>(() =>
    parseLayout(readStorage(layoutStorageKey), window.innerWidth, window.innerHeight),
  );

  const save = useCallback((change: (prev: HudLayout) => HudLayout) => {
    setLayout((prev) => {
      const next = change(prev);
      writeStorage(layoutStorageKey, JSON.stringify(next));
      return next;
    });
  }, []);

  const update = useCallback<LayoutStore['update']>(
    (id, patch) => save((prev) => ({ ...prev, [id]: { ...prev[id], ...patch } })),
    [save],
  );
  const updateQuiet = useCallback<LayoutStore['updateQuiet']>(
    (id, patch) => save((prev) => ({ ...prev, [id]: { ...prev[id], quiet: { ...prev[id].quiet, ...patch } } })),
    [save],
  );
  const reset = useCallback(() => save(() => defaultLayout(window.innerWidth, window.innerHeight)), [save]);

  return { layout, update, updateQuiet, reset };
}

export function useQuietOpacity(): { opacity: number; setOpacity: (n: number) => void } {
  const [opacity, setState] = useState(() => parseQuietOpacity(readStorage(quietOpacityStorageKey)));
  const setOpacity = useCallback((n: number) => {
    if (!Number.isFinite(n)) return;
    const v = clampQuietOpacity(n);
    setState(v);
    writeStorage(quietOpacityStorageKey, String(v));
  }, []);
  return { opacity, setOpacity };
}
