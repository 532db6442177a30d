import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../../bridge/mock";
import { installMock } from "../../bridge/mock";
import type { MailboxRow } from "../../commands/generated";
import { MailView } from "./MailView";

function row(i: number, over: Partial<MailboxRow> = {}): MailboxRow {
  return {
    id: `m${i}`,
    thread_id: `t${i}`,
    from: { name: `Sender ${i}`, email: `s${i}@example.com` },
    subject: `Subject ${i}`,
    snippet: `Snippet ${i}`,
    received_at: new Date(Date.now() - i * 60_000).toISOString(),
    is_read: true,
    is_starred: false,
    has_attachments: false,
    importance_score: null,
    analysis: null,
    ...over,
  };
}

function backend(pages: (args: Record<string, unknown>) => MailboxRow[], total = 500): MockBackend {
  return installMock()
    .on("index_mailbox", (args) => pages(args))
    .on("index_mailbox_size", () => ({ total, unanalysed: 0 }))
    .on("index_mailbox_facets", () => ({ mailboxes: [{ id: "inbox", unread: 0, total }], unreadWithoutFlags: 0 }))
    .on("pass_status", () => [])
    .on("mail_progress", () => null)
    .on("kelm_doing", () => ({ doing: [], running: [], lastModel: null }));
}

const kFirst = "The first message Kelm has seen from them.";

const draw = () =>
  render(<MailView scopes={null} localOnly={false} owner={["me@example.com"]} onSignIn={() => {}} openThreadId={null} searchFor={null} onThreadOpened={() => {}} />);

describe("the mail view", () => {
  // The back end answers in the order it was asked: what the founder waits for goes first.
  it("asks for the first page first and the size with it, and for the progress after them", async () => {
    const mock = backend(() => [row(1)]);
    draw();
    await screen.findByText("Subject 1");
    await waitFor(() => expect(mock.callsOf("kelm_doing")).toHaveLength(1));
    const asked = mock.calls.map((c) => c.cmd).filter((cmd) => !cmd.startsWith("plugin:"));
    expect(asked.slice(0, 2)).toEqual(["index_mailbox", "index_mailbox_size"]);
    expect(asked.indexOf("mail_progress")).toBeGreaterThan(1);
    expect(asked.indexOf("kelm_doing")).toBeGreaterThan(1);
  });

  it("tags rows as not read yet only once the progress read has answered with nothing", async () => {
    let answer: (value: unknown) => void = () => {};
    backend(() => [row(1), row(2)]).on("mail_progress", () => new Promise((resolve) => (answer = resolve)));
    draw();
    await screen.findByText("Subject 1");
    expect(screen.queryAllByText("not read yet")).toHaveLength(0);
    act(() => answer(null));
    await waitFor(() => expect(screen.queryAllByText("not read yet")).toHaveLength(2));
  });

  it("offers Older mail once after a full page and ends when the next page is empty", async () => {
    const mock = backend((args) => (args.beforeAt ? [] : Array.from({ length: 200 }, (_, i) => row(i))));
    draw();
    // Text queries: role queries over 200 rows are slow in this test document.
    const older = await screen.findByText("Older mail", {}, { timeout: 15_000 });
    fireEvent.click(older);
    await screen.findByText("That’s everything Kelm has.", {}, { timeout: 15_000 });
    expect(screen.queryByText("Older mail")).toBeNull();
    const paged = mock.callsOf("index_mailbox")[1];
    expect(paged?.args).toMatchObject({ limit: 200, beforeAt: expect.any(String), beforeId: "m199" });
  }, 30_000);

  it("lists spam rows that cannot be opened", async () => {
    backend((args) => ((args.filter as { mailbox?: string }).mailbox === "spam" ? [row(1)] : [row(2)]));
    draw();
    await screen.findByText("Subject 2");
    fireEvent.click(within(screen.getByRole("navigation", { name: "Mailboxes" })).getByRole("button", { name: /^Spam/ }));
    await screen.findByText("Subject 1");
    expect(screen.queryByRole("button", { name: /Subject 1/ })).toBeNull();
  });

  it("opens a conversation of the loaded rows of its thread and closes it on Escape", async () => {
    const mock = backend(() => [row(1, { thread_id: "t" }), row(2, { thread_id: "t" }), row(3)]);
    mock.on("email", (args) => ({ id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "", body_text: `Body of ${args.id}` }));
    mock.on("index_chain_of", () => null);
    draw();
    fireEvent.click(await screen.findByRole("button", { name: /Subject 1/ }));
    await screen.findByText("Body of m1");
    await screen.findByText("Body of m2");
    expect(mock.callsOf("email").map((c) => c.args.id).sort()).toEqual(["m1", "m2"]);
    expect(screen.getByText(/· 2 messages$/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("article", { name: "Conversation" })).toBeNull());
  });

  it("says in a message set aside for its size why its text is not there, and nothing of text still to come", async () => {
    const mock = backend(() => [row(1, { thread_id: "t" }), row(2, { thread_id: "t" })]);
    mock.on("email", (args) => ({
      id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "",
      body_text: args.id === "m1" ? null : `Body of ${args.id}`, body_state: args.id === "m1" ? "too_large" : "available",
    }));
    mock.on("index_chain_of", () => null);
    draw();
    fireEvent.click(await screen.findByRole("button", { name: /Subject 1/ }));
    await screen.findByText("Body of m2");
    const large = document.querySelector<HTMLElement>('.turn[data-message="m1"]')!;
    await waitFor(() => expect(within(large).getByText(/^Kelm set this message aside: it is larger than the 64 MiB Kelm reads of one message/)).toBeTruthy());
    expect(screen.queryByText(/still filling in/)).toBeNull();
  });

  it("shows every message of the conversation's chain, also those the list has not loaded", async () => {
    const mock = backend(() => [row(1, { thread_id: "t" }), row(3)]);
    const older = new Date(Date.now() - 3_600_000).toISOString();
    mock.on("email", (args) => ({
      id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "", body_text: `Body of ${args.id}`,
      is_read: args.id !== "sent", is_starred: false, has_attachments: false,
    }));
    mock.on("index_chain_of", () => ({ id: "c1", title: "Subject 1", summary: null, summaryModel: null, messageCount: 2, pendingMessages: 0 }));
    mock.on("index_chain", (args) => ({
      chain: { id: args.id },
      messages: [
        { id: "sent", threadId: "t", subject: "Subject 0", fromEmail: "me@example.com", fromName: "Me", receivedAt: older, snippet: "first", intent: null, urgency: null, needsReply: null },
        { id: "m1", threadId: "t", subject: "Subject 1", fromEmail: "s1@example.com", fromName: "Sender 1", receivedAt: row(1).received_at, snippet: null, intent: null, urgency: null, needsReply: null },
      ],
    }));
    draw();
    fireEvent.click(await screen.findByRole("button", { name: /Subject 1/ }));
    await screen.findByText("Body of sent");
    await screen.findByText("Body of m1");
    expect(mock.callsOf("index_chain")[0]?.args).toEqual({ id: "c1" });
    expect(screen.getByText("Me, Sender 1 · 2 messages")).toBeTruthy();
    await screen.findByText("Kelm reads this as one conversation of 2 messages.");
    const turns = [...document.querySelectorAll<HTMLElement>(".turn")];
    expect(turns.map((t) => t.dataset.message)).toEqual(["sent", "m1"]);
    // Its flags come from its detail, as the list's rows bring theirs.
    await waitFor(() => expect(turns[0]!.className).toBe("turn unread"));
  });

  // The founder's own reply is the conversation's loaded row; the person's messages come from its
  // chain alone, so the list has loaded nothing from them.
  it.each([
    ["five messages from them in the conversation", 5, "Nothing else from them in what is loaded."],
    ["one message from them in the conversation", 1, "The first message Kelm has seen from them."],
  ])("says what Recent mail holds for a person with %s", async (_, theirs, line) => {
    const mock = backend(() => [row(1, { thread_id: "t", from: { name: "Me", email: "me@example.com" }, subject: "Re: the loan" })]);
    mock.on("email", (args) => ({ id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "", body_text: `Body of ${args.id}` }));
    mock.on("index_chain_of", () => ({ id: "c1", title: "The loan", summary: null, summaryModel: null, messageCount: theirs + 1, pendingMessages: 0 }));
    const from = (i: number) => ({
      id: `raj${i}`, threadId: "t", subject: "The loan", fromEmail: "raj@seedfund.example", fromName: "Raj Patel",
      receivedAt: new Date(Date.now() - (10 - i) * 3_600_000).toISOString(), snippet: null, intent: null, urgency: null, needsReply: null,
    });
    mock.on("index_chain", () => ({
      chain: { id: "c1" },
      messages: [
        ...Array.from({ length: theirs }, (_, i) => from(i)),
        { id: "m1", threadId: "t", subject: "Re: the loan", fromEmail: "me@example.com", fromName: "Me", receivedAt: row(1).received_at, snippet: null, intent: null, urgency: null, needsReply: null },
      ],
    }));
    draw();
    fireEvent.click(await screen.findByRole("button", { name: /Re: the loan/ }));
    await screen.findByText("Body of raj0");
    const side = await screen.findByRole("region", { name: "About Raj Patel" });
    await within(side).findByText(line);
    expect(side.textContent).not.toContain(line === kFirst ? "Nothing else" : kFirst);
  });

  it("draws the marks of Kelm's summary as code, never as backticks", async () => {
    const mock = backend(() => [row(1, { thread_id: "t", analysis: { summary: "Asks `you` for the deck", intent: null, urgency: null, needs_reply: true } })]);
    mock.on("email", (args) => ({ id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "", body_text: `Body of ${args.id}` }));
    mock.on("index_chain_of", () => ({
      id: "c1", title: "Subject 1", summary: "About: the deck.\nStanding: asked twice.\nWaiting on: `you`", summaryModel: "llama3.1:8b", messageCount: 1, pendingMessages: 0,
    }));
    mock.on("index_chain", () => ({ chain: { id: "c1" }, messages: [] }));
    draw();
    const listed = await screen.findByRole("button", { name: /Subject 1/ });
    expect(listed.textContent).toContain("Asks you for the deck");
    expect(listed.textContent).not.toContain("`");
    fireEvent.click(listed);
    const understood = await screen.findByRole("region", { name: "What Kelm understood" });
    await within(understood).findByText(/Waiting on:/);
    expect(understood.textContent).not.toContain("`");
    expect([...understood.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["you"]);
    const read = screen.getByRole("complementary", { name: "Who this is" });
    expect(read.textContent).toContain("Asks you for the deck");
    expect(read.textContent).not.toContain("`");
  });

  it("lists each connected mailbox and reads the one chosen, its counts and progress too", async () => {
    const mock = backend((args) => ((args.filter as { account?: string }).account === "b" ? [row(7)] : [row(1)]));
    mock.on("mail_accounts", () => [
      { id: "a", provider: "imap", address: "founder@acme.example", lastSyncAt: null, imapHost: null },
      { id: "b", provider: "imap", address: "sales@acme.example", lastSyncAt: null, imapHost: null },
    ]);
    draw();
    await screen.findByText("Subject 1");
    const nav = screen.getByRole("navigation", { name: "Mailboxes" });
    const second = await within(nav).findByRole("button", { name: "sales@acme.example" });
    expect(within(nav).getByRole("button", { name: "founder@acme.example" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(second);
    await screen.findByText("Subject 7");
    expect(screen.queryByText("Subject 1")).toBeNull();
    expect(second.getAttribute("aria-pressed")).toBe("true");
    const last = (cmd: string) => mock.callsOf(cmd)[mock.callsOf(cmd).length - 1]?.args;
    expect(last("index_mailbox")).toMatchObject({ filter: { account: "b" } });
    await waitFor(() => expect(last("index_mailbox_size")).toEqual({ account: "b" }));
    await waitFor(() => expect(last("index_mailbox_facets")).toEqual({ account: "b" }));
    await waitFor(() => expect(last("mail_progress")).toEqual({ account: "b" }));
    // The narrow window's select box offers the same choice.
    const select = screen.getByRole("combobox", { name: "Account" });
    fireEvent.change(select, { target: { value: "a" } });
    await screen.findByText("Subject 1");
  });

  it("names the other mailbox's matches beside this one's, and ends this mailbox's list as its own", async () => {
    const mock = backend((args) => {
      const filter = args.filter as { account?: string; query?: string };
      if (!filter.query) return [row(1)];
      return filter.account === "b" ? [row(7, { subject: "Signed contract" })] : [row(2, { subject: "Contract draft" })];
    });
    mock.on("mail_accounts", () => [
      { id: "a", provider: "imap", address: "founder@acme.example", lastSyncAt: null, imapHost: null },
      { id: "b", provider: "imap", address: "sales@acme.example", lastSyncAt: null, imapHost: null },
    ]);
    draw();
    await screen.findByText("Subject 1");
    await within(screen.getByRole("navigation", { name: "Mailboxes" })).findByRole("button", { name: "sales@acme.example" });
    fireEvent.change(screen.getByRole("searchbox", { name: "Search every message on this machine" }), { target: { value: "contract" } });
    fireEvent.click(screen.getByRole("button", { name: "Search" }));
    await screen.findByText("Contract draft");
    await screen.findByText("Not only this mailbox: sales@acme.example has 1 message with “contract” too.");
    expect(screen.getByText("That’s everything that matches in this mailbox.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show them in sales@acme.example" }));
    await screen.findByText("Signed contract");
  });

  it("offers in the narrow select box only the boxes the mailbox has, Gmail's tabs only with mail in them", async () => {
    const mock = backend(() => [row(1)]);
    const labels = () =>
      [...(screen.getByRole("combobox", { name: "Mailbox" }) as HTMLSelectElement).options].map((o) => o.textContent);
    mock.on("index_mailbox_facets", () => ({ mailboxes: [{ id: "inbox", unread: 0, total: 500 }], unreadWithoutFlags: 0 }));
    draw();
    await screen.findByText("Subject 1");
    await waitFor(() => expect(labels()).toContain("People"));
    expect(labels()).toEqual(["Inbox", "Starred", "Sent", "Spam", "All mail", "People", "Alerts", "Calendar"]);
    cleanup();
    mock.on("index_mailbox_facets", () => ({ mailboxes: [{ id: "inbox", unread: 0, total: 500 }, { id: "promotions", unread: 2, total: 9 }], unreadWithoutFlags: 0 }));
    draw();
    await screen.findByText("Subject 1");
    await waitFor(() => expect(labels()).toContain("Promotions"));
    expect(labels()).not.toContain("Updates");
  });

  it("searches all mail for a text the shell asks for", async () => {
    const mock = backend((args) => ((args.filter as { query?: string }).query === "Raj" ? [row(3, { subject: "From Raj" })] : [row(1)]));
    const { rerender } = draw();
    await screen.findByText("Subject 1");
    let taken = 0;
    rerender(<MailView scopes={null} localOnly={false} owner={["me@example.com"]} onSignIn={() => {}} openThreadId={null} searchFor={{ text: "Raj", seq: 1 }} onThreadOpened={() => (taken += 1)} />);
    await screen.findByText("From Raj");
    expect(mock.callsOf("index_mailbox").at(-1)!.args).toMatchObject({ filter: { query: "Raj", mailbox: null } });
    expect((screen.getByRole("searchbox", { name: "Search every message on this machine" }) as HTMLInputElement).value).toBe("Raj");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("All mail");
    expect(taken).toBe(1);
  });

  it("follows the mail after a pass ran: new rows on top, the older pages kept, the count new", async () => {
    let total = 201;
    const all = () => Array.from({ length: total }, (_, i) => row(i - (total - 201)));
    const mock = backend((args) => {
      const rows = all();
      const at = args.beforeAt as string | undefined;
      const from = at ? rows.findIndex((r) => r.id === args.beforeId) + 1 : 0;
      return rows.slice(from, from + 200);
    });
    mock.on("index_mailbox_size", () => ({ total, unanalysed: 0 }));
    mock.on("index_mailbox_facets", () => ({ mailboxes: [{ id: "inbox", unread: 0, total }], unreadWithoutFlags: 0 }));
    draw();
    fireEvent.click(await screen.findByText("Older mail", {}, { timeout: 15_000 }));
    await screen.findByText("That’s everything Kelm has.", {}, { timeout: 15_000 });
    expect(screen.getByText("201 messages")).toBeTruthy();
    total = 203;
    act(() => mock.emit("kelm://pass-ran", ["mail", "2 new"]));
    await screen.findByText("203 messages", {}, { timeout: 15_000 });
    await waitFor(() => expect(document.querySelectorAll(".mail-block").length).toBeGreaterThan(0));
    const listed = () => [...document.querySelectorAll<HTMLElement>(".mail-block")].reduce((n, b) => n + Number(b.dataset.rows), 0);
    await waitFor(() => expect(listed()).toBe(203));
    expect(screen.getByText("That’s everything Kelm has.")).toBeTruthy();
  }, 30_000);

  it("says what a refresh met when a mailbox could not be read, not that it checked", async () => {
    const mock = backend(() => [row(1)]);
    mock.on("index_sync", () => {
      throw "local-only mode is on";
    });
    mock.on("mail_accounts", () => [{ id: "a", provider: "imap", address: "founder@acme.example", lastSyncAt: null, imapHost: null }]);
    mock.on("mail_sync_local", (args) => {
      const ch = (args.onEvent as Record<string, number>)["$channel"]!;
      mock.chan(ch, 0, { kind: "trouble", step: "fetch", message: "Connection refused." });
      mock.chanEnd(ch, 1);
      return [];
    });
    draw();
    await screen.findByText("Subject 1");
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await screen.findByText("Kelm could not check your mail just now: Connection refused.");
    expect(screen.queryByText("checked just now")).toBeNull();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeTruthy();
  });

  it("says when the scheduled mail pass last failed", async () => {
    const mock = backend(() => [row(1)]);
    mock.on("pass_status", () => [{ key: "mail", lastRunAt: new Date().toISOString(), lastOk: false, lastOutcome: "0 new · connection refused" }]);
    draw();
    await screen.findByText("Kelm tried to read your mail just now and could not: 0 new · connection refused.");
    expect(mock.callsOf("pass_status").length).toBeGreaterThan(0);
  });

  it("shows a search with no hits as no matches, with the query", async () => {
    backend((args) => ((args.filter as { query?: string }).query ? [] : [row(1)]));
    draw();
    const search = await screen.findByRole("searchbox", { name: "Search every message on this machine" });
    fireEvent.change(search, { target: { value: "nothing" } });
    fireEvent.submit(search.closest("form")!);
    await screen.findByText("0 matches for “nothing”");
    await screen.findByText("Nothing here matches that.");
  });

  it("takes no longer search than the back end does and says what a refused search met", async () => {
    const refusal = "A search can be at most 1,000 characters long. Shorten it and search again.";
    backend((args) => {
      if ((args.filter as { query?: string }).query) throw new Error(refusal);
      return [row(1)];
    });
    draw();
    const search = await screen.findByRole("searchbox", { name: "Search every message on this machine" });
    expect(search.getAttribute("maxlength")).toBe("1000");
    expect(screen.queryByText(refusal)).toBeNull();
    fireEvent.change(search, { target: { value: "board pack" } });
    fireEvent.submit(search.closest("form")!);
    expect((await screen.findByText(refusal)).getAttribute("role")).toBe("status");
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await screen.findByText("Subject 1");
    expect(screen.queryByText(refusal)).toBeNull();
  });

  it("says it is reading a search until its answer comes, never the list before it under the new words", async () => {
    let answer: (rows: MailboxRow[]) => void = () => {};
    backend((args) =>
      (args.filter as { query?: string }).query ? (new Promise((resolve) => (answer = resolve)) as unknown as MailboxRow[]) : [row(1)],
    );
    draw();
    await screen.findByText("Subject 1");
    // Every text the count line shows on the way, also those a later drawing replaced at once.
    const line = document.querySelector(".mail-count")!;
    const shown: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "characterData" && r.oldValue !== null) shown.push(r.oldValue);
        for (const n of r.removedNodes) shown.push(n.textContent ?? "");
      }
    });
    watch.observe(line, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
    const search = screen.getByRole("searchbox", { name: "Search every message on this machine" });
    fireEvent.change(search, { target: { value: "nothing" } });
    fireEvent.submit(search.closest("form")!);
    await screen.findByText("Reading…");
    await act(async () => answer([]));
    await screen.findByText("0 matches for “nothing”");
    await new Promise((resolve) => setTimeout(resolve, 0));
    watch.disconnect();
    expect(shown.filter((text) => text.includes("“nothing”"))).toEqual([]);
  });
});

// The browser's observer as the list uses it: the test says which blocks are near the view.
class FakeObserver {
  static last: FakeObserver | null = null;
  readonly watched = new Set<Element>();
  constructor(readonly callback: IntersectionObserverCallback) {
    FakeObserver.last = this;
  }
  observe(element: Element) {
    this.watched.add(element);
  }
  unobserve(element: Element) {
    this.watched.delete(element);
  }
  disconnect() {
    this.watched.clear();
  }
  // What the browser would say of every box, to the observer watching them: a block is near the
  // view or not; a gap is either not near or reaches near the view over a stretch from its own top
  // (its top at 0). Waits until the list watches every box: it starts watching after the rows are
  // drawn, and a render may replace the observer in the meantime.
  static async report(near: (box: HTMLElement) => boolean | { top: number; bottom: number }, height = 900) {
    let observer: FakeObserver | null = null;
    await waitFor(() => {
      observer = FakeObserver.last;
      expect([...document.querySelectorAll(".mail-block")].every((box) => observer?.watched.has(box))).toBe(true);
    });
    const entries = [...document.querySelectorAll<HTMLElement>(".mail-block")].map((box) => {
      const seen = near(box);
      const stretch = typeof seen === "object" ? seen : { top: 0, bottom: 0 };
      return { target: box, isIntersecting: seen !== false, boundingClientRect: { top: 0, height }, intersectionRect: stretch } as unknown as IntersectionObserverEntry;
    });
    const watching = observer as unknown as FakeObserver;
    act(() => watching.callback(entries, watching as unknown as IntersectionObserver));
  }
}

// The boxes of the list as [rows, height], a drawn block's height left to its rows.
const boxes = () => [...document.querySelectorAll<HTMLElement>(".mail-block")].map((b) => [b.dataset.rows, b.style.height]);
const gapOf = (box: HTMLElement) => box.dataset.gap !== undefined;
// Blocks whose first row is one of `ids` are near; every gap is not.
const nearBlocks = (...ids: string[]) => (box: HTMLElement) => !gapOf(box) && ids.includes((box.dataset.block ?? "").split(":")[0]!);

describe("the mail view's rows out of view", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  const drawnRows = () => [...document.querySelectorAll<HTMLElement>(".mail-row")].map((r) => r.dataset.id);
  const pages = (args: Record<string, unknown>) => {
    const start = args.beforeId ? Number(String(args.beforeId).slice(1)) + 1 : 0;
    return start >= 400 ? [] : Array.from({ length: 200 }, (_, i) => row(start + i));
  };

  it("leave the document for one box of their height per run, and come back near the view", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    backend(pages);
    draw();
    await screen.findByText("Older mail", {}, { timeout: 15_000 });
    // The first fifty rows come in two blocks, the first about a window's height of rows, drawn at
    // once; the rest of the first page is one box at the estimated height per row.
    await FakeObserver.report(nearBlocks("m0"));
    expect(drawnRows()).toEqual(Array.from({ length: 20 }, (_, i) => `m${i}`));
    expect(boxes()).toEqual([["20", ""], ["180", `${180 * 60}px`]]);
    const headings = screen.getAllByRole("heading", { level: 2 });
    expect(headings.length).toBeGreaterThan(0);
    const first = document.querySelector(".mail-block")!;
    expect(headings.every((h) => first.contains(h))).toBe(true);

    // Paging adds blocks; the page's rows in view are drawn, those that leave the view leave the
    // document and join the box beside them, at the height they had.
    fireEvent.click(screen.getByText("Older mail"));
    await waitFor(() => expect(boxes().reduce((n, [rows]) => n + Number(rows), 0)).toBe(400));
    // Scrolled to the end: the two blocks at the bottom of the gap under the drawn ones, each at
    // the estimated 60 pixels per row (the gap holds 7 blocks of 3000 pixels), come near.
    expect(boxes()).toEqual([["20", ""], ["30", ""], ["350", "21000px"]]);
    await FakeObserver.report((box) => gapOf(box) && { top: 15001, bottom: 21000 });
    expect(drawnRows()).toEqual(Array.from({ length: 100 }, (_, i) => `m${300 + i}`));
    const before = boxes();
    expect(before.slice(-2)).toEqual([["50", ""], ["50", ""]]);
    expect(before.slice(0, -2).every(([, h]) => h !== "")).toBe(true);
    expect(before).toHaveLength(3);

    // A row with the keyboard focus stays, though its block leaves the view.
    await FakeObserver.report(nearBlocks("m350"));
    const focused = screen.getByRole("button", { name: /Subject 399/ });
    focused.focus();
    await FakeObserver.report(() => false);
    expect(drawnRows()).toEqual(Array.from({ length: 50 }, (_, i) => `m${350 + i}`));
    expect(document.activeElement).toBe(focused);
    expect(boxes()).toEqual([["350", expect.stringMatching(/px$/)], ["50", ""]]);
  }, 30_000);

  it("draw the blocks a gap brings near, at their place in it, when scrolled back", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    backend(pages);
    draw();
    await screen.findByText("Older mail", {}, { timeout: 15_000 });
    fireEvent.click(screen.getByText("Older mail"));
    await waitFor(() => expect(boxes().reduce((n, [rows]) => n + Number(rows), 0)).toBe(400));
    // Every block has been near the view and left it, each measured at 900 pixels as it left.
    await FakeObserver.report(() => ({ top: 0, bottom: 1e9 }));
    expect(drawnRows()).toHaveLength(400);
    await FakeObserver.report(() => false);
    expect(drawnRows()).toEqual([]);
    expect(boxes()).toEqual([["400", `${9 * 900}px`]]);

    // Scrolling back up to the fourth and fifth blocks: the gap reaches the view from 3000 to
    // 3700 pixels below its top, in the fourth block (2700–3600) and the fifth (3600–4500).
    await FakeObserver.report(() => ({ top: 3000, bottom: 3700 }), 900);
    expect(drawnRows()).toEqual(Array.from({ length: 100 }, (_, i) => `m${100 + i}`));
    expect(boxes()).toEqual([["100", "2700px"], ["50", ""], ["50", ""], ["200", "3600px"]]);
    // The gap above, reached at its bottom edge, brings its last block.
    await FakeObserver.report((box) => (gapOf(box) && box === document.querySelector(".mail-block") ? { top: 2700, bottom: 2700 } : !gapOf(box)));
    expect(drawnRows()).toEqual(Array.from({ length: 150 }, (_, i) => `m${50 + i}`));
    expect(boxes()).toEqual([["50", "1800px"], ["50", ""], ["50", ""], ["50", ""], ["200", "3600px"]]);
  }, 30_000);

  it("give the focus back to the row a closed conversation was opened from", async () => {
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    const mock = backend(pages);
    mock.on("email", (args) => ({ id: args.id, thread_id: "t", subject: "s", from: { email: "x", name: null }, received_at: "", body_text: `Body of ${args.id}` }));
    mock.on("index_chain_of", () => null);
    draw();
    await screen.findByText("Older mail", {}, { timeout: 15_000 });
    await FakeObserver.report(() => ({ top: 0, bottom: 1e9 }));
    await FakeObserver.report(nearBlocks("m100"));
    fireEvent.click(screen.getByRole("button", { name: /Subject 120/ }));
    await screen.findByText("Body of m120");
    expect(document.querySelectorAll(".mail-row")).toHaveLength(0);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(document.activeElement?.textContent).toContain("Subject 120"));
    // The blocks measured before stand in for their rows at once, so the list keeps its length.
    expect(boxes()).toEqual([["100", "2700px"], ["50", ""], ["50", "900px"]]);
  }, 30_000);
});
