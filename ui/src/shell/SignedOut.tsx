// The screen for a founder who is not signed in: sign in, or create an account, in the real
// browser. The whole screen drags the window, except its controls.

import type { SignUpRoute } from "./session";

type Props = {
  signIn: () => void;
  createAccount: () => void;
  signUpRoute: SignUpRoute;
  busy: boolean;
  creating: boolean;
  error: string | null;
  openPrivacy?: () => void;
};

export function SignedOut({ signIn, createAccount, signUpRoute, busy, creating, error, openPrivacy }: Props) {
  const disabled = busy || creating;
  return (
    <main className="signed-out" data-drag-region="">
      <div className="wordmark" data-drag-region="">
        <span className="wordmark-text" role="img" aria-label="Kelm">
          Kelm
        </span>
      </div>
      <h1 className="signed-out-line">
        Your chief of staff, <em>on your desk.</em>
      </h1>
      <p>Sign in to reach the Kelm that has your mail, calendar and vault. Your documents and boards stay on this machine either way.</p>
      <div className="signed-out-actions">
        <button type="button" className="primary" disabled={disabled} onClick={signIn}>
          {busy ? "Opening your browser…" : "Sign in"}
        </button>
        <button type="button" disabled={disabled} onClick={createAccount}>
          {creating ? "Opening your browser…" : "Create account"}
        </button>
      </div>
      {signUpRoute ? (
        <p className="signed-out-route">
          {signUpRoute === "in_app" ? (
            "Finish making your account in your browser. You’ll come back here signed in. "
          ) : (
            <>
              Once your account is made, come back here and press <strong>Sign in</strong>.{" "}
            </>
          )}
          <button type="button" className="link" onClick={createAccount}>
            Open the sign-up page again
          </button>
        </p>
      ) : null}
      <p className="quiet">Opens your real browser, never a window inside this app — so you can check the address bar before you type anything.</p>
      <p className="quiet">
        Kelm sends anonymous usage data — counts and timings, never your mail or chats — and it can’t be switched off.{" "}
        <button type="button" className="link" onClick={openPrivacy}>
          What Kelm reads, keeps and sends
        </button>
      </p>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
    </main>
  );
}
