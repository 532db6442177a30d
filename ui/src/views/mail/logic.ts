// What the Mail view computes from what it has loaded: the mailbox table, the filter, the count
// line, day headings, row facts and the notes above the list. Pure functions of their inputs, so
// the texts can be checked against a fixed clock.

import type { MailboxCount, MailboxFacets, MailboxFilter, MailboxRow, MailboxSender, MailboxSize } from "../../commands/generated";
import { count, dayGroup, parseInstant, relativePhrase, withoutTrailing } from "../../lib/texts";

type CountKind = "unread" | "total" | "none";
export type MailboxEntry = { id: string; label: string; group: "box" | "gmail" | "kelm"; count: CountKind };

export const mailboxes: readonly MailboxEntry[] = [
  { id: "inbox", label: "Inbox", group: "box", count: "unread" },
  { id: "starred", label: "Starred", group: "box", count: "total" },
  { id: "sent", label: "Sent", group: "box", count: "none" },
  { id: "spam", label: "Spam", group: "box", count: "total" },
  { id: "all", label: "All mail", group: "box", count: "none" },
  { id: "updates", label: "Updates", group: "gmail", count: "unread" },
  { id: "forums", label: "Forums", group: "gmail", count: "unread" },
  { id: "promotions", label: "Promotions", group: "gmail", count: "unread" },
  { id: "social", label: "Social", group: "gmail", count: "unread" },
  { id: "people", label: "People", group: "kelm", count: "unread" },
  { id: "alerts", label: "Alerts", group: "kelm", count: "unread" },
  { id: "calendar", label: "Calendar", group: "kelm", count: "unread" },
];

export const toggles = [
  { id: "unread", label: "Unread" },
  { id: "attachments", label: "Attachments" },
] as const;
export type Toggle = (typeof toggles)[number]["id"];

export const kPageSize = 200;

export function mailboxLabel(id: string): string {
  return mailboxes.find((m) => m.id === id)?.label ?? "Mail";
}

export function buildFilter(mailbox: string, on: readonly Toggle[], query: string, account: string | null = null): MailboxFilter {
  const filter: MailboxFilter = {
    unread: on.includes("unread"),
    attachments: on.includes("attachments"),
    mailbox: mailbox === "all" ? null : mailbox,
    query,
  };
  if (account !== null) filter.account = account;
  return filter;
}

export function isNarrowing(filter: MailboxFilter): boolean {
  return Boolean(filter.unread || filter.starred || filter.attachments || filter.noiseClass) ||
    (filter.query ?? "").trim().length > 0;
}

function facetOf(facets: MailboxFacets | null, id: string): MailboxCount | null {
  return facets?.mailboxes.find((m) => m.id === id) ?? null;
}

export function entryCount(entry: MailboxEntry, facets: MailboxFacets | null): number | null {
  if (entry.id === "all" || entry.count === "none") return null;
  const facet = facetOf(facets, entry.id);
  if (!facet) return null;
  const n = entry.count === "unread" ? facet.unread : facet.total;
  return n > 0 ? n : null;
}

export type NavGroupOf = { heading: string | null; entries: { id: string; label: string; count: number | null }[] };

// The box entries, the Gmail entries that hold mail, the Kelm entries; the toggles are apart.
export function navigationGroups(facets: MailboxFacets | null): NavGroupOf[] {
  const of = (group: MailboxEntry["group"]) => mailboxes.filter((m) => m.group === group);
  const entry = (m: MailboxEntry) => ({ id: m.id, label: m.label, count: entryCount(m, facets) });
  const groups: NavGroupOf[] = [{ heading: null, entries: of("box").map(entry) }];
  const gmail = of("gmail").filter((m) => (facetOf(facets, m.id)?.total ?? 0) > 0);
  if (gmail.length > 0) groups.push({ heading: "Gmail", entries: gmail.map(entry) });
  groups.push({ heading: "Kelm sorted", entries: of("kelm").map(entry) });
  return groups;
}

export type CountInput = {
  loading: boolean;
  filter: MailboxFilter;
  mailbox: string;
  loaded: readonly MailboxRow[];
  more: boolean;
  facets: MailboxFacets | null;
  size: MailboxSize | null;
  progressKnown: boolean;
};

export function countLine(p: CountInput): string {
  if (p.loading) return "Reading…";
  const n = p.loaded.length;
  if (isNarrowing(p.filter)) {
    let line = `${count(n)}${p.more ? " loaded so far" : n === 1 ? " match" : " matches"}`;
    const query = (p.filter.query ?? "").trim();
    if (query) line += ` for “${query}”`;
    // A word in a message whose text is still on its way cannot be found yet: say how many.
    const waiting = p.size?.withoutText ?? 0;
    if (query && waiting > 0 && p.size) line += ` · ${count(waiting)} of ${count(p.size.total)} messages not searched yet: their text is still arriving`;
    return line;
  }
  const facet = facetOf(p.facets, p.mailbox);
  const total = facet?.total ?? p.size?.total ?? n;
  let line = `${count(total)} ${total === 1 ? "message" : "messages"}`;
  if (facet && facet.unread > 0) line += ` · ${count(facet.unread)} unread`;
  if (p.more) line += ` · ${count(n)} shown`;
  if (!p.progressKnown && !facet) {
    const unread = p.size?.unanalysed ?? p.loaded.filter((r) => !r.analysis).length;
    if (unread > 0) line += ` · ${count(unread)} not read yet`;
  }
  return line + leftOutPart(p.size);
}

// The mail the count above leaves out, and why, so that no message goes missing without a word.
function leftOutPart(size: MailboxSize | null): string {
  const sender = size?.leftOutNoSender ?? 0;
  const date = size?.leftOutNoDate ?? 0;
  if (sender + date === 0) return "";
  if (date === 0) return ` · ${count(sender)} more left out: ${sender === 1 ? "it has" : "they have"} no sender address`;
  if (sender === 0) return ` · ${count(date)} more left out: the server gave ${date === 1 ? "it" : "them"} no date`;
  return ` · ${count(sender + date)} more left out: ${count(sender)} with no sender address, ${count(date)} with no date`;
}

export type DayGroup = { heading: string; rows: MailboxRow[] };

// Consecutive rows under one heading, by the row's own received time.
// A heading depends only on the row's local day and today's, and naming a month costs a
// formatter call: one heading per day seen, kept while today stays today. Finding a local day
// costs a time zone lookup, and rows come newest first, many to a day: a row within the day of
// the row before it takes that day's heading without one.
const headingCache = { today: NaN, byDay: new Map<number, string>() };
type Day = { start: number; end: number; heading: string };

function headingOfDay(date: Date, now: Date): Day {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (headingCache.today !== today) {
    headingCache.today = today;
    headingCache.byDay.clear();
  }
  const start = new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const end = new Date(date.getFullYear(), date.getMonth(), date.getDate() + 1).getTime();
  let heading = headingCache.byDay.get(start);
  if (heading === undefined) {
    heading = dayGroup(date, now);
    headingCache.byDay.set(start, heading);
  }
  return { start, end, heading };
}

export function dayGroups(rows: readonly MailboxRow[], now = new Date()): DayGroup[] {
  const groups: DayGroup[] = [];
  let day: Day | null = null;
  for (const row of rows) {
    const date = parseInstant(row.received_at);
    let heading = "Undated";
    if (date) {
      const at = date.getTime();
      if (!day || at < day.start || at >= day.end) day = headingOfDay(date, now);
      heading = day.heading;
    }
    const last = groups[groups.length - 1];
    if (last && last.heading === heading) last.rows.push(row);
    else groups.push({ heading, rows: [row] });
  }
  return groups;
}

// The loaded rows cut into blocks of a fixed number of rows, the unit in which rows enter and leave
// the document as the list scrolls. A block holds the parts of the day groups that fall inside it;
// a part shows its group's heading only where the group begins.
// The first block's rows are cut in two, the first part about a window's height of rows: the
// rows in view on opening are drawn without the rest of their block. Past them the cuts fall where
// they would without it, so full pages of older mail still fill whole blocks.
export const kBlockRows = 50;
export const kLeadRows = 20;

export type BlockPart = { heading: string; starts: boolean; rows: MailboxRow[] };
export type RowBlock = { key: string; size: number; parts: BlockPart[] };

export function rowBlocks(groups: readonly DayGroup[], size = kBlockRows, lead = kLeadRows): RowBlock[] {
  const split = lead > 0 && lead < size;
  const capacity = (index: number) => (!split || index > 1 ? size : index === 0 ? lead : size - lead);
  const blocks: RowBlock[] = [];
  let current: RowBlock | null = null;
  for (const group of groups) {
    let starts = true;
    for (const row of group.rows) {
      if (!current || current.size === capacity(blocks.length - 1)) {
        current = { key: "", size: 0, parts: [] };
        blocks.push(current);
      }
      const part = current.parts[current.parts.length - 1];
      if (part && !starts) part.rows.push(row);
      else current.parts.push({ heading: group.heading, starts, rows: [row] });
      current.size += 1;
      starts = false;
    }
  }
  // By its first row and its length: a block that grows is measured again.
  for (const block of blocks) block.key = `${block.parts[0]!.rows[0]!.id}:${block.size}`;
  return blocks;
}

const sameParts = (a: RowBlock, b: RowBlock) =>
  a.parts.length === b.parts.length &&
  a.parts.every((p, i) => {
    const q = b.parts[i]!;
    return p.heading === q.heading && p.starts === q.starts && p.rows.length === q.rows.length && p.rows.every((r, j) => r === q.rows[j]);
  });

// The blocks again, each one that holds the very same rows under the same headings as before
// being the earlier object, so that a page of older mail leaves the blocks already drawn alone.
export function keepSameBlocks(before: readonly RowBlock[], after: RowBlock[]): RowBlock[] {
  const earlier = new Map(before.map((b) => [b.key, b]));
  return after.map((b) => {
    const old = earlier.get(b.key);
    return old && sameParts(old, b) ? old : b;
  });
}

// Loaded rows per thread id.
export function threadCounts(rows: readonly MailboxRow[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const row of rows) counts.set(row.thread_id, (counts.get(row.thread_id) ?? 0) + 1);
  return counts;
}

const sameRow = (a: MailboxRow, b: MailboxRow) => JSON.stringify(a) === JSON.stringify(b);
// Newest first by (received_at, id), as the pages are cut.
const below = (r: MailboxRow, last: MailboxRow) => r.received_at < last.received_at || (r.received_at === last.received_at && r.id < last.id);

// The first page read again while the founder reads: it stands for its stretch of the list (new
// mail comes in on top, changed rows change, rows gone from it go), and the rows loaded below its
// last row stay as they are. An unchanged row keeps its object, so what is drawn of it stays.
// `more`: whether older pages remain after the result.
export function mergeFirstPage(
  loaded: readonly MailboxRow[],
  page: readonly MailboxRow[],
  loadedMore: boolean,
  limit = kPageSize,
): { rows: MailboxRow[]; more: boolean } {
  const old = new Map(loaded.map((r) => [r.id, r]));
  const top = page.map((r) => {
    const before = old.get(r.id);
    return before && sameRow(before, r) ? before : r;
  });
  const last = page[page.length - 1];
  if (page.length < limit || !last) return { rows: top, more: false };
  const ids = new Set(page.map((r) => r.id));
  const rest = loaded.filter((r) => !ids.has(r.id) && below(r, last));
  return { rows: [...top, ...rest], more: rest.length > 0 ? loadedMore : true };
}

// Whether two lists hold the very same row objects in the same order.
export function sameRows(a: readonly MailboxRow[], b: readonly MailboxRow[]): boolean {
  return a.length === b.length && a.every((r, i) => r === b[i]);
}

// Appends a page, leaving out rows already loaded.
export function appendPage(loaded: readonly MailboxRow[], page: readonly MailboxRow[]): MailboxRow[] {
  const seen = new Set(loaded.map((r) => r.id));
  const out = [...loaded];
  for (const row of page) {
    if (seen.has(row.id)) continue;
    seen.add(row.id);
    out.push(row);
  }
  return out;
}

export function usefulSummary(analysis: MailboxRow["analysis"] | undefined): string | null {
  const summary = analysis?.summary?.trim();
  return summary && !summary.startsWith("(") ? summary : null;
}

// Characters that reorder how the text around them is drawn: with them a name can show letters
// in another order than they are stored ("\u202Emoc.evil" reads as "live.com").
const kBidiControls = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/gu;

export function withoutBidi(text: string): string {
  return text.replace(kBidiControls, "");
}

// What reads as an address inside a display name, compared after NFKC so that a full-width at
// sign or full-width letters count as the plain ones they look like: a run of letters other than
// these marks, an "@" and another run, the first such pair taken and the scan going on after it.
// The name is the sender's, so it is cut into runs once rather than matched by a pattern that would
// start again at every letter of a long name without "@".
const kAddressBreaks = /[\s<>()[\]{},;:"'`]+/u;

export function addressesIn(text: string): string[] {
  const found: string[] = [];
  for (const word of text.split(kAddressBreaks)) {
    const parts = word.split("@");
    for (let i = 0; i + 1 < parts.length; i += 1) {
      if (parts[i] !== "" && parts[i + 1] !== "") {
        found.push(`${parts[i]}@${parts[i + 1]}`);
        i += 1;
      }
    }
  }
  return found;
}

const comparable = (address: string) => withoutTrailing(address.normalize("NFKC").toLowerCase(), ".");

export type ShownSender = { text: string; address: string; name: string | null; forged: boolean };

// The sender as a list shows it: the name, else the address. A name that holds another address
// than the sender's own, or characters that reorder its text, may pass for someone else: it is
// shown after the true address, so the address is what a cut-short line keeps.
export function shownSender(from: MailboxSender): ShownSender {
  const address = withoutBidi(from.email).trim();
  const raw = from.name ?? "";
  const name = withoutBidi(raw).trim() || null;
  if (!name) return { text: address, address, name: null, forged: false };
  const own = comparable(address);
  const foreign = addressesIn(raw.normalize("NFKC")).some((m) => comparable(withoutBidi(m)) !== own);
  const forged = foreign || withoutBidi(raw) !== raw;
  return { text: forged ? `${address} (${name})` : name, address, name, forged };
}

export function senderName(from: MailboxSender): string {
  return shownSender(from).text;
}

export function rowTags(row: MailboxRow, progressKnown: boolean): { text: string; urgent: boolean }[] {
  const tags: { text: string; urgent: boolean }[] = [];
  const a = row.analysis;
  if (a?.intent) tags.push({ text: a.intent, urgent: false });
  if (a?.urgency === "high" || a?.urgency === "critical") tags.push({ text: a.urgency, urgent: true });
  if (!a && !progressKnown) tags.push({ text: "not read yet", urgent: false });
  return tags;
}

type PassRun = { lastRunAt?: string | null; lastOk?: boolean | null; lastOutcome?: string | null } | null;

// When a pass last ran and what it said, when that run failed with a sentence.
function failedRun(status: PassRun, now: Date): { when: string; outcome: string } | null {
  if (!status || status.lastOk !== false || !status.lastOutcome) return null;
  return { when: relativePhrase(status.lastRunAt ?? null, now), outcome: status.lastOutcome };
}

export function triageNote(status: PassRun, now = new Date()): string | null {
  const run = failedRun(status, now);
  return run ? `Kelm tried ${run.when} and could not: ${withoutStop(run.outcome)}.` : null;
}

// The scheduled mail pass's last run, when it failed: what reading the mailboxes met. Once every
// mailbox has been read since (a refresh, a connect), that failure is no longer how things stand.
export function mailPassNote(status: PassRun, now = new Date(), mailboxes: readonly { lastSyncAt: string | null }[] = []): string | null {
  const failedAt = status?.lastRunAt ? Date.parse(status.lastRunAt) : NaN;
  const readSince = (m: { lastSyncAt: string | null }) => m.lastSyncAt !== null && Date.parse(m.lastSyncAt) > failedAt;
  if (mailboxes.length > 0 && !Number.isNaN(failedAt) && mailboxes.every(readSince)) return null;
  const run = failedRun(status, now);
  return run ? `Kelm tried to read your mail ${run.when} and could not: ${withoutStop(run.outcome)}.` : null;
}

// What a refresh met: the sentences of every mailbox that failed, as they came, once each.
export function refreshTrouble(sentences: readonly string[]): string | null {
  const distinct = [...new Set(sentences.map((s) => withoutStop(s.trim())).filter((s) => s !== ""))];
  return distinct.length > 0 ? `Kelm could not check your mail just now: ${distinct.join(" · ")}.` : null;
}

const withoutStop = (sentence: string) => withoutTrailing(sentence, ".");

export function emptyLine(narrowing: boolean, navigationShown: boolean, label: string): string {
  if (narrowing) return "Nothing here matches that.";
  if (navigationShown) return `Nothing in ${label}.`;
  return "Nothing in the mailbox Kelm can see.";
}

// Where else a search finds something: each other mailbox with its count (the first page's, so
// "200" may mean more), beside what this mailbox found or in place of it. Null when there is
// nothing to say.
export function elsewhereLine(query: string, found: readonly { address: string; count: number }[], foundHere = false): string | null {
  const hits = found.filter((f) => f.count > 0);
  if (hits.length === 0) return null;
  const word = query.trim();
  const parts = hits.map((f) => `${f.address} has ${f.count >= 200 ? "200 or more" : f.count} ${f.count === 1 ? "message" : "messages"}`);
  if (foundHere) return `Not only this mailbox: ${parts.join(" and ")} with “${word}” too.`;
  return `Nothing in this mailbox matches “${word}”, but ${parts.join(" and ")} with it.`;
}

// The line under the last row: a narrowed list that other mailboxes also match is everything of
// this mailbox only.
export function endLine(narrowing: boolean, matchesElsewhere: boolean): string {
  if (!narrowing) return "That’s everything Kelm has.";
  return matchesElsewhere ? "That’s everything that matches in this mailbox." : "That’s everything that matches.";
}

export type SourceChoice = "local" | "wait-size" | "fallback";

// Which list to show once the local first page answered (null: it failed).
export function chooseSource(local: readonly MailboxRow[] | null, filter: MailboxFilter, size: MailboxSize | null | undefined): SourceChoice {
  if (local === null) return "fallback";
  if (local.length > 0 || isNarrowing(filter)) return "local";
  if (filter.mailbox) {
    if (size === undefined) return "wait-size";
    if (size && size.total > 0) return "local";
  }
  return "fallback";
}

// The founder's addresses: lower-cased, without duplicates.
export function ownerSet(addresses: readonly (string | null | undefined)[]): string[] {
  const out: string[] = [];
  for (const a of addresses) {
    const v = a?.trim().toLowerCase();
    if (v && !out.includes(v)) out.push(v);
  }
  return out;
}
