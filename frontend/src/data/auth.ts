// The sign-in status: null until the first answer; a rejected call counts as signed out.
import { subscribeEvent } from '../bridge';
import { authStatus } from '../commands';
import type { AuthStatus } from '../types';
import { createStore, useStore, type Equality } from './store';

const signedOut: AuthStatus = { loggedIn: false };

export const authStore = createStore<AuthStatus | null>(null);

let asked = 0;

/** Asks `auth_status` again; only the newest question's answer counts, so a slow old answer cannot undo a sign-in. */
export function refreshAuth(): void {
  const mine = ++asked;
  authStatus()
    .then(
      (answer) => answer,
      () => signedOut,
    )
    .then((answer) => {
      if (mine === asked) authStore.set(answer && typeof answer === 'object' ? answer : signedOut);
    });
}

/** Asks at once and on every "auth-changed" for the life of the HUD page; returns the stop operation. */
export function startAuth(): () => void {
  authStore.set(null);
  refreshAuth();
  const unlisten = subscribeEvent('auth-changed', refreshAuth);
  return () => {
    asked++;
    unlisten();
  };
}

const whole = (status: AuthStatus | null) => status;

export function useAuthStatus(): AuthStatus | null;
export function useAuthStatus<S>(selector: (status: AuthStatus | null) => S, isEqual?: Equality<S>): S;
export function useAuthStatus<S>(selector?: (status: AuthStatus | null) => S, isEqual?: Equality<S>): S | AuthStatus | null {
  return useStore(authStore, (selector ?? whole) as (status: AuthStatus | null) => S, isEqual);
}
