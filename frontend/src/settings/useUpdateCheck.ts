import { useEffect, useState } from 'react';
import { checkForUpdate } from '../commands';
import type { UpdateInfo } from '../types';

export const updateCheckMs = 1_800_000;

/** The latest update information; asked at once and every 30 minutes while the view is shown. */
export function useUpdateCheck(): UpdateInfo | null {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  useEffect(() => {
    let alive = true;
    const check = () => {
      checkForUpdate().then(
        (answer) => {
          if (alive && answer && typeof answer === 'object') setInfo(answer);
        },
        (reason) => console.error('[updater] check_for_update failed:', reason),
      );
    };
    check();
    const timer = setInterval(check, updateCheckMs);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);
  return info;
}
