import { useEffect, useState } from 'react';
import { listenEvent } from '../bridge';
import { authStatus } from '../commands';
import type { AuthStatus } from '../types';

const signedOut: AuthStatus = { loggedIn: false };

/** The sign-in status: null until the first answer; a rejected call counts as signed out. */
export function useAuthStatus(): AuthStatus | null {
  const [status, setStatus] = useState<AuthStatus | null>(null);

  useEffect(() => {
    let alive = true;
    let seq = 0;
    const ask = () => {
      const mine = ++seq;
      authStatus().then(
        (answer) => answer,
        () => signedOut,
      ).then((answer) => {
        // only the newest question's answer counts, so a slow old answer cannot undo a sign-in
        if (alive && mine === seq) setStatus(answer && typeof answer === 'object' ? answer : signedOut);
      });
    };
    ask();
    const unlisten = listenEvent('auth-changed', ask);
    return () => {
      alive = false;
      unlisten.then((off) => off(), () => {});
    };
  }, []);

  return status;
}
