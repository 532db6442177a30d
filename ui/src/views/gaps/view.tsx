// Questions: what Kelm would like the founder to answer. The rail shows it only while questions
// are open, with their count, read again whenever the view changes, the questions do or the founder
// comes back to the page.

import { useSyncExternalStore } from "react";
import { useCommand } from "../../lib/useCommand";
import type { ShellContext, ViewDefinition } from "../view";
import { GapsView } from "./GapsView";
import { questionChanges, readGapCount } from "./questions";

// 0 without an account or when the answer is not a number; a failed read keeps the count shown.
function useOpenQuestions({ account, view, returns }: ShellContext): number {
  const changes = useSyncExternalStore(questionChanges.subscribe, questionChanges.current);
  const count = useCommand(account ? readGapCount : null, [account, view, changes, returns]);
  return typeof count.data === "number" ? count.data : 0;
}

export const gapsView: ViewDefinition = {
  id: "gaps",
  label: "Questions",
  rail: { order: 120, useCount: useOpenQuestions, shown: (count) => count > 0 },
  render: () => <GapsView />,
};
