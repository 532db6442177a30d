// The Questions view's commands and texts, and the one signal by which it tells the rail that
// the open questions changed, so the count beside "Questions" is read again.

import { invoke } from "../../bridge/bridge";

import type { Gap } from "../../commands/generated";

export type { Gap } from "../../commands/generated";

export const readGapCount = () => invoke("gap_count");
export const gapsOpen = () => invoke("gaps_open");
export const gapDismiss = (id: string) => invoke("gap_dismiss", { id });
export const gapsGenerate = () => invoke("gaps_generate");

// The founder's answer becomes a statement about a person: the gap's subject names it, or, for a
// question about no one in particular, the answer itself does.
export function gapAnswerArgs(gap: Pick<Gap, "id" | "subject">, answer: string) {
  const summary = answer.trim();
  return { gapId: gap.id, namespace: "people", path: gap.subject || summary, summary, detail: null };
}
export const gapAnswer = (gap: Gap, answer: string) => invoke("gap_answer", gapAnswerArgs(gap, answer));

export function raisedNote(raised: number): string {
  if (raised === 0) return "No one new — Kelm already knows everyone who keeps coming up.";
  return `${raised} ${raised === 1 ? "person" : "people"} to ask about.`;
}

let changes = 0;
const watchers = new Set<() => void>();

export function questionsChanged(): void {
  changes += 1;
  for (const watcher of [...watchers]) watcher();
}

// For useSyncExternalStore: a number that moves on every change.
export const questionChanges = {
  subscribe(watcher: () => void) {
    watchers.add(watcher);
    return () => {
      watchers.delete(watcher);
    };
  },
  current: () => changes,
};
