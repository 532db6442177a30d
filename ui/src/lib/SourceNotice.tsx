// What a cloud view says instead of its list: local-only mode, a session without the permission,
// an unconfirmed session, an error, or an empty list.

import type { PageError } from "./errors";
import { capitalise } from "./texts";

type Props = {
  subject: string;
  permitted: boolean | null;
  localOnly: boolean;
  error: PageError | null;
  empty: boolean;
  emptyLine: string;
  onSignIn: () => void;
  onRetry: () => void;
};

type Notice = { lead: string; second?: string; button?: { label: string; run: () => void }; quiet: boolean };

export function sourceNotice(p: Props): Notice | null {
  if (p.localOnly) {
    return {
      lead: "This Kelm runs on your machine only.",
      second: `There is no local source for ${p.subject} yet, and this install is set up without a Kelm account to ask. Everything local — your index, your agents, your attached folder — works as it always does.`,
      quiet: true,
    };
  }
  if (p.permitted === false) {
    return {
      lead: `Kelm can read ${p.subject}, but this app signed in before it was allowed to.`,
      second:
        "Permissions are fixed when you sign in. Refreshing keeps the ones a session already has and cannot add new ones, so this will not clear on its own.",
      button: { label: "Sign in again", run: p.onSignIn },
      quiet: false,
    };
  }
  if (p.permitted === null) {
    return {
      lead: "Kelm hasn’t confirmed this session yet.",
      second: `Everything local still works. ${capitalise(p.subject)} will appear once Kelm can be reached.`,
      quiet: true,
    };
  }
  if (p.error?.kind === "NotSignedIn") {
    return { lead: p.error.message, button: { label: "Sign in", run: p.onSignIn }, quiet: false };
  }
  if (p.error) return { lead: p.error.message, button: { label: "Try again", run: p.onRetry }, quiet: false };
  if (p.empty) return { lead: p.emptyLine, quiet: true };
  return null;
}

export function SourceNotice(props: Props) {
  const notice = sourceNotice(props);
  if (!notice) return null;
  return (
    <div className={notice.quiet ? "notice notice-quiet" : "notice"} role="status">
      <p className="notice-lead">{notice.lead}</p>
      {notice.second ? <p className="notice-second">{notice.second}</p> : null}
      {notice.button ? (
        <button type="button" onClick={notice.button.run}>
          {notice.button.label}
        </button>
      ) : null}
    </div>
  );
}
