import { useEffect, useLayoutEffect, useRef } from 'react';
import { subscribeEvent, type BridgeEvent } from './bridge';

/** Subscribes to an event while the calling view is shown; the newest handler always runs. */
export function useEvent<T = unknown>(name: string, handler: (event: BridgeEvent<T>) => void, enabled = true): void {
  const current = useRef(handler);
  useLayoutEffect(() => {
    current.current = handler;
  });

  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    const off = subscribeEvent<T>(name, (event) => {
      if (alive) current.current(event);
    });
    return () => {
      alive = false;
      off();
    };
  }, [name, enabled]);
}
