// What the Your data section says: the sync and summarise progress lines and notes, the delete
// modal's sentence, and the activity record's labels and durations. Commands are thin wrappers.

import type { AnyChannel } from "../bridge/bridge";
import { invoke } from "../bridge/bridge";
import type { Chain, Fact, FactSummary, IndexStats, IngestReport, SummaryStats } from "../commands/generated";
import { byteSize, count } from "../lib/texts";

export type { Fact, FactSummary, IndexStats };

export const readIndexStats = () => invoke("index_stats");
export const readIndexChains = () => invoke("index_chains", { limit: 200 });
export const indexSync = (full: boolean, onEvent: AnyChannel) => invoke("index_sync", { full, onEvent });
export const indexSummarise = (onEvent: AnyChannel) => invoke("index_summarise", { onEvent });
export const indexForget = (account: string | null) =>
  invoke("index_forget", account === null ? { scope: "all" } : { scope: "account", id: account });
export const readFacts = () => invoke("facts", { limit: 300 });
export const readFactSummary = () => invoke("fact_summary", { days: 7 });
export const readOtelState = () => invoke("otel_state");
export const forgetFacts = () => invoke("forget_facts");
export const forgetDebugCalls = () => invoke("forget_debug_calls");

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export const statsOf = (answer: unknown): IndexStats | null => (isObject(answer) ? (answer as unknown as IndexStats) : null);

export const readMailboxes = () => invoke("mail_accounts");

// The last failed read of the mail, while it is still how things stand: a connected mailbox read
// after it (a connect, a refresh, the mail pass) means the mail is being read, whatever the
// account's mailbox said before.
export function lastMailTrouble(stats: IndexStats | null, mailboxes: readonly { lastSyncAt: string | null }[]): string | null {
  if (!stats?.lastTrouble) return null;
  const attempted = stats.lastAttemptAt ? Date.parse(stats.lastAttemptAt) : NaN;
  const readSince = mailboxes.some((m) => m.lastSyncAt !== null && (Number.isNaN(attempted) || Date.parse(m.lastSyncAt) > attempted));
  return readSince ? null : stats.lastTrouble;
}

// Conversations whose summary is behind their latest messages.
export const chainsBehind = (answer: unknown) =>
  Array.isArray(answer) ? (answer as Chain[]).filter((c) => num(c?.pendingMessages) > 0).length : 0;

// A progress message of index_sync as the busy line, or the trouble it reports.
export function syncProgress(message: unknown): { busy?: string; trouble?: string } {
  if (!isObject(message)) return {};
  const m = message;
  switch (m.kind) {
    case "page":
      return { busy: `page ${num(m.page)} — ${num(m.inserted)} new, ${num(m.updated)} updated` };
    case "body":
      return { busy: `keeping message ${num(m.fetched)} of ${num(m.of)}` };
    case "chains":
      return { busy: `grouped into ${num(m.chains)} conversations` };
    case "trouble":
      return { trouble: `${String(m.step ?? "")}: ${String(m.message ?? "")}` };
    default:
      return {};
  }
}

export function syncNote(r: Partial<IngestReport> & { truncated?: boolean }): string {
  const parts = [`${num(r.inserted)} new, ${num(r.updated)} updated`];
  if (num(r.bodiesRescued) > 0) parts.push(`${num(r.bodiesRescued)} kept before Kelm deletes them`);
  parts.push(`${num(r.chains)} conversations`);
  if (r.truncated) parts.push("more to read — run it again");
  return parts.join(" · ");
}

export function summariseProgress(message: unknown): { busy?: string; trouble?: string } {
  if (!isObject(message)) return {};
  const m = message;
  switch (m.kind) {
    case "started":
      return { busy: `${num(m.chains)} conversations to read` };
    case "chain":
      return { busy: `${num(m.done)} of ${num(m.of)} — ${typeof m.title === "string" && m.title ? m.title : String(m.id ?? "")}` };
    case "trouble":
      return { trouble: String(m.message ?? "") };
    default:
      return {};
  }
}

export function summariseNote(r: Partial<SummaryStats>): string {
  const parts = [`${num(r.summarised)} summarised`];
  if (num(r.starved) > 0) parts.push(`${num(r.starved)} too thin to summarise`);
  if (num(r.sentencesDropped) > 0) parts.push(`${num(r.sentencesDropped)} line(s) dropped for dates not in the messages`);
  if (num(r.failed) > 0) parts.push(`${num(r.failed)} failed`);
  return parts.join(" · ");
}

export function deleteSentence(stats: IndexStats | null): string {
  const lead = "This deletes every message, conversation and summary from this computer —";
  if (!stats) return `${lead} all messages.`;
  return `${lead} ${count(stats.messages)} messages, ${byteSize(stats.bytes)}.`;
}

export const deletedNote = (n: unknown) => `${num(n)} message(s) deleted from this machine.`;

export function duration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "";
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  return `${Math.round(ms / 60_000)}m`;
}

const kGuards: Record<string, string> = {
  verbatim: "it quoted a sentence nobody wrote",
  supports: "its quote did not support the claim",
  anchor: "it came from automated mail",
  attendance: "it was only about attending something",
  standalone: "it was too vague to act on",
  date: "it invented a deadline",
  confidence: "the model did not believe it",
  shape: "the answer arrived malformed",
};

// The trouble classes a failure is recorded under, in the founder's words; any other name (a
// command's) is shown as it is.
const kTroubles: Record<string, string> = {
  not_signed_in: "not signed in",
  missing_scope: "the account lacks a permission",
  model_not_installed: "a model that is not installed",
  keychain: "the system keyring",
  unreachable: "a service did not answer",
  timeout: "it took too long",
  rate_limited: "too many requests at once",
  not_found: "something was not there",
  signature: "a signature did not match",
  other: "an error Kelm has no name for",
};
const troubleWords = (name: string | null) =>
  name === null ? "unknown" : ((Object.hasOwn(kTroubles, name) ? kTroubles[name] : undefined) ?? name);

// Where an outbound call went, by the host label it is recorded under.
const kHosts: Record<string, string> = {
  identity: "Kelm’s sign-in service",
  updates: "the update server",
  kelm: "Kelm’s servers",
  ollama: "the model server on this computer",
  microsoft: "Microsoft",
  search: "the web search service",
  other: "another server",
};

const kSynced: Record<string, string> = {
  listed: "read the message list",
  classified: "sorted new mail into work and noise",
  bodies: "fetched message text",
  rescued: "saved message text before the server purged it",
  full: "read the whole mailbox",
};

// What a fact of the activity record says it was; an empty name counts as none.
export function factLabel(event: string, rawName: string | null | undefined): string {
  const name = rawName ? rawName : null;
  switch (event) {
    case "launched":
      return "opened Kelm";
    case "synced":
      return (name !== null && Object.hasOwn(kSynced, name) ? kSynced[name] : undefined) ?? "checked for new mail";
    case "reindexed":
      return "regrouped conversations";
    case "summarised":
      return "summarised conversations";
    case "triaged":
      return name !== null && Object.hasOwn(kGuards, name) ? `dropped a claim — ${kGuards[name]}` : "read conversations for what is owed";
    case "aged":
      return "retired obligations on quiet conversations";
    case "model_called":
      return `asked ${name === "route_default" ? "the default model" : (name ?? "a model")}`;
    case "model_failed":
      if (name === "unreadable") return "a model answered in a shape Kelm could not read";
      if (name === "truncated") return "a prompt was cut short before the model saw it";
      return `a model call failed — ${name ?? "unknown"}`;
    case "command_failed":
      return `something failed — ${troubleWords(name)}`;
    case "sync_failed":
      return name === "credentials" ? "a mailbox was not read — Kelm could not get its password" : "a mailbox was not read";
    case "called": {
      const host = name?.split(":")[1] ?? "";
      return `reached ${(Object.hasOwn(kHosts, host) ? kHosts[host] : undefined) ?? "another server"}`;
    }
    case "viewed":
      return `opened ${name ?? "a page"}`;
    case "ruled":
      return `you marked something ${name ?? ""}`.trim();
    case "promoted":
      return "you turned an obligation into a task";
    case "update":
      return `update — ${name ?? ""}`.trim();
    case "contended":
      return "waited for the local index";
    default:
      return name !== null ? `${event} · ${name}` : event;
  }
}

// The typical and slowest times of a summary row; a row none of whose lines took a millisecond
// was not timed, and "0ms" would say it was.
export function summaryTimes(s: Pick<FactSummary, "averageMs" | "slowestMs">): [string, string] {
  if (!(typeof s.slowestMs === "number" && s.slowestMs > 0)) return ["", ""];
  return [duration(s.averageMs), duration(s.slowestMs)];
}

// The tokens of one model turn: in → out, "?" for a side not recorded; empty when neither is.
export function tokensText(f: Pick<Fact, "tokensIn" | "tokensOut">): string {
  if (f.tokensIn === null && f.tokensOut === null) return "";
  return `${f.tokensIn ?? "?"} → ${f.tokensOut ?? "?"}`;
}
