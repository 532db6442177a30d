import { describe, expect, it } from "vitest";
import { bodyState, missingBodyNote, otherPerson, pendingLine, purgedLine, recentMail } from "./conversation";
import type { EmailListItem } from "./logic";

function row(id: string, email: string, at: string, thread = "t"): EmailListItem {
  return {
    id,
    thread_id: thread,
    from: { name: null, email },
    subject: id,
    snippet: null,
    received_at: at,
    is_read: true,
    is_starred: false,
    has_attachments: false,
    analysis: null,
  };
}

describe("conversation", () => {
  it("counts the messages shown without their text", () => {
    const text = bodyState({ detail: { id: "a", thread_id: "t", subject: null, from: { email: "x", name: null }, received_at: "", body_text: " hi " } });
    const absent = bodyState({ detail: { id: "b", thread_id: "t", subject: null, from: { email: "x", name: null }, received_at: "", body_text: " " } });
    const purged = bodyState({ detail: { id: "c", thread_id: "t", subject: null, from: { email: "x", name: null }, received_at: "", body_state: "purged" } });
    expect(text).toEqual({ kind: "text", text: "hi", html: null });
    expect(missingBodyNote([text, absent, text, purged, text])).toMatch(/^2 of these 5 messages are showing only its opening words\. Bodies are fetched/);
    expect(missingBodyNote([absent, purged])).toMatch(/^Kelm has the headers for this conversation but not the text yet\. Bodies/);
    expect(missingBodyNote([text, bodyState(undefined)])).toBeNull();
    expect(bodyState({ error: "no" })).toEqual({ kind: "error", message: "no" });
  });
  it("picks the newest sender who is not the founder, else the newest", () => {
    const mine = [row("a", "me@x", "1"), row("b", "Dana@x", "2"), row("c", "me@x", "3")];
    expect(otherPerson(mine, ["me@x", "dana@x"]).id).toBe("c");
    expect(otherPerson(mine, ["me@x"]).id).toBe("b");
  });
  it("counts recent mail by the exact address", () => {
    const all = [row("a", "dana@x", "1"), row("b", "Dana@x", "2", "u"), row("c", "dana@x", "3", "v")];
    const recent = recentMail(all, "dana@x", "t");
    expect(recent.total).toBe(2);
    expect(recent.others.map((r) => r.id)).toEqual(["c"]);
  });
  it("words the pending and purged lines", () => {
    expect(pendingLine(1)).toBe("1 newer message not in this summary");
    expect(pendingLine(3)).toBe("3 newer messages not in this summary");
    expect(purgedLine(null)).toBe("Kelm no longer keeps this message. The rest of it stays.");
    expect(purgedLine("junk")).toBe("Kelm no longer keeps this message — its text was removed earlier. The rest of it stays.");
  });
});
