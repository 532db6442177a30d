// What the conversation view computes from the loaded rows and the details read for them.

import { parseInstant, shortDate } from "../../lib/texts";
import type { BodyState, DetailOrError } from "../../parts/messageBody";
import type { IndexedMessage, MailboxRow } from "../../commands/generated";
import { senderName, shownSender, usefulSummary } from "./logic";


export function purgedLine(at: string | null): string {
  let line = "Kelm no longer keeps this message";
  if (at !== null) {
    const date = parseInstant(at);
    line += ` — its text was removed ${date ? `on ${new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" }).format(date)}` : "earlier"}`;
  }
  return `${line}. The rest of it stays.`;
}

const kFilling =
  "Bodies are fetched a few hundred at a time, so a mailbox connected recently is still filling in. Older messages in a long conversation may not be loaded either — so you may be seeing only its recent end.";

export function missingBodyNote(states: readonly BodyState[]): string | null {
  const n = states.length;
  const k = states.filter((s) => s.kind === "purged" || s.kind === "absent" || s.kind === "error").length;
  if (k === 0) return null;
  if (k === n) return `Kelm has the headers for this conversation but not the text yet. ${kFilling}`;
  return `${k} of these ${n} messages ${k === 1 ? "is" : "are"} showing only its opening words. ${kFilling}`;
}

const byTime = (a: MailboxRow, b: MailboxRow) => (a.received_at < b.received_at ? -1 : a.received_at > b.received_at ? 1 : 0);

// The conversation as Kelm stored it: the loaded rows, and every message of its chain the list has
// not loaded, oldest first. A message known only from the chain takes its flags from its detail
// once read (until then it counts as read, unstarred and without attachments).
export function conversationMessages(
  loaded: readonly MailboxRow[],
  chain: readonly IndexedMessage[] | null,
  details: Readonly<Record<string, DetailOrError>>,
): MailboxRow[] {
  const out = [...loaded];
  const seen = new Set(loaded.map((m) => m.id));
  for (const m of chain ?? []) {
    if (seen.has(m.id)) continue;
    seen.add(m.id);
    const entry = details[m.id];
    const detail = entry && "detail" in entry ? entry.detail : null;
    const analysed = m.intent !== null || m.urgency !== null || m.needsReply !== null;
    out.push({
      id: m.id,
      thread_id: m.threadId,
      from: { name: m.fromName, email: m.fromEmail },
      subject: m.subject,
      snippet: m.snippet,
      received_at: m.receivedAt,
      is_read: detail?.is_read ?? true,
      is_starred: detail?.is_starred ?? false,
      has_attachments: detail?.has_attachments ?? false,
      importance_score: null,
      analysis: analysed ? { summary: null, intent: m.intent, urgency: m.urgency, needs_reply: m.needsReply ?? false } : null,
    });
  }
  return out.sort(byTime);
}

// The person on the other side: the newest message not from the founder, else the newest.
export function otherPerson(messages: readonly MailboxRow[], owner: readonly string[]): MailboxRow {
  const mine = (m: MailboxRow) => owner.includes(m.from.email.toLowerCase());
  const others = messages.filter((m) => !mine(m));
  return (others[others.length - 1] ?? messages[messages.length - 1])!;
}

export function distinctSenders(messages: readonly MailboxRow[]): string[] {
  const out: string[] = [];
  for (const m of messages) {
    const name = senderName(m.from);
    if (!out.includes(name)) out.push(name);
  }
  return out;
}

export function headerLine(messages: readonly MailboxRow[]): string {
  const n = messages.length;
  return `${distinctSenders(messages).join(", ")} · ${n} ${n === 1 ? "message" : "messages"}`;
}

export function messageFacts(row: MailboxRow): string[] {
  const facts: string[] = [];
  const a = row.analysis;
  if (a?.needs_reply) facts.push("wants a reply");
  if (a?.intent) facts.push(a.intent);
  if (a?.urgency === "high" || a?.urgency === "critical") facts.push(a.urgency);
  if (row.has_attachments) facts.push("has an attachment");
  if (!row.is_read) facts.push("unread");
  return facts;
}

export type Read = { text: string; by: string | null };

// The first word of the name, else the address; a name that may pass for someone else gives the address.
function firstName(from: MailboxRow["from"]): string {
  const shown = shownSender(from);
  return (!shown.forged && shown.name?.split(/\s+/)[0]) || shown.address;
}

export function kelmReads(messages: readonly MailboxRow[], now = new Date()): Read[] {
  const with_ = messages.filter((m) => usefulSummary(m.analysis) !== null);
  return with_.map((m) => ({
    text: usefulSummary(m.analysis)!,
    by: with_.length > 1 ? `${firstName(m.from)} · ${shortDate(m.received_at, now)}` : null,
  }));
}

// `total` counts the loaded messages from the address; `seen`, every message from it the page
// holds: those and the conversation's own, which its chain may add to what the list loaded.
export type RecentMail = { total: number; seen: number; others: MailboxRow[] };

// Loaded messages from exactly this address; up to six outside this conversation, newest first.
export function recentMail(all: readonly MailboxRow[], address: string, threadId: string, conversation: readonly MailboxRow[] = []): RecentMail {
  const from = all.filter((r) => r.from.email === address);
  const others = from
    .filter((r) => r.thread_id !== threadId)
    .sort((a, b) => (a.received_at < b.received_at ? 1 : a.received_at > b.received_at ? -1 : 0))
    .slice(0, 6);
  const seen = new Set([...from, ...conversation.filter((m) => m.from.email === address)].map((m) => m.id));
  return { total: from.length, seen: seen.size, others };
}

// What "Recent mail" says when it lists nothing: a person with more than one message here has
// been seen before this one, whether or not the list loaded them.
export function recentEmptyLine(recent: RecentMail): string {
  return recent.total > 0 || recent.seen > 1 ? "Nothing else from them in what is loaded." : "The first message Kelm has seen from them.";
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function chainLine(messageCount: number, model: string | null): string {
  return `Kelm reads this as one conversation of ${plural(messageCount, "message")}${model ? `, summarised by ${model}` : ""}.`;
}

export function pendingLine(n: number): string {
  return `${n} newer message${n === 1 ? "" : "s"} not in this summary`;
}
