import { LogIn } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { subscribeEvent } from '../bridge';
import { startLogin } from '../commands';
import { WarningBanner } from '../shared/WarningBanner';
import { errorText } from '../text';

/** How long the plate waits for the browser before it offers to try again. */
export const browserWaitMs = 5000;

/** The native side's word that the browser's opener failed after the sign-in had started. */
export const loginFailedEvent = 'login-failed';

type Phase = 'idle' | 'waiting' | 'retry';

const buttonText: Record<Phase, string> = {
  idle: 'Sign in with Steam',
  waiting: 'Waiting for browser…',
  retry: 'Try again',
};

export interface SignInState {
  phase: Phase;
  /** why the last try could not start, shown until the next one */
  failure: string | null;
  signIn: () => void;
}

/**
 * The sign-in plate's state, kept by the HUD's view for as long as the page lives, so that closing
 * and opening the HUD while the browser is on its way keeps the wait, "Try again" and a failure
 * told meanwhile. A completed sign-in (`signedIn`) forgets it all.
 */
export function useSignIn(signedIn: boolean): SignInState {
  const [phase, setPhase] = useState<Phase>('idle');
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    // The browser may fail to start long after the call has answered (its opener can run for as
    // long as the browser does).
    return subscribeEvent<unknown>(loginFailedEvent, ({ payload }) => {
      console.error('[auth] failed to start login:', payload);
      setFailure(`Failed to start login: ${errorText(payload)}`);
      setPhase('idle');
    });
  }, []);

  useEffect(() => {
    if (phase !== 'waiting') return;
    // A browser that was closed, or never came, must not leave sign-in stuck: after a while the
    // button may be pressed again (the native side then reopens the same sign-in page).
    const timer = setTimeout(() => setPhase('retry'), browserWaitMs);
    return () => clearTimeout(timer);
  }, [phase]);

  const [wasSignedIn, setWasSignedIn] = useState(signedIn);
  if (wasSignedIn !== signedIn) {
    setWasSignedIn(signedIn);
    if (signedIn) {
      setPhase('idle');
      setFailure(null);
    }
  }

  const signIn = useCallback(() => {
    setPhase('waiting');
    setFailure(null);
    startLogin().catch((reason) => {
      console.error('[auth] failed to start login:', reason);
      setFailure(`Failed to start login: ${errorText(reason)}`);
      setPhase('idle');
    });
  }, []);
  return { phase, failure, signIn };
}

export function SignInPlate({ state: { phase, failure, signIn } }: { state: SignInState }) {
  return (
    <div className="signin-layer">
      <div className="signin-plate plate">
        <div className="signin-title">Tarn Desktop Companion</div>
        <p className="signin-line">Sign in with Steam to use proximity voice chat and the live map.</p>
        {failure && <WarningBanner title={failure}>{failure}</WarningBanner>}
        <button className="primary-button" disabled={phase === 'waiting'} onClick={signIn}>
          <LogIn size={15} />
          {buttonText[phase]}
        </button>
      </div>
    </div>
  );
}
