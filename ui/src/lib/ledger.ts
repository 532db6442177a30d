// The ledger as the Suggested, evidence and task views read it: the ledger commands' thin
// wrappers, and the sentences the views build from an obligation and its decisions.

import type { AnyChannel } from "../bridge/bridge";
import { invoke } from "../bridge/bridge";
import { relativePhrase, withoutTrailing } from "./texts";
import type { Decision, IndexedMessage, JudgeTally, LedgerTally, LedgerView, Obligation, PassStatus, Standing, TriageStats } from "../commands/generated";

export type TriageEvent = {
  kind: string;
  chains?: number;
  title?: string | null;
  done?: number;
  of?: number;
  message?: string;
};

export type Verdict = "done" | "not_owed" | "open";

// The commands these views call, one wrapper each. Answers come as the back end sends them; the
// views check their shape where a wrong shape means something.
export const ledgerPage = (account: string, view: LedgerView, offset: number, limit: number) =>
  invoke("ledger_page", { account, view, offset, limit });
export const ledgerTally = (account: string) => invoke("ledger_tally", { account });
export const ledgerCounts = (account: string) => invoke("ledger_counts", { account });
export const ledgerGuardWindow = (account: string) => invoke("ledger_guard_window", { account, days: null });
export const ledgerEvidence = (id: string) => invoke("ledger_evidence", { id, limit: 200 });
export const ledgerRule = (id: string, verdict: Verdict) => invoke("ledger_rule", { id, verdict, note: null });
export const obligationToTask = (id: string) => invoke("obligation_to_task", { id });
export const indexTriage = (onEvent: AnyChannel) => invoke("index_triage", { limit: 15, modelName: null, onEvent });
export const preparedList = () => invoke("prepared_list");
export const passStatus = () => invoke("pass_status");

// Why no reply draft is shown, when the pass that writes them last failed: the pass's own words,
// which name how many could not be drafted, why and when Kelm tries again.
export function draftTrouble(statuses: readonly PassStatus[] | null | undefined, now = new Date()): string | null {
  if (!Array.isArray(statuses)) return null;
  const prepare = statuses.find((p) => p?.key === "prepare");
  if (!prepare || prepare.lastOk !== false || !prepare.lastOutcome) return null;
  return `Kelm tried ${relativePhrase(prepare.lastRunAt ?? null, now)} to draft your replies and could not: ${withoutTrailing(prepare.lastOutcome, ".")}.`;
}
export const preparedEdit = (id: string, subject: string, body: string) => invoke("prepared_edit", { id, subject, body });
export const preparedDismiss = (id: string) => invoke("prepared_dismiss", { id });

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function whoseMove(ballInCourt: string): string {
  if (ballInCourt === "me") return "your move";
  if (ballInCourt === "them") return "their move";
  return "unclear whose move";
}

// None for no standing and for a reopening Kelm made.
export function standingSentence(standing: Pick<Standing, "verdict" | "settledByPerson" | "housekeeping"> | null): string | null {
  if (!standing) return null;
  if (standing.verdict === "open") return standing.settledByPerson ? "you reopened this" : null;
  if (standing.housekeeping) return "closed for tidiness, not because it was done";
  const who = standing.settledByPerson ? "you" : "Kelm";
  return `${who}${standing.verdict === "done" ? " marked this done" : " said this is not owed"}`;
}

export const isDecided = (o: Obligation) => o.standing !== null && o.standing.verdict !== "open";

export function deadlineTag(o: Obligation): { text: string; trusted: boolean } | null {
  if (!o.dueRaw) return null;
  if (o.dueTrust === "too_old") return { text: `${o.dueRaw} — too old to trust as a deadline`, trusted: false };
  return { text: o.dueRaw, trusted: true };
}

export function addressingTag(addressed: string): string | null {
  if (addressed === "copied") return "you were copied, not asked";
  if (addressed === "no") return "not addressed to you";
  return null;
}

export function taskListTag(promotedBy: string | null): string {
  if (promotedBy === "kelm") return "Kelm added this to your task list";
  if (promotedBy === "kelm_link") return "already on your task list; Kelm linked it";
  return "on your task list";
}

// Why the age rule sets an ask aside, in the founder's words.
export const tooOldWhy = "quiet for more than 21 days, past a deadline nobody mentioned, or asked more than 63 days ago";

// The report of the last reading, as the parts beside the button.
export function readingParts(s: TriageStats): string[] {
  const parts = [`read ${plural(s.read, "conversation")}`];
  if (s.starved > 0) parts.push(`skipped ${s.starved} with too little to go on`);
  parts.push(`kept ${s.kept} of ${s.claimed}`);
  if (s.unchanged > 0) parts.push(`${s.unchanged} unchanged`);
  if (s.collapsed > 0) parts.push(`${s.collapsed} said twice`);
  if (s.withheld > 0) parts.push(`${s.withheld} left as you ruled them`);
  const dropped = (s.dropped ?? []).reduce((sum, [, n]) => sum + n, 0);
  if (dropped > 0) parts.push(`${dropped} failed a check`);
  if (s.repointed > 0) parts.push(`${s.repointed} re-pointed off whoever asked`);
  if (s.tooOld > 0) parts.push(`${plural(s.tooOld, "ask")} set aside as too old to trust: ${tooOldWhy}`);
  return parts;
}

export function readingWarnings(s: TriageStats): string[] {
  const lines: string[] = [];
  if (s.unreadable > 0) {
    const lead = s.unreadable >= s.read ? "None" : `${s.unreadable} of ${s.read}`;
    lines.push(
      `${lead} of those answers came back in a shape Kelm could not read — ${s.model} is a poor fit for this. Try another model before believing the count above.`,
    );
  }
  if (s.truncated > 0) {
    lines.push(
      `${s.truncated} of those conversations were cut short before the model saw them — its context window is too small for this. The answers above are about a fragment.`,
    );
  }
  return lines;
}

// A reading that failed: its sentence, and the model's own reason when that says more.
export function failedReading(sentence: string, modelSaid: string | null): string {
  if (!modelSaid || sentence.includes(modelSaid)) return sentence;
  return `${sentence} — ${modelSaid}`;
}

export function progressLine(event: TriageEvent): string | null {
  if (event.kind === "started") return `reading ${plural(event.chains ?? 0, "conversation")}…`;
  if (event.kind === "chain") return `${event.title || "a conversation"} — ${event.done ?? 0} of ${event.of ?? 0}`;
  return null;
}

// Why a possible obligation was set aside, by the check that set it aside, as a line reads after
// its count: "12 set aside — …".
const kGuardReasons: Record<string, string> = {
  verbatim: "their quote is not in the mail",
  supports: "their quote is real but does not back the claim",
  anchor: "they came from automated mail, which cannot owe you anything",
  attendance: "they were only about attending something",
  standalone: "too vague to act on: a name and a verb, with no task in it",
  date: "they named a deadline the mail does not give",
  confidence: "the model itself did not believe them",
  shape: "the model's answer arrived malformed",
  step: "their quote was one item of a list, not an ask",
  sliver: "they said too little to act on: fewer than two words of substance",
  simulation: "they came from a test or sandbox message",
  secret: "they held a one-time code or a password, so Kelm kept neither",
  stake: "they came from automated mail that asks nothing of you",
  machine: "they were owed by an automated or role address, not a person",
  boilerplate: "their quote was a footer, a disclaimer or other text written for nobody in particular",
  debtor: "nobody could be named as the one who owes them",
  offer: "they were invitations or offers, which owe nothing",
  stranger: "they were owed by someone who took no part in the conversation",
  report: "their quote said how things stand, and asked nothing",
};

export const guardReason = (guard: string) =>
  (Object.hasOwn(kGuardReasons, guard) ? kGuardReasons[guard] : undefined) ?? `caught by the check named “${guard}”`;

// The lines of the tally footer; none when nothing was accepted or dropped.
export function tallyLines(tally: LedgerTally | null, window: Pick<JudgeTally, "model" | "accepted" | "judged">[]): string[] {
  if (!tally) return [];
  const dropped = tally.dropped ?? [];
  const droppedSum = dropped.reduce((sum, [, n]) => sum + n, 0);
  if (tally.accepted <= 0 && droppedSum <= 0) return [];
  const lines = [`Kelm has considered ${tally.accepted + droppedSum} possible obligations and kept ${tally.accepted}.`];
  const judged = window.filter((row) => row.judged > 0);
  if (judged.length > 0) {
    const rows = judged.map((row) => `${Math.round((row.accepted / row.judged) * 100)}% of ${row.judged} kept by ${row.model}`);
    lines.push(`Last fortnight: ${rows.join(", ")}.`);
  }
  for (const [guard, n] of dropped) lines.push(`${n} set aside — ${guardReason(guard)}.`);
  return lines;
}

// Words of a deadline in a text ("by Friday", "before the end of the month", "due 3 March"): the
// first such phrase, or null. Every part of the pattern is a fixed word, so it runs in linear time
// over any text.
const kDeadlinePhrase =
  /\b(?:by|before|until|till|due(?:\s+(?:on|by))?|no later than)\s+(?:(?:the\s+)?end\s+of\s+)?(?:(?:this|next|the)\s+)?(?:monday|tuesday|wednesday|thursday|friday|saturday|sunday|today|tonight|tomorrow|noon|midday|eod|eow|cob|day|week|month|year|quarter|january|february|march|april|may|june|july|august|september|october|november|december|jan|feb|mar|apr|jun|jul|aug|sept?|oct|nov|dec|\d{1,2}(?:st|nd|rd|th|am|pm)?)\b/i;

export function deadlineWords(text: string): string | null {
  return kDeadlinePhrase.exec(text)?.[0] ?? null;
}

// Where the quote sits in the text: its words in order, any run of white space between them,
// case ignored, every word taken literally. Null when it is not there.
export function findQuote(text: string, quote: string): { start: number; end: number } | null {
  const words = quote.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return null;
  const escaped = words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  const match = new RegExp(escaped.join("\\s+"), "iu").exec(text);
  return match ? { start: match.index, end: match.index + match[0].length } : null;
}

export const senderOf = (m: Pick<IndexedMessage, "fromName" | "fromEmail">) => m.fromName || m.fromEmail || "";

// A decision in the founder's words; Kelm's first finding reads apart from its later ones.
export function decisionSentence(d: Decision, firstFinding: boolean): string {
  if (d.source === "person") {
    if (d.verdict === "open") return "You reopened this.";
    if (d.verdict === "done") return "You marked this done.";
    return "You said this was never yours.";
  }
  if (d.housekeeping) return "Kelm retired this for tidiness. Nothing here says it was done.";
  if (d.verdict === "open") return firstFinding ? "Kelm found this in the conversation." : "Kelm found it again after it had been closed.";
  if (d.verdict === "done") return "Kelm read the conversation as saying this was done.";
  return "Kelm read the conversation as saying this is no longer owed.";
}

// Each decision with its sentence and the note worth showing.
export function decisionLines(decisions: Decision[], quote: string) {
  let findings = 0;
  return decisions.map((d) => {
    const finding = d.source !== "person" && !d.housekeeping && d.verdict === "open";
    const sentence = decisionSentence(d, finding && findings === 0);
    if (finding) findings += 1;
    const note = (d.note ?? "").replace(/^\[stale\]\s*/, "");
    const kind = d.source === "person" ? "person" : d.housekeeping ? "housekeeping" : finding ? "finding" : "kelm";
    return { at: d.at, sentence, note: note !== "" && note !== quote ? note : null, kind };
  });
}
