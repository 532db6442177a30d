import { describe, expect, it } from "vitest";
import { bodyState } from "../../parts/messageBody";
import { conversationMessages, missingBodyNote, otherPerson, pendingLine, purgedLine, recentMail } from "./conversation";
import type { EmailDetail, IndexedMessage, MailboxRow } from "../../commands/generated";

// A stored message in full, as the email command answers it.
function detail(over: Partial<EmailDetail>): EmailDetail {
  return {
    id: "a",
    thread_id: "t",
    from: { email: "x", name: null, contact_id: null },
    to: [],
    cc: [],
    subject: null,
    received_at: "",
    is_read: true,
    is_starred: false,
    has_attachments: false,
    importance_score: null,
    direction: null,
    body_text: null,
    body_html: null,
    body_state: "available",
    body_purged_at: null,
    analysis: null,
    ...over,
  };
}

function row(id: string, email: string, at: string, thread = "t"): MailboxRow {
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
    importance_score: null,
    analysis: null,
  };
}

describe("conversation", () => {
  it("counts the messages shown without their text", () => {
    const text = bodyState({ detail: detail({ id: "a", body_text: " hi " }) });
    const absent = bodyState({ detail: detail({ id: "b", body_text: " " }) });
    const purged = bodyState({ detail: detail({ id: "c", body_state: "purged" }) });
    expect(text).toEqual({ kind: "text", text: "hi", html: null });
    expect(missingBodyNote([text, absent, text, purged, text])).toMatch(/^2 of these 5 messages are showing only its opening words\. Bodies are fetched/);
    expect(missingBodyNote([absent, purged])).toMatch(/^Kelm has the headers for this conversation but not the text yet\. Bodies/);
    expect(missingBodyNote([text, bodyState(undefined)])).toBeNull();
    expect(bodyState({ error: "no" })).toEqual({ kind: "error", message: "no" });
  });
  it("says why a message was set aside, and does not count it as text still to come", () => {
    const text = bodyState({ detail: detail({ id: "a", body_text: "hi" }) });
    const large = bodyState({ detail: detail({ id: "b", body_state: "too_large" }) });
    const broken = bodyState({ detail: detail({ id: "c", body_state: "unreadable" }) });
    expect(large).toEqual({ kind: "setAside", line: expect.stringMatching(/^Kelm set this message aside: it is larger than the 64 MiB Kelm reads of one message/) });
    expect(broken).toEqual({ kind: "setAside", line: expect.stringMatching(/^Kelm set this message aside: its text could not be read as mail\./) });
    expect(missingBodyNote([text, large, broken])).toBeNull();
    // A state the page has no words for is only text not read yet.
    expect(bodyState({ detail: detail({ id: "d", body_state: "not_found" }) })).toEqual({ kind: "absent" });
    expect(bodyState({ detail: detail({ id: "e", body_state: "constructor" }) })).toEqual({ kind: "absent" });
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

describe("the conversation's messages", () => {
  const chained = (id: string, at: string): IndexedMessage => ({
    id, chainId: "c1", threadId: "t", subject: id, fromEmail: `${id}@x.example`, fromName: null, toEmails: [], receivedAt: at, snippet: null,
    hasBody: false, serverBodyState: null, body: null, intent: id === "b" ? "ask" : null, urgency: null, needsReply: id === "b" ? true : null,
  });

  it("are the loaded rows and the rest of the chain once, oldest first", () => {
    const loaded = [row("c", "c@x.example", "2026-03-03T00:00:00.000Z")];
    const chain = [chained("a", "2026-03-01T00:00:00.000Z"), chained("c", "2026-03-03T00:00:00.000Z"), chained("b", "2026-03-02T00:00:00.000Z")];
    const all = conversationMessages(loaded, chain, {});
    expect(all.map((m) => m.id)).toEqual(["a", "b", "c"]);
    expect(all[2]).toBe(loaded[0]);
    expect(all[1]!.analysis).toEqual({ summary: null, intent: "ask", urgency: null, needs_reply: true });
    expect(all[0]!.analysis).toBeNull();
    expect(conversationMessages(loaded, null, {})).toEqual(loaded);
  });

  it("take the flags of a chain message from its detail once read", () => {
    const chain = [chained("a", "2026-03-01T00:00:00.000Z")];
    const read = detail({ id: "a", from: { email: "a@x.example", name: null, contact_id: null }, is_read: false, is_starred: true, has_attachments: true });
    const [before] = conversationMessages([], chain, {});
    const [after] = conversationMessages([], chain, { a: { detail: read } });
    expect([before!.is_read, before!.is_starred, before!.has_attachments]).toEqual([true, false, false]);
    expect([after!.is_read, after!.is_starred, after!.has_attachments]).toEqual([false, true, true]);
  });
});
