// What a stored message's body is to show, from its detail or the failure of its read: the
// conversation view and the message dialog draw it alike.

import type { EmailDetail } from "../commands/generated";

export type BodyState =
  | { kind: "error"; message: string }
  | { kind: "loading" }
  | { kind: "text"; text: string; html: string | null }
  | { kind: "purged"; at: string | null }
  | { kind: "absent" };

export type DetailOrError = { detail: EmailDetail } | { error: string };

export function bodyState(entry: DetailOrError | undefined): BodyState {
  if (!entry) return { kind: "loading" };
  if ("error" in entry) return { kind: "error", message: entry.error };
  const d = entry.detail;
  const text = (d.body_text ?? "").trim();
  if (text) return { kind: "text", text, html: d.body_html && d.body_html.trim() ? d.body_html : null };
  if (d.body_state === "purged") return { kind: "purged", at: d.body_purged_at ?? null };
  return { kind: "absent" };
}
