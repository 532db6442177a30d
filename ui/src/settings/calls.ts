// The recorded outbound calls as the call log viewer and the problem report read them: labels,
// durations, and the digest of recent activity packed into a report.

import { invoke } from "../bridge/bridge";
import type { DebugCall, ProblemReport } from "../commands/generated";
import type { Instant } from "../lib/texts";
import { dayDifference, parseInstant } from "../lib/texts";

export const kCallLimit = 200;
export const kDigestBytes = 64 * 1024;
export const kBodyCut = 800;
export const kReportChars = 4000;

export const readDebugCalls = (kind: "http" | "ai") => invoke("debug_calls", { kind, limit: kCallLimit } as never);

export const sendReport = (message: string, diagnostics: string | null) =>
  invoke("report_send", { message, diagnostics } as never);

export function durationText(ms: number): string {
  return ms < 1000 ? `${ms}ms` : `${(ms / 1000).toFixed(1)}s`;
}

export function callDay(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "Unknown";
  const days = dayDifference(date, now);
  if (days === 0) return "Today";
  if (days === -1) return "Yesterday";
  return date.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

// Consecutive calls with the same day label, in the order received.
export function groupByDay(calls: readonly DebugCall[], now = new Date()): { day: string; calls: DebugCall[] }[] {
  const groups: { day: string; calls: DebugCall[] }[] = [];
  for (const call of calls) {
    const day = callDay(call.at, now);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.calls.push(call);
    else groups.push({ day, calls: [call] });
  }
  return groups;
}

function cut(text: string): string {
  return text.length > kBodyCut ? `${text.slice(0, kBodyCut)}…` : text;
}

export function digestEntry(c: DebugCall): string {
  const rows: string[] = [];
  const verdict = c.ok ? "ok" : "FAILED";
  if (c.kind === "http") {
    rows.push(
      `${c.at} http ${c.method ?? "?"} ${c.host ?? "?"}${c.path ?? ""} → ${c.status ?? "—"} ${verdict} ${c.duration_ms}ms`,
    );
  } else {
    rows.push(`${c.at} ai ${c.model ?? "?"} (${c.route ?? "?"}) → ${verdict} ${c.duration_ms}ms`);
  }
  if (c.error) rows.push(`  error: ${cut(c.error)}`);
  if (c.redacted) rows.push("  (body withheld — Kelm account data)");
  else {
    if (c.sent) rows.push(`  sent: ${cut(c.sent)}`);
    if (c.response) rows.push(`  got: ${cut(c.response)}`);
  }
  return rows.join("\n");
}

const utf8 = new TextEncoder();

// Newest first; an entry that would overflow the limit is skipped, and a later, shorter one may
// still be taken.
export function packDigest(http: readonly DebugCall[], ai: readonly DebugCall[]): string {
  const calls = [...http, ...ai].sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0));
  const taken: string[] = [];
  let size = 0;
  for (const call of calls) {
    const entry = digestEntry(call);
    const bytes = utf8.encode(entry).length;
    if (size + bytes + 1 > kDigestBytes) continue;
    size += bytes + 1;
    taken.push(entry);
  }
  return taken.join("\n");
}

export function plainReport(r: ProblemReport): string {
  const lines = [
    "— Kelm problem report —",
    `Kelm ${r.app_version} · ${r.os}/${r.arch}`,
    `route: ${r.route ?? "—"} · signed in: ${r.signed_in ? "yes" : "no"}`,
    `install id: ${r.install_id ?? "—"}`,
    "",
    r.message,
  ];
  let text = lines.join("\n");
  if (r.diagnostics) text += `\n\n— recent activity (redacted at capture) —\n${r.diagnostics}`;
  return text;
}
