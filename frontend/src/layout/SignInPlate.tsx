import { LogIn } from 'lucide-react';
import { useState } from 'react';
import { startLogin } from '../commands';
import { WarningBanner } from '../shared/WarningBanner';
import { errorText } from '../text';

export function SignInPlate() {
  const [waiting, setWaiting] = useState(false);
  // Why the last try could not start, shown until the next one.
  const [failure, setFailure] = useState<string | null>(null);
  const signIn = () => {
    setWaiting(true);
    setFailure(null);
    startLogin().catch((reason) => {
      console.error('[auth] failed to start login:', reason);
      setFailure(`Failed to start login: ${errorText(reason)}`);
      setWaiting(false);
    });
  };
  return (
    <div className="signin-layer">
      <div className="signin-plate plate">
        <div className="signin-title">Tarn Desktop Companion</div>
        <p className="signin-line">Sign in with Steam to use proximity voice chat and the live map.</p>
        {failure && <WarningBanner>{failure}</WarningBanner>}
        <button className="primary-button" disabled={waiting} onClick={signIn}>
          <LogIn size={15} />
          {waiting ? 'Waiting for browser…' : 'Sign in with Steam'}
        </button>
      </div>
    </div>
  );
}
