// What a stored message's body is to show, from its detail or the failure of its read: the
// conversation view and the message dialog draw it alike.

import type { EmailDetail } from "../commands/generated";

export type BodyState =
  | { kind: "error"; message: string }
  | { kind: "loading" }
  | { kind: "text"; text: string; html: string | null }
  | { kind: "purged"; at: string | null }
  | { kind: "setAside"; line: string }
  | { kind: "absent" };

// A message the back end's reader would not take in is set aside for good, its reason stored as
// its body state; anything else without text may still be filled in.
const kSetAside: Record<string, string> = {
  too_large:
    "Kelm set this message aside: it is larger than the 64 MiB Kelm reads of one message, so its text is not kept here. Open it in your mail program to read it.",
  unreadable: "Kelm set this message aside: its text could not be read as mail. Open it in your mail program to read it.",
};

export type DetailOrError = { detail: EmailDetail } | { error: string };

export function bodyState(entry: DetailOrError | undefined): BodyState {
  if (!entry) return { kind: "loading" };
  if ("error" in entry) return { kind: "error", message: entry.error };
  const d = entry.detail;
  const text = (d.body_text ?? "").trim();
  if (text) return { kind: "text", text, html: d.body_html && d.body_html.trim() ? d.body_html : null };
  if (d.body_state === "purged") return { kind: "purged", at: d.body_purged_at ?? null };
  const aside = Object.hasOwn(kSetAside, d.body_state) ? kSetAside[d.body_state] : undefined;
  if (aside) return { kind: "setAside", line: aside };
  return { kind: "absent" };
}
