// The Integrations sheet's rules that do not draw: the sections, the provider labels, what the
// connect forms send, how the port and the daily cap are read, and how the last mail check went.

import type { ActionRow, Integration, IngestReport, MailAccount, PassStatus, Route } from "../commands/generated";
import { parseInstant, relativePhrase } from "../lib/texts";

export const sections = [
  { id: "whatsapp", label: "WhatsApp", group: "Messaging" },
  { id: "mail", label: "Mail", group: "Mail" },
  { id: "ai", label: "AI", group: "Models" },
] as const;

// The routes an action's picker offers. Local-only mode never reaches Kelm's servers, so their
// route is no choice there; one still in force from before is shown as it is, and cannot be picked.
export function offeredRoutes(action: Pick<ActionRow, "allowed" | "route">, localOnly: boolean): { route: Route; unreachable: boolean }[] {
  const offered = action.allowed.filter((r) => !(localOnly && r === "kelm")).map((route) => ({ route, unreachable: false }));
  if (localOnly && action.route === "kelm") offered.unshift({ route: "kelm", unreachable: true });
  return offered;
}

export function providerLabel(account: MailAccount): string {
  if (account.provider === "graph") return "Outlook";
  return account.imapHost ? "IMAP" : "Gmail";
}

// The WhatsApp row; a missing one counts as off and available.
export function whatsappRow(rows: readonly Integration[] | null | undefined): Integration {
  return rows?.find((r) => r.id === "whatsapp") ?? { id: "whatsapp", enabled: false, optedInAt: null, available: true };
}

// undefined: no port given; null: not a port.
export function readPort(text: string): number | undefined | null {
  const t = text.trim();
  if (t === "") return undefined;
  if (!/^[0-9]+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export type ImapForm = { address: string; password: string; host: string; port: string; username: string };

export function imapArgs(form: ImapForm): { address: string; appPassword: string; server: { host: string; port?: number; username?: string } } | null {
  const port = readPort(form.port);
  if (port === null || !form.address.trim() || form.password === "" || !form.host.trim()) return null;
  const server: { host: string; port?: number; username?: string } = { host: form.host.trim() };
  if (port !== undefined) server.port = port;
  if (form.username.trim()) server.username = form.username.trim();
  return { address: form.address.trim(), appPassword: form.password, server };
}

export function gmailArgs(address: string, password: string): { address: string; appPassword: string } | null {
  if (!address.trim() || password === "") return null;
  return { address: address.trim(), appPassword: password.replace(/\s/g, "") };
}

// undefined: not a cap (the warning shows, nothing is sent); null: no cap.
export function readCap(text: string): number | null | undefined {
  const t = text.replace(/[\s,_]/g, "");
  if (t === "") return null;
  if (!/^[0-9]+$/.test(t)) return undefined;
  const n = Number(t);
  if (!Number.isSafeInteger(n)) return undefined;
  return n === 0 ? null : n;
}

export function forgetLine(n: number): string {
  if (n === 0) return "Nothing was stored from WhatsApp to forget.";
  return `Forgot ${n} WhatsApp ${n === 1 ? "message" : "messages"}. Read again to bring them back.`;
}

export function readLine(result: { available: boolean; ingested: number }): string {
  if (!result.available) return "Nothing to read — the WhatsApp desktop app is not installed or has never been signed in.";
  if (result.ingested === 0) return "Already up to date. Nothing new since the last read.";
  return `Read ${result.ingested} new ${result.ingested === 1 ? "message" : "messages"}.`;
}

// How the last check of the mailboxes went: the background mail pass's last run, or a reading
// this sheet started after a connect, whichever is newer. `at` is when it ended.
export type MailCheck = { at: string | null; ok: boolean; sentence: string };

export function latestCheck(pass: Pick<PassStatus, "lastRunAt" | "lastOk" | "lastOutcome"> | null | undefined, here: MailCheck | null): MailCheck | null {
  const ran = pass?.lastOutcome ? { at: pass.lastRunAt, ok: pass.lastOk !== false, sentence: pass.lastOutcome } : null;
  if (!ran) return here;
  if (!here) return ran;
  const t = (c: MailCheck) => parseInstant(c.at)?.getTime() ?? -Infinity;
  return t(here) >= t(ran) ? here : ran;
}

// The line under the heading of the account list: a failure in the words the Settings row uses,
// else what the check found; none before any check. A mailbox never read is not one the check
// found nothing in (it was connected after it, or its reading has not ended): it is named.
export function checkLine(
  check: MailCheck | null,
  now = new Date(),
  mailboxes: readonly { address: string; lastSyncAt: string | null }[] = [],
): { text: string; trouble: boolean } | null {
  if (!check) return null;
  const when = relativePhrase(check.at, now);
  if (!check.ok) return { text: `Not working · ${check.sentence} · checked ${when}`, trouble: true };
  const unread = mailboxes.filter((m) => m.lastSyncAt === null).map((m) => m.address);
  const notYet = unread.length === 0 ? "" : `; ${unread.join(", ")} ${unread.length === 1 ? "has" : "have"} not been read yet`;
  return { text: `Checked ${when}: ${check.sentence}${notYet}`, trouble: false };
}

// A message of the reading's channel, as the back end sends it; only troubles are read here.
export type SyncEvent = { kind?: unknown; message?: unknown; [key: string]: unknown };

// What the reading started after a connect came to: its troubles as they came, else how much it
// stored, in the mail pass's own words.
export function syncCheck(events: readonly SyncEvent[], reports: unknown, at: string): MailCheck {
  const troubles = events.filter((e) => e.kind === "trouble" && typeof e.message === "string").map((e) => e.message as string);
  if (troubles.length > 0) return { at, ok: false, sentence: troubles.join(" · ") };
  const n = (Array.isArray(reports) ? (reports as Partial<IngestReport>[]) : []).reduce(
    (sum, r) => sum + (Number(r.inserted) || 0) + (Number(r.updated) || 0),
    0,
  );
  return { at, ok: true, sentence: `${n} new from your mailboxes` };
}
