// Questions: what Kelm would like the founder to answer. The rail shows it only while questions
// are open, with their count, read again whenever the view changes.
// Until its module is written, the view says it is not available yet.

import { invoke } from "../../bridge/bridge";
import { useCommand } from "../../lib/useCommand";
import { NotAvailable } from "../NotAvailable";
import type { ShellContext, ViewDefinition } from "../view";

export const readGapCount = () => invoke("gap_count");

// 0 without an account or when the answer is not a number; a failed read keeps the count shown.
function useOpenQuestions({ account, view }: ShellContext): number {
  const count = useCommand(account ? readGapCount : null, [account, view]);
  return typeof count.data === "number" ? count.data : 0;
}

export const gapsView: ViewDefinition = {
  id: "gaps",
  label: "Questions",
  rail: { order: 120, useCount: useOpenQuestions, shown: (count) => count > 0 },
  render: () => <NotAvailable name="Questions" />,
};
