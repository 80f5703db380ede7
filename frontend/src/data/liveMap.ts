// The live map: one `map_live` per second; polls never overlap and an answer replaces the whole state.
import { mapLive } from '../commands';
import { normalizeLiveMap } from '../map/normalize';
import type { LiveMap } from '../types';
import { createStore, useStore, type Equality } from './store';

export const liveMapPollMs = 1000;

export const initialLiveMap: LiveMap = { inGame: false, markers: [], error: null };
export const unreachableLiveMap: LiveMap = { inGame: false, markers: [], error: "The companion couldn't reach the site." };

export const liveMapStore = createStore<LiveMap>(initialLiveMap);
/** Whether a poll has settled since the source started: until then nothing is known of the game. */
export const liveMapAnsweredStore = createStore<boolean>(false);

/** Starts polling for the life of the HUD page; returns the stop operation. */
export function startLiveMap(pollMs: number = liveMapPollMs): () => void {
  let alive = true;
  let waiting = false;
  liveMapStore.set(initialLiveMap);
  liveMapAnsweredStore.set(false);
  const poll = () => {
    if (waiting) return;
    waiting = true;
    mapLive()
      .then(
        (answer) => normalizeLiveMap(answer),
        () => unreachableLiveMap,
      )
      .then((answer) => {
        waiting = false;
        if (!alive) return;
        liveMapStore.set(answer);
        liveMapAnsweredStore.set(true);
      });
  };
  poll();
  const timer = setInterval(poll, pollMs);
  return () => {
    alive = false;
    clearInterval(timer);
  };
}

const itself = (answered: boolean) => answered;
export const useLiveMapAnswered = (): boolean => useStore(liveMapAnsweredStore, itself);

export function useLiveMap<S>(selector: (live: LiveMap) => S, isEqual?: Equality<S>): S {
  return useStore(liveMapStore, selector, isEqual);
}
