// What the day view says: the brief as accepted from the back end, its bold marks and coverage
// note, the top half written from the local index without an account, and the day line of at most
// six items with its closing strip. Plain functions over the records the view reads.

import type {
  AccountProgress,
  Brief,
  BriefCoverage,
  Chain,
  IndexStats,
  LedgerCounts,
  Obligation,
  PassStatus,
  PreparedDraft,
  SourceCoverage,
  Standing,
} from "../../commands/generated";
import { tooOldWhy } from "../../lib/ledger";
import { clockTime, count, dayDifference, dayMonthTime, parseInstant, relativePhrase, withoutTrailing } from "../../lib/texts";

// What the coverage note reads of each source the brief was written from.
export type CoverageSeen = Partial<Record<keyof BriefCoverage, Pick<SourceCoverage, "reading" | "reason">>> | null;

// A brief only in the promised form; anything else is no brief.
export function acceptBrief(answer: unknown): Brief | null {
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return null;
  const b = answer as Record<string, unknown>;
  const texts = ["id", "for_date", "content", "generated_at"].every((k) => typeof b[k] === "string");
  if (!texts || typeof b.is_today !== "boolean" || !(b.headline === null || typeof b.headline === "string")) return null;
  return b as unknown as Brief;
}

// The text split into plain and emphasised runs: every shortest "**…**" is emphasised.
export function boldRuns(text: string): { text: string; bold: boolean }[] {
  const runs: { text: string; bold: boolean }[] = [];
  let rest = text;
  for (;;) {
    const open = rest.indexOf("**");
    const close = open === -1 ? -1 : rest.indexOf("**", open + 2);
    if (open === -1 || close === -1) break;
    if (open > 0) runs.push({ text: rest.slice(0, open), bold: false });
    runs.push({ text: rest.slice(open + 2, close), bold: true });
    rest = rest.slice(close + 2);
  }
  if (rest !== "") runs.push({ text: rest, bold: false });
  return runs;
}

const kSources: ["owed" | "mail" | "calendar" | "tasks", string][] = [
  ["owed", "what is owed"],
  ["mail", "mail"],
  ["calendar", "calendar"],
  ["tasks", "tasks"],
];
const kReadings: Record<string, string> = {
  partial: "partly read",
  stale: "not read since yesterday",
  unavailable: "couldn’t be read",
  not_checked: "not read",
};

export function coverageNote(coverage: CoverageSeen | undefined): string | null {
  if (!coverage) return null;
  const parts: string[] = [];
  for (const [key, name] of kSources) {
    const source = coverage[key];
    if (!source || source.reading === "complete") continue;
    const reading = kReadings[source.reading] ?? source.reading;
    parts.push(`${name} ${reading}${source.reason ? ` (${source.reason})` : ""}`);
  }
  return parts.length === 0 ? null : `Not everything was read for this brief: ${parts.join("; ")}.`;
}

const plural = (n: number, word: string) => `${count(n)} ${word}${n === 1 ? "" : "s"}`;

// When the brief was last written, with the part of that day it was written in.
export function writtenMark(generatedAt: string, now = new Date()): string {
  const date = parseInstant(generatedAt);
  if (!date) return "Written at an unknown time";
  if (dayDifference(date, now) !== 0) return `Written ${dayMonthTime(generatedAt, now)}`;
  const hour = date.getHours();
  const part = hour < 12 ? "this morning" : hour < 18 ? "this afternoon" : "this evening";
  return `Written ${clockTime(generatedAt)} ${part}`;
}

// A brief of this computer whose reading has moved on since it was written, and so is not the
// day's: what happened after it was written, in the back end's words. Null while it holds.
export function outgrownNote(brief: Brief): string | null {
  const before = (brief as { written_before?: unknown }).written_before;
  if (typeof before !== "string" || before === "") return null;
  return `The brief Kelm wrote at ${clockTime(brief.generated_at)} is not shown: it was written before ${withoutTrailing(before, ".")}.`;
}

// How much of the mail Kelm has read. `chains`: every conversation on this computer; `read` of
// `toRead`: those it reads for what they ask (a person's or an alert's, once their text is here),
// counted over every connected mailbox exactly as the mail view counts each one.
export type ReadCounts = { chains: number; read: number; toRead: number };

// The counts from the index totals and the mailboxes' progress; a read that failed counts as
// nothing read, as a failed total counts as no conversation.
export function readCounts(stats: IndexStats | null, progress: readonly (Pick<AccountProgress, "read"> | null)[]): ReadCounts {
  let read = 0;
  let toRead = 0;
  for (const p of progress) {
    if (!p) continue;
    read += Math.min(p.read.done, p.read.total);
    toRead += p.read.total;
  }
  return { chains: stats?.chains ?? 0, read, toRead };
}

// The counts the top half says; a count the answer lacks is none.
export type OpenCounts = Partial<Pick<LedgerCounts, "open" | "mine" | "suggested" | "tooOld">>;

// Where background reading stands, when it is not under way for a reason of its own: the reading
// pass's last run failed (the day line says why), or background reading is held back (paused, the
// battery), in the sentence of the reading settings.
export type ReadingHeld = { failed?: boolean; held?: string | null };

// The local top half: a heading, its highlighted part, the line under it, and whether reading
// still waits for a model (`reader`: whether a local model is ready to read, null while unknown).
export function localTop(loading: boolean, index: ReadCounts | null, counts: OpenCounts | null, reader: boolean | null = null, reading: ReadingHeld = {}) {
  const chains = index?.chains ?? 0;
  const read = index?.read ?? 0;
  const left = Math.max(0, (index?.toRead ?? 0) - read);
  let heading: string;
  let accent: string | null = null;
  // Before the first conversation is read, an empty ledger says nothing about the mail.
  const unread = !loading && chains > 0 && read === 0;
  if (loading) heading = "Reading your index…";
  else if (chains === 0) heading = "No mail on this machine yet.";
  else if (unread) {
    heading = `${plural(chains, "conversation")} on this machine.`;
    accent = "Kelm has not read any of them yet.";
  } else if (counts && (counts.open ?? 0) === 0) {
    heading = "Nothing is waiting on you.";
    // Asks the age rule set aside were found: what was not found is anything still owed.
    const setAside = (counts.tooOld ?? 0) > 0;
    if (left > 0) accent = `Kelm found nothing${setAside ? " still owed" : ""} in the ${count(read)} it has read, with ${count(left)} still to read.`;
    else accent = setAside ? "Kelm found nothing your mail still asks of you." : "Kelm found nothing your mail asks of you.";
  } else if (counts) {
    const open = counts.open ?? 0;
    const mine = counts.mine ?? 0;
    heading = `${count(open)} ${open === 1 ? "ask" : "asks"} from your mail ${open === 1 ? "is" : "are"} open.`;
    accent = mine === 0 ? "None of them are yours." : `${count(mine)} ${mine === 1 ? "is" : "are"} your move.`;
  } else {
    heading = `${plural(chains, "conversation")} on this machine.`;
    accent = `Kelm has read ${count(read)}.`;
  }
  let line: string;
  if (loading) line = "From the index on this machine.";
  else if (chains === 0) line = "Connect a mailbox and Kelm will read it here, with the model on this machine.";
  else line = `${plural(chains, "conversation")} in the index on this machine, ${count(read)} of them read.`;
  // What reading needs, said until it has begun: a model on this computer, or only time. Reading
  // that failed or is held back is not under way, whatever the model's state.
  let needs: string | null = null;
  if (unread && reader === false) needs = "Reading them needs a language model on this computer: set one up and Kelm starts with the newest.";
  else if (unread && reader === true && left > 0 && !reading.failed) {
    needs = reading.held ?? "Kelm is reading them in the background, newest first; what they ask of you shows here as it goes.";
  }
  // What the age rule took off the founder's list, so that a count that fell is not a mystery.
  const tooOld = loading ? 0 : (counts?.tooOld ?? 0);
  const setAside = tooOld > 0 ? `Kelm set aside ${plural(tooOld, "ask")} as too old to trust: ${tooOldWhy}.` : null;
  return { heading, accent, line, needs, setAside, setUp: unread && reader === false, nothingLeaves: !loading };
}

export const suggestionCount = (counts: OpenCounts | null) => counts?.suggested ?? counts?.open ?? 0;

// White space runs become one space; a longer text is cut at the limit, back to the last space
// when that lies beyond 60 % of it, and marked with "…".
export function shorten(text: string, limit: number): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (flat.length <= limit) return flat;
  const cut = flat.slice(0, limit);
  const space = cut.lastIndexOf(" ");
  return `${space > limit * 0.6 ? cut.slice(0, space) : cut}…`;
}

// A summary as text: the model writes names in code marks (`you`, `nobody`) as its instruction
// does, and the day line shows text, not Markdown.
export const plainSummary = (summary: string) => summary.replace(/`([^`\n]*)`/g, "$1").replace(/`/g, "");

// What the day line reads of a draft and of an ask.
export type DraftSeen = Pick<PreparedDraft, "obligationId" | "toEmail" | "subject" | "state">;
export type AskSeen = Pick<Obligation, "id" | "chainId" | "ballInCourt" | "owedBy" | "promotedTaskId" | "actionText" | "evidenceQuote" | "dueRaw"> & {
  standing: Pick<Standing, "verdict"> | null;
};

const isOpen = (o: AskSeen) => o.standing === null || o.standing?.verdict === "open";

// A conversation's summary as the day line shows it: the model's lines, but whose move is the
// ledger's, which is never asked of a model, so that a row never says the founder owes what the
// counts above it say nobody asked of them. The model's "Waiting on:" line gives way to the
// ledger's open asks in that conversation: "you" when one is the founder's move, else who owes
// the first of theirs; without an open ask there the row says nothing of whose move it is.
export function daySummary(summary: string, chainId: string, asks: AskSeen[]): string {
  const lines = plainSummary(summary)
    .split("\n")
    .filter((line) => !/^\s*waiting on\s*:/i.test(line));
  const open = asks.filter((o) => o.chainId === chainId && isOpen(o));
  const theirs = open.find((o) => o.ballInCourt === "them" && o.owedBy.trim() !== "");
  if (open.some((o) => o.ballInCourt === "me")) lines.push("Waiting on: you");
  else if (theirs) lines.push(`Waiting on: ${theirs.owedBy.trim()}`);
  return lines.join("\n");
}

export type SpineItem =
  | { kind: "draft"; draft: DraftSeen }
  | { kind: "ask"; ask: AskSeen }
  | { kind: "conversation"; chain: Chain };

export function spine(drafts: DraftSeen[], asks: AskSeen[], chains: Chain[]): SpineItem[] {
  const shownDrafts = drafts.slice(0, 3);
  const drafted = new Set(shownDrafts.map((d) => d.obligationId));
  const mine = asks
    .filter((o) => isOpen(o) && o.ballInCourt === "me" && !o.promotedTaskId && !drafted.has(o.id))
    .slice(0, 4 - shownDrafts.length);
  const conversations = chains.slice(0, 6 - shownDrafts.length - mine.length);
  return [
    ...shownDrafts.map((draft): SpineItem => ({ kind: "draft", draft })),
    ...mine.map((ask): SpineItem => ({ kind: "ask", ask })),
    ...conversations.map((chain): SpineItem => ({ kind: "conversation", chain })),
  ];
}

export const whoseMove = (ballInCourt: string) => (ballInCourt === "me" ? "your move" : ballInCourt === "them" ? "their move" : "unclear whose move");

export const messageCount = (n: number) => plural(n, "message");

// The closing strip: how much of the mail Kelm has read, and why not the rest when it failed.
// Conversations it never reads (marketing, notifications) are not counted as left to read: where
// there are such, the count says it is of those it reads.
export function closingStrip(index: ReadCounts | null, triage: PassStatus | undefined, now = new Date()) {
  const chains = index?.chains ?? 0;
  const read = index?.read ?? 0;
  const toRead = index?.toRead ?? 0;
  const lead = chains === 0 ? "Nothing yet." : "That is the top of it.";
  const left = toRead - read;
  const noun = toRead === 1 ? "conversation" : "conversations";
  const of = chains > toRead ? ` of the ${count(toRead)} ${noun} it reads on this computer` : ` of ${count(toRead)} ${noun} on this computer`;
  const rest = `${of}${left > 0 ? `, and has ${count(left)} still to read.` : "."}`;
  const failed = triage && triage.lastOk === false && triage.lastOutcome ?
      ` It could not read the rest ${relativePhrase(triage.lastRunAt, now)}: ${
          withoutTrailing(triage.lastOutcome, ".")}.` :
      '';
  return { lead, read: count(read), tail: `${rest}${failed}` };
}

// What the founder reads beside "Write the brief again" when the write they asked for wrote
// nothing: the pass's own sentence (another computer wrote or is writing the day's brief, or the
// write failed) as a sentence of the page; nothing when the brief was written.
export function writeAgainNote(said: unknown): string | null {
  if (typeof said !== "string" || said.trim() === "") return null;
  const text = said.trim().replace(/`/g, "").replace(/\.+$/, "");
  if (text.startsWith("today's brief written")) return null;
  if (text.startsWith("could not write the brief")) return `Kelm ${text}.`;
  const sentence = `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
  // Another computer holds the day's brief for a while: this one waits its turn.
  if (/ is writing today's brief\b/.test(text)) {
    return `${sentence} This computer waits for it, and writes the brief itself if that one does not finish.`;
  }
  return sentence;
}

// Why there is no brief, when the pass that writes it last failed: its own words, and whether Set
// up is what fixes it (the model that writes it is missing or its server is not there).
export function briefTrouble(brief: PassStatus | undefined): { says: string; setUp: boolean } | null {
  if (!brief || brief.lastOk !== false || !brief.lastOutcome) return null;
  // The pass marks commands and model names for a terminal; here they are plain words.
  const reason = brief.lastOutcome.replace(/^could not write the brief:\s*/, "").replace(/`/g, "").replace(/\.+$/, "");
  const setUp = /\bOllama\b|\bmodel\b/.test(reason);
  return {
    says: `There is no brief because Kelm could not write it: ${reason}.${setUp ? " Set up shows what is missing and gets it." : " Try again once that is fixed."}`,
    setUp,
  };
}
