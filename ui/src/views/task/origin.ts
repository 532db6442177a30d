// Where a task came from, as the task view's timeline tells it: the email and the ask Kelm found
// in it, the ledger's decisions, and Kelm's filing, which the founder can undo.

import { useEffect, useState } from "react";
import { invoke } from "../../bridge/bridge";
import type { IndexedMessage, LedgerEvidence, MessageRef, TaskOrigin } from "../../commands/generated";
import { decisionLines, ledgerEvidence, senderOf } from "../../lib/ledger";
import type { PageTask } from "../../lib/tasks";

export type OriginEvent = {
  at: string | null;
  text: string;
  // The ask as quoted, on the email it was found in.
  quote?: string;
  // The email's stored id, which opens the message itself; the dialog is titled by `label`.
  messageId?: string;
  label?: string;
  possibly?: boolean;
};

export type OriginTimeline = { events: OriginEvent[]; undo: "kelm" | "kelm_link" | null };

export const taskOrigin = (t: PageTask) => invoke("task_origin", { id: t.id, title: t.title, createdAt: t.createdAt, source: t.source });
export const undoKelmFiling = (taskId: string) => invoke("undo_kelm_filing", { taskId });

function emailEvent(m: MessageRef | IndexedMessage, possibly = false): OriginEvent {
  const label = `Email from ${senderOf(m) || "an unknown sender"} · ${m.subject || "(no subject)"}`;
  return { at: m.receivedAt, text: `${label}${possibly ? " (possibly)" : ""}`, messageId: m.id, label, possibly };
}

export function unknownOrigin(t: PageTask): OriginEvent[] {
  return [
    {
      at: null,
      text:
        t.source === "email"
          ? "Kelm made this from an email but did not record which one, and no email on this computer matches its title."
          : "Kelm did not record where this task came from.",
    },
  ];
}

// The emails up to the one the ask was found in (at most four before it), the decisions and the
// promotion, in time order.
export function promotedEvents(evidence: LedgerEvidence, by: string | null | undefined): OriginEvent[] {
  const o = evidence.entry;
  const messages = evidence.messages ?? [];
  const at = messages.findIndex((m) => m.id === o.evidenceMessageId);
  const events: OriginEvent[] = [];
  const source = at >= 0 ? messages[at] : null;
  if (source) {
    for (const m of messages.slice(Math.max(0, at - 4), at)) events.push(emailEvent(m));
    events.push({ ...emailEvent(source), quote: `Kelm found the ask here: “${o.evidenceQuote}”` });
  }
  for (const d of decisionLines(evidence.decisions ?? [], o.evidenceQuote)) events.push({ at: d.at, text: d.sentence });
  if (o.promotedAt) {
    const from = source ? ` from ${senderOf(source)}’s email` : "";
    const promotedBy = o.promotedBy ?? by;
    const text =
      promotedBy === "kelm"
        ? `Kelm added this to your tasks${from}. It was sure enough to do it without asking.`
        : promotedBy === "kelm_link"
          ? `This task was already on your list; Kelm found the same ask${from} and linked the two.`
          : "You made it a task.";
    events.push({ at: o.promotedAt, text });
  }
  return events
    .map((e, i) => ({ e, i }))
    .sort((a, b) => (a.e.at ?? "").localeCompare(b.e.at ?? "") || a.i - b.i)
    .map(({ e }) => e);
}

export async function readOrigin(t: PageTask): Promise<OriginTimeline> {
  const none: OriginTimeline = { events: unknownOrigin(t), undo: null };
  let origin: unknown;
  try {
    origin = await taskOrigin(t);
  } catch {
    return none;
  }
  if (!origin || typeof origin !== "object" || Array.isArray(origin)) return { events: [], undo: null };
  const o = origin as TaskOrigin;
  const undo = o.by === "kelm" || o.by === "kelm_link" ? o.by : null;
  switch (o.basis) {
    case "promoted": {
      if (!o.obligation_id) return none;
      try {
        const evidence = await ledgerEvidence(o.obligation_id);
        if (!evidence) return none;
        return { events: promotedEvents(evidence, o.by), undo };
      } catch {
        return none;
      }
    }
    case "recorded":
      if (!o.message) return none;
      return { events: [emailEvent(o.message), { at: t.createdAt, text: "Kelm made this task from it." }], undo: null };
    case "possible":
      return {
        events: [
          {
            at: null,
            text: "Kelm’s server did not record which email this came from. Possibly one of these, which contain the words of its title:",
          },
          ...(o.candidates ?? []).map((m) => emailEvent(m, true)),
        ],
        undo: null,
      };
    case "manual":
      return { events: [{ at: null, text: "You added this task yourself." }], undo: null };
    default:
      return none;
  }
}

export const kUndoDone: Record<string, string> = {
  removed: "Removed from your tasks. The ask is back in Suggested, and Kelm won’t add it again.",
  unlinked: "Unlinked. This task is untouched; the ask is back in Suggested.",
};
export const undoSentence = (answer: unknown) =>
  (typeof answer === "string" ? kUndoDone[answer] : undefined) ?? "The task was already closed. The ask is back in Suggested.";

// The origin of the task shown, read again when its id, title, creation time or source changes.
export function useOrigin(task: PageTask | null): OriginTimeline | null {
  const [timeline, setTimeline] = useState<OriginTimeline | null>(null);
  const id = task?.id;
  const title = task?.title;
  const createdAt = task?.createdAt;
  const source = task?.source;
  useEffect(() => {
    if (!task) return;
    let shown = true;
    setTimeline(null);
    void readOrigin(task).then((t) => shown && setTimeline(t));
    return () => {
      shown = false;
    };
    // The task object changes on every write; only these fields decide where it came from.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, title, createdAt, source]);
  return timeline;
}
