import { useAuth } from '../auth/AuthContext';

/** The signed-out screen: one button that starts the browser sign-in. */
export function SignIn() {
  const { status, error, signIn } = useAuth();
  const waiting = status === 'signing-in';
  return (
    <main className="signin-root">
      <div className="signin-card">
        <div className="signin-mark">L▶X</div>
        <h1 className="signin-title">Sign in to Lumox</h1>
        <p className="signin-desc">You'll be taken to your browser to sign in, then returned to the app.</p>
        {/* The screen's one action has the focus, also when signing out has just removed the layout. */}
        <button type="button" className="signin-btn" autoFocus onClick={signIn} disabled={waiting}>
          {waiting ? 'Waiting for your browser…' : 'Continue'}
        </button>
        {error !== null && <p className="signin-error">{error}</p>}
      </div>
    </main>
  );
}
