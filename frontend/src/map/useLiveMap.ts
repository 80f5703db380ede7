import { useEffect, useState } from 'react';
import { mapLive } from '../commands';
import type { LiveMap } from '../types';
import { liveMapPollMs, normalizeLiveMap } from './mapSources';

export { liveMapPollMs };

const initialLiveMap: LiveMap = { inGame: false, markers: [], error: null };
const unreachable: LiveMap = { inGame: false, markers: [], error: "The companion couldn't reach the site." };

/** The live map, polled once per interval; polls never overlap and an answer replaces the whole state. */
export function useLiveMap(pollMs: number = liveMapPollMs): LiveMap {
  const [live, setLive] = useState<LiveMap>(initialLiveMap);

  useEffect(() => {
    let alive = true;
    let waiting = false;
    const poll = () => {
      if (waiting) return;
      waiting = true;
      mapLive().then(
        (answer) => normalizeLiveMap(answer),
        () => unreachable,
      ).then((answer) => {
        waiting = false;
        if (alive) setLive(answer);
      });
    };
    poll();
    const timer = setInterval(poll, pollMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [pollMs]);

  return live;
}
