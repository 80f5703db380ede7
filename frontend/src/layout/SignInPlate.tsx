import { LogIn } from 'lucide-react';
import { useState } from 'react';
import { startLogin } from '../commands';

export function SignInPlate() {
  const [waiting, setWaiting] = useState(false);
  const signIn = () => {
    setWaiting(true);
    startLogin().catch((reason) => {
      console.error('[auth] failed to start login:', reason);
      setWaiting(false);
    });
  };
  return (
    <div className="signin-layer">
      <div className="signin-plate plate">
        <div className="signin-title">Tarn Desktop Companion</div>
        <p className="signin-line">Sign in with Steam to use proximity voice chat and the live map.</p>
        <button className="primary-button" disabled={waiting} onClick={signIn}>
          <LogIn size={15} />
          {waiting ? 'Waiting for browser…' : 'Sign in with Steam'}
        </button>
      </div>
    </div>
  );
}
