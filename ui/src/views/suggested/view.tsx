// Suggested: the ledger of what the mail asks of the founder and what others owe. Its rail count
// is the ledger's suggestions for the founder, read again whenever the view changes or the founder
// comes back to the page.

import { invoke } from "../../bridge/bridge";
import { useCommand } from "../../lib/useCommand";
import type { ShellContext, ViewDefinition } from "../view";
import { SuggestedView } from "./SuggestedView";

export const readLedgerCounts = (account: string) => invoke("ledger_counts", { account });

// 0 without a mail account; a failed read keeps the count shown.
function useSuggestedCount({ mailAccount, view, returns }: ShellContext): number {
  const counts = useCommand(mailAccount ? () => readLedgerCounts(mailAccount) : null, [mailAccount, view, returns]);
  return counts.data?.suggestedMine ?? 0;
}

export const suggestedView: ViewDefinition = {
  id: "suggested",
  label: "Suggested",
  rail: { order: 60, useCount: useSuggestedCount },
  render: (shell) => (
    <SuggestedView
      account={shell.mailAccount}
      signedIn={shell.signedIn}
      localOnly={shell.localOnly}
      onTaskAdded={shell.tasks.list.feed.reload}
      openFilingSettings={() => shell.openSettings("filing")}
      returns={shell.returns}
      bringForward={shell.intents.suggested ? { id: shell.intents.suggested.ask, seq: shell.intents.suggested.seq } : null}
      onBrought={() => shell.taken("suggested")}
    />
  ),
};
