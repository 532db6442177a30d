// The rulings of one entry, in the list and in its evidence: a decided entry can only be reopened,
// any other one marked done, ruled not the founder's, or added as a task when signed in.

import type { Obligation } from "../../commands/generated";
import type { Verdict } from "../../lib/ledger";
import { isDecided } from "../../lib/ledger";

export type EntryAction = "add" | Verdict;

export function EntryActions({
  o,
  signedIn,
  busy,
  act,
}: {
  o: Obligation;
  signedIn: boolean;
  busy: EntryAction | null;
  act: (o: Obligation, action: EntryAction) => void;
}) {
  const button = (action: EntryAction, label: string, busyLabel: string, primary = false) => (
    <button
      type="button"
      className={primary ? "primary" : undefined}
      disabled={busy !== null}
      onClick={() => act(o, action)}
    >
      {busy === action ? busyLabel : label}
    </button>
  );
  if (isDecided(o)) return <div className="ledger-actions">{button("open", "Reopen", "Reopening…")}</div>;
  return (
    <div className="ledger-actions">
      {!o.promotedTaskId && signedIn ? button("add", "Add as task", "Adding as task…", true) : null}
      {button("done", "Done", "Marking…")}
      {button("not_owed", "Not mine", "Ruling…")}
    </div>
  );
}

