import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../../bridge/mock";
import { installMock } from "../../bridge/mock";
import type { Decision, IndexedMessage, LedgerEvidence, Obligation, Standing, TriageStats } from "../../commands/generated";
import { decisionLines, failedReading, findQuote, readingParts, readingWarnings, standingSentence, tallyLines } from "../../lib/ledger";
import { EvidenceView } from "./EvidenceView";
import type { SuggestedInputs } from "./SuggestedView";
import { SuggestedView } from "./SuggestedView";

const entry = (over: Partial<Obligation> = {}): Obligation => ({
  id: "o1",
  chainId: "c1",
  chainTitle: "Deck",
  evidenceSubject: "Re: Deck",
  actionText: "send the deck",
  evidenceQuote: "Could you send the deck?",
  evidenceMessageId: "m1",
  owedBy: "founder@acme.io",
  ballInCourt: "me",
  dueRaw: null,
  dueAt: null,
  dueTrust: "none",
  dueAtSource: "none",
  addressed: "directly",
  confidence: 0.91,
  firstSeenAt: "2026-03-01T10:00:00.000Z",
  lastSeenAt: "2026-03-01T10:00:00.000Z",
  promotedTaskId: null,
  promotedAt: null,
  promotedBy: null,
  standing: null,
  ...over,
});

const stats = (over: Partial<TriageStats> = {}): TriageStats => ({
  considered: 3,
  read: 3,
  starved: 0,
  claimed: 4,
  kept: 2,
  unchanged: 0,
  collapsed: 0,
  withheld: 0,
  dropped: [],
  repointed: 0,
  tooOld: 0,
  unreadable: 0,
  truncated: 0,
  failed: 0,
  superseded: 0,
  route: "local",
  model: "llama3.1:8b",
  ms: 0,
  ...over,
});

describe("the ledger's sentences", () => {
  it("says each standing in the founder's words, and nothing for Kelm's reopening", () => {
    const cases: [Parameters<typeof standingSentence>[0], string | null][] = [
      [null, null],
      [{ verdict: "open", settledByPerson: true, housekeeping: false }, "you reopened this"],
      [{ verdict: "open", settledByPerson: false, housekeeping: false }, null],
      [{ verdict: "done", settledByPerson: false, housekeeping: true }, "closed for tidiness, not because it was done"],
      [{ verdict: "not_owed", settledByPerson: true, housekeeping: false }, "you said this is not owed"],
      [{ verdict: "done", settledByPerson: false, housekeeping: false }, "Kelm marked this done"],
    ];
    for (const [standing, want] of cases) expect(standingSentence(standing)).toBe(want);
  });

  it("reports a reading with only the parts that happened", () => {
    expect(readingParts(stats({ read: 1 })).join(" · ")).toBe("read 1 conversation · kept 2 of 4");
    expect(
      readingParts(stats({ starved: 2, unchanged: 1, collapsed: 1, withheld: 3, dropped: [["verbatim", 2], ["date", 1]], repointed: 1 })).join(" · "),
    ).toBe(
      "read 3 conversations · skipped 2 with too little to go on · kept 2 of 4 · 1 unchanged · 1 said twice · 3 left as you ruled them · 3 failed a check · 1 re-pointed off whoever asked",
    );
    expect(readingParts(stats({ kept: 0, tooOld: 135 })).join(" · ")).toBe(
      "read 3 conversations · kept 0 of 4 · 135 asks set aside as too old to trust: quiet for more than 21 days, past a deadline nobody mentioned, or asked more than 63 days ago",
    );
    expect(readingWarnings(stats({ read: 5, unreadable: 5 }))[0]!).toMatch(/^None of those answers came back/);
    expect(readingWarnings(stats({ read: 5, unreadable: 2, truncated: 1 }))).toEqual([
      "2 of 5 of those answers came back in a shape Kelm could not read — llama3.1:8b is a poor fit for this. Try another model before believing the count above.",
      "1 of those conversations were cut short before the model saw them — its context window is too small for this. The answers above are about a fragment.",
    ]);
  });

  it("gives a failed reading the model's reason only when its sentence lacks it", () => {
    expect(failedReading("0 kept of 2 · nothing could be read", null)).toBe("0 kept of 2 · nothing could be read");
    expect(failedReading("0 kept of 2 · nothing could be read", "Ollama is not running")).toBe(
      "0 kept of 2 · nothing could be read — Ollama is not running",
    );
    expect(failedReading("Ollama is not running", "Ollama is not running")).toBe("Ollama is not running");
  });

  it("writes the tally footer, and none with nothing accepted or dropped", () => {
    expect(tallyLines({ accepted: 0, dropped: [] }, [])).toEqual([]);
    expect(
      tallyLines({ accepted: 3, dropped: [["verbatim", 2], ["secret", 1], ["standalone", 31]] }, [
        { model: "qwen", accepted: 2, judged: 3 },
        { model: "idle", accepted: 0, judged: 0 },
      ]),
    ).toEqual([
      "Kelm has considered 37 possible obligations and kept 3.",
      "Last fortnight: 67% of 3 kept by qwen.",
      "2 set aside — their quote is not in the mail.",
      "1 set aside — they held a one-time code or a password, so Kelm kept neither.",
      "31 set aside — too vague to act on: a name and a verb, with no task in it.",
    ]);
  });

  // Every check the back end can name says what it found; only a name it does not know yet is
  // shown as a name.
  it("says what each check found in the candidates it set aside", () => {
    const guards = [
      "anchor", "verbatim", "supports", "attendance", "standalone", "date", "confidence", "shape", "step", "sliver",
      "simulation", "secret", "stake", "machine", "boilerplate", "debtor", "offer", "stranger", "report",
    ];
    const lines = tallyLines({ accepted: 1, dropped: guards.map((g): [string, number] => [g, 1]) }, []).slice(1);
    expect(lines).toHaveLength(guards.length);
    for (const [i, line] of lines.entries()) {
      expect(line, guards[i]).toMatch(/^1 set aside — \S/);
      expect(line, guards[i]).not.toContain("check named");
    }
    expect(new Set(lines).size).toBe(guards.length);
    expect(tallyLines({ accepted: 1, dropped: [["boilerplate", 4]] }, [])[1]).toBe(
      "4 set aside — their quote was a footer, a disclaimer or other text written for nobody in particular.",
    );
    expect(tallyLines({ accepted: 1, dropped: [["newcheck", 2]] }, [])[1]).toBe("2 set aside — caught by the check named “newcheck”.");
  });

  it("finds a quote across line breaks and takes its punctuation literally", () => {
    const cases: [string, string, boolean][] = [
      ["Could you send\n  the deck by Friday?", "could you send the deck", true],
      ["Is it (really) $5?", "(really) $5?", true],
      ["Is it really 5", "(really) $5?", false],
      ["a.b", "a*b", false],
      ["anything", "   ", false],
    ];
    for (const [text, quote, found] of cases) expect(findQuote(text, quote) !== null).toBe(found);
    expect(findQuote("Hi. Could you\nsend it?", "could you send")).toEqual({ start: 4, end: 18 });
  });

  it("tells Kelm's first finding apart from the ones after a closing", () => {
    const d = (over: Partial<Decision>): Decision => ({ at: "2026-03-01T00:00:00.000Z", source: "kelm", verdict: "open", housekeeping: false, note: null, ...over });
    const lines = decisionLines(
      [d({}), d({ verdict: "done" }), d({}), d({ note: "[stale]  kept" }), d({ source: "person", verdict: "not_owed", note: "q" })],
      "q",
    );
    expect(lines.map((l) => l.sentence)).toEqual([
      "Kelm found this in the conversation.",
      "Kelm read the conversation as saying this was done.",
      "Kelm found it again after it had been closed.",
      "Kelm found it again after it had been closed.",
      "You said this was never yours.",
    ]);
    expect(lines[3]!.note).toBe("kept");
    expect(lines[4]!.note).toBeNull();
  });
});

type Ledger = { entries: Obligation[]; counts: Record<string, number> };

function backend(ledger: Ledger): MockBackend {
  const mock = installMock();
  mock
    .on("ledger_page", (a) => {
      const offset = Number(a.offset);
      return ledger.entries.slice(offset, offset + Number(a.limit));
    })
    .on("ledger_tally", () => ({ accepted: 0, dropped: [] }))
    .on("ledger_counts", () => ledger.counts)
    .on("ledger_guard_window", () => [])
    .on("prepared_list", () => {
      throw "prepared_list is not available yet";
    });
  return mock;
}

const inputs = (over: Partial<SuggestedInputs> = {}): SuggestedInputs => ({
  account: "acc",
  signedIn: true,
  localOnly: false,
  onTaskAdded: () => {},
  openFilingSettings: () => {},
  ...over,
});

afterEach(() => vi.useRealTimers());

describe("the Suggested view", () => {
  it("without an account says only what to connect", () => {
    installMock();
    render(<SuggestedView {...inputs({ account: null, localOnly: true })} />);
    expect(screen.getByText(/^Connect a mailbox and Kelm will read your conversations/)).toBeTruthy();
    expect(screen.queryByRole("heading")).toBeNull();
  });

  it("keeps the list as long as what was loaded when it reads again after an action", async () => {
    const entries = Array.from({ length: 120 }, (_, i) => entry({ id: `o${i}`, actionText: `ask ${i}` }));
    const mock = backend({ entries, counts: { suggestedMine: 120, suggested: 120, total: 120 } });
    mock.on("ledger_rule", () => null);
    render(<SuggestedView {...inputs()} />);
    await screen.findByText("Showing 50 of 120.");
    expect(mock.callsOf("ledger_page")[0]!.args).toMatchObject({ account: "acc", view: "mine", offset: 0, limit: 50 });
    // Text queries: role queries over a hundred rows are slow on a loaded machine.
    fireEvent.click(screen.getByText("Show 50 more"));
    await screen.findByText("Showing 100 of 120.");
    expect(mock.callsOf("ledger_page")[1]!.args).toMatchObject({ offset: 50, limit: 50 });
    const first = document.querySelector(".ledger-entry") as HTMLElement;
    fireEvent.click(within(first).getByText("Done"));
    await screen.findByText("Marked done.");
    expect(mock.callsOf("ledger_rule")[0]!.args).toEqual({ id: "o0", verdict: "done", note: null });
    expect(mock.callsOf("ledger_page").at(-1)?.args).toMatchObject({ offset: 0, limit: 100 });
    expect(screen.getByText("Showing 100 of 120.")).toBeTruthy();
    expect(screen.getByText("Show 20 more").tagName).toBe("BUTTON");
  });

  it("reads the list again when the founder comes back from elsewhere, so a mailbox removed there takes its asks", async () => {
    const ledger = { entries: [entry(), entry({ id: "o2", actionText: "approve the invoice" })], counts: { suggestedMine: 2, total: 2 } };
    backend(ledger);
    const { rerender } = render(<SuggestedView {...inputs({ returns: 0 })} />);
    await screen.findByText("approve the invoice");
    ledger.entries = [entry()];
    ledger.counts = { suggestedMine: 1, total: 1 };
    rerender(<SuggestedView {...inputs({ returns: 1 })} />);
    await waitFor(() => expect(screen.queryByText("approve the invoice")).toBeNull());
    expect(screen.getByText("send the deck")).toBeTruthy();
  });

  it("brings an ask forward: found in its lens or among every open ask, page after page, and focused", async () => {
    const mine = Array.from({ length: 3 }, (_, i) => entry({ id: `m${i}`, actionText: `mine ${i}` }));
    const all = [...mine, ...Array.from({ length: 70 }, (_, i) => entry({ id: `t${i}`, actionText: `theirs ${i}`, ballInCourt: "them" }))];
    const cases: [string, string[]][] = [
      ["m2", ["mine"]],
      ["t65", ["mine", "all", "all"]],
    ];
    for (const [id, views] of cases) {
      const mock = backend({ entries: [], counts: { suggestedMine: 3, suggested: all.length, total: all.length } });
      mock.on("ledger_page", (a) => (a.view === "mine" ? mine : all).slice(Number(a.offset), Number(a.offset) + Number(a.limit)));
      let brought = 0;
      const { unmount } = render(<SuggestedView {...inputs({ bringForward: { id, seq: 1 }, onBrought: () => (brought += 1) })} />);
      await waitFor(() => expect(brought, id).toBe(1));
      const focused = document.activeElement as HTMLElement;
      expect(focused.closest<HTMLElement>(".ledger-entry")?.dataset.id, id).toBe(id);
      expect(mock.callsOf("ledger_page").map((c) => c.args.view), id).toEqual(views);
      unmount();
    }
  });

  it("switches Decided on and back to Your move, and shows a founder's not-owed ruling there", async () => {
    const ruled = entry({ id: "r", standing: { verdict: "not_owed", source: "person", at: "2026-03-02T10:00:00.000Z", settledByPerson: true, housekeeping: false } });
    const mock = backend({ entries: [entry()], counts: { suggestedMine: 1, decided: 1, total: 2 } });
    mock.on("ledger_page", (a) => (a.view === "decided" ? [ruled] : [entry()]));
    render(<SuggestedView {...inputs()} />);
    const decided = await screen.findByRole("button", { name: /^Decided/ });
    fireEvent.click(decided);
    await screen.findByText("you said this is not owed");
    expect(screen.getByRole("button", { name: "Reopen" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Done" })).toBeNull();
    fireEvent.click(decided);
    await waitFor(() => expect(screen.getByRole("button", { name: /^Your move/ }).getAttribute("aria-pressed")).toBe("true"));
    expect(mock.callsOf("ledger_page").map((c) => c.args.view)).toEqual(["mine", "decided", "mine"]);
  });

  it("offers Add as task only signed in, adds, reloads the task feed and says so", async () => {
    const mock = backend({ entries: [entry(), entry({ id: "o2", promotedTaskId: "t9", promotedBy: "kelm" })], counts: { suggestedMine: 2, total: 2 } });
    let added = 0;
    mock.on("obligation_to_task", () => ({ taskId: "t1" }));
    const { unmount } = render(<SuggestedView {...inputs({ signedIn: false })} />);
    await screen.findAllByRole("button", { name: "Done" });
    expect(screen.queryByRole("button", { name: "Add as task" })).toBeNull();
    unmount();
    render(<SuggestedView {...inputs({ onTaskAdded: () => (added += 1) })} />);
    await screen.findByText("Kelm added this to your task list");
    const buttons = await screen.findAllByRole("button", { name: "Add as task" });
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]!);
    fireEvent.click(buttons[0]!);
    await screen.findByText("Added as a task. It is on your task list now.");
    expect(mock.callsOf("obligation_to_task")).toHaveLength(1);
    expect(added).toBe(1);
  });

  it("shows a failed action as the trouble line and keeps the list", async () => {
    const mock = backend({ entries: [entry()], counts: { suggestedMine: 1, total: 1 } });
    mock.on("ledger_rule", () => {
      throw "index lock poisoned";
    });
    render(<SuggestedView {...inputs()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Not mine" }));
    expect((await screen.findByRole("alert")).textContent).toBe("index lock poisoned");
    expect(screen.getByRole("button", { name: "Not mine" })).toBeTruthy();
  });

  it("shows the reading's progress, then its report, and reads the list again", async () => {
    const mock = backend({ entries: [], counts: { total: 0 } });
    render(<SuggestedView {...inputs()} />);
    await screen.findByText(/^Nothing read yet\./);
    let answer: (v: unknown) => void = () => {};
    mock.on("index_triage", () => new Promise((resolve) => (answer = resolve)));
    fireEvent.click(screen.getByRole("button", { name: "Read my conversations" }));
    const button = await screen.findByRole("button", { name: "reading your conversations…" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await waitFor(() => expect(mock.callsOf("index_triage")).toHaveLength(1));
    const call = mock.callsOf("index_triage")[0]!;
    expect(call.args).toMatchObject({ limit: 15, modelName: null });
    const ch = (call.args.onEvent as Record<string, number>)["$channel"]!;
    act(() => mock.chan(ch, 0, { kind: "started", chains: 2 }));
    await screen.findByRole("button", { name: "reading 2 conversations…" });
    act(() => mock.chan(ch, 1, { kind: "chain", title: null, done: 1, of: 2 }));
    await screen.findByRole("button", { name: "a conversation — 1 of 2" });
    const loads = mock.callsOf("ledger_page").length;
    answer(stats({ read: 2, unreadable: 2 }));
    await screen.findByText("read 2 conversations · kept 2 of 4");
    expect(screen.getByText(/^None of those answers/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Read my conversations" })).toBeTruthy();
    await waitFor(() => expect(mock.callsOf("ledger_page").length).toBe(loads + 1));
  });

  it("shows a reading that could read nothing as a failure with the model's reason, not as counts", async () => {
    const mock = backend({ entries: [], counts: { total: 0 } });
    render(<SuggestedView {...inputs()} />);
    await screen.findByText(/^Nothing read yet\./);
    mock.on("index_triage", () => stats({ read: 1, claimed: 1, kept: 1 }));
    fireEvent.click(screen.getByRole("button", { name: "Read my conversations" }));
    await screen.findByText("read 1 conversation · kept 1 of 1");

    let fail: (e: unknown) => void = () => {};
    mock.on("index_triage", () => new Promise((_, reject) => (fail = reject)));
    fireEvent.click(screen.getByRole("button", { name: "Read my conversations" }));
    await waitFor(() => expect(mock.callsOf("index_triage")).toHaveLength(2));
    const ch = (mock.callsOf("index_triage")[1]!.args.onEvent as Record<string, number>)["$channel"]!;
    const crashed = 'Ollama returned 500 Internal Server Error: {"error":"model crashed"}';
    act(() => mock.chan(ch, 0, { kind: "started", chains: 2 }));
    act(() => mock.chan(ch, 1, { kind: "trouble", id: "c1", message: "llama3.1:8b returned nothing" }));
    act(() => mock.chan(ch, 2, { kind: "trouble", id: "c2", message: crashed }));
    fail("0 kept of 2 · nothing could be read");
    expect((await screen.findByRole("alert")).textContent).toBe(`0 kept of 2 · nothing could be read — ${crashed}`);
    expect(screen.queryByText(/^read \d+ conversation/)).toBeNull();
    expect(screen.getByRole("button", { name: "Read my conversations" })).toBeTruthy();
  });

  it("edits, copies and dismisses a prepared draft", async () => {
    const mock = backend({ entries: [], counts: { total: 0 } });
    let body = "Hi Dana,\nHere it is.";
    mock.on("prepared_list", () => [{ obligationId: "o1", toEmail: "dana@client.example", subject: "Deck", body, state: "fresh", reason: null, reviewNote: null }]);
    mock.on("prepared_edit", (a) => {
      body = String(a.body);
      return null;
    });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<SuggestedView {...inputs()} />);
    const box = (await screen.findByRole("textbox", { name: "Reply to dana@client.example" })) as HTMLTextAreaElement;
    expect(box.rows).toBe(3);
    fireEvent.change(box, { target: { value: "Hi Dana,\nHere it is. Best" } });
    expect(screen.queryByRole("button", { name: "Copy the reply" })).toBeNull();
    fireEvent.change(box, { target: { value: "Hi Dana,\nHere it is." } });
    fireEvent.click(screen.getByRole("button", { name: "Copy the reply" }));
    await screen.findByText("Copied. Paste it into your reply.");
    expect(writeText).toHaveBeenCalledWith("Hi Dana,\nHere it is.");
    fireEvent.change(box, { target: { value: "Shorter." } });
    fireEvent.click(screen.getByRole("button", { name: "Save my edit" }));
    await screen.findByText("Saved. Kelm will not rewrite it.");
    expect(mock.callsOf("prepared_edit")[0]!.args).toEqual({ id: "o1", subject: "Deck", body: "Shorter." });
    await waitFor(() => expect(screen.getByRole("button", { name: "Copy the reply" })).toBeTruthy());
    mock.on("prepared_dismiss", () => {
      throw { kind: "Other" };
    });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await screen.findByText("That did not work. Try again.");
  });

  it("says why there is no draft when the last drafting failed, and nothing once a draft is there", async () => {
    const mock = backend({ entries: [entry()], counts: { suggestedMine: 1, total: 1 } });
    const failed = {
      key: "prepare",
      lastRunAt: new Date(Date.now() - 3 * 60_000).toISOString(),
      lastOk: false,
      lastOutcome: "0 drafted, 1 unchanged, 0 retired of 1 waiting on you · 1 could not be drafted: the model's answer had no usable reply in it; Kelm tries again when the conversation moves on",
    };
    mock.on("prepared_list", () => []).on("pass_status", () => [{ key: "triage", lastOk: false, lastOutcome: "x", lastRunAt: null }, failed]);
    const view = render(<SuggestedView {...inputs()} />);
    expect(
      (
        await screen.findByText(
          "Kelm tried 3 minutes ago to draft your replies and could not: 0 drafted, 1 unchanged, 0 retired of 1 waiting on you · 1 could not be drafted: the model's answer had no usable reply in it; Kelm tries again when the conversation moves on.",
        )
      ).className,
    ).toMatch(/error/);
    view.unmount();
    mock.on("prepared_list", () => [{ obligationId: "o1", toEmail: "dana@client.example", subject: "Deck", body: "Hi", state: "prepared", reason: null, reviewNote: null }]);
    render(<SuggestedView {...inputs()} />);
    await screen.findByText("Ready for you");
    expect(screen.queryByText(/to draft your replies and could not/)).toBeNull();
  });

  it("leaves the drafts out while the drafts command is not there", async () => {
    backend({ entries: [entry()], counts: { suggestedMine: 1, total: 1 } });
    render(<SuggestedView {...inputs()} />);
    await screen.findByRole("button", { name: "Done" });
    expect(screen.queryByText("Ready for you")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

// A stored message of the conversation, as the evidence read answers it.
const message = (over: Partial<IndexedMessage>): IndexedMessage => ({
  id: "m",
  chainId: "c1",
  threadId: "t",
  subject: null,
  fromEmail: "",
  fromName: null,
  toEmails: [],
  receivedAt: "",
  snippet: null,
  hasBody: false,
  serverBodyState: null,
  body: null,
  intent: null,
  urgency: null,
  needsReply: null,
  ...over,
});

const evidence = (over: Partial<LedgerEvidence> = {}): LedgerEvidence => ({
  entry: entry({ dueRaw: "next week" }),
  decisions: [],
  chain: {
    id: "c1",
    account: "acc",
    key: "topic:deck",
    title: "Deck",
    messageCount: 2,
    firstMessageAt: null,
    lastMessageAt: null,
    summary: null,
    summaryThroughAt: null,
    summaryModel: null,
    summaryUpdatedAt: null,
    extractedAt: "2026-03-01T11:00:00.000Z",
    extractedModel: "qwen",
    extractedThroughAt: "2026-03-01T10:00:00.000Z",
    pendingMessages: 0,
  },
  messages: [
    message({ id: "m1", fromName: "Dana", fromEmail: "dana@client.example", receivedAt: "2026-03-01T10:00:00.000Z", subject: "Deck", body: "Hi,\nCould you send\nthe deck?", hasBody: true }),
    message({ id: "m2", fromName: null, fromEmail: "dana@client.example", receivedAt: "2026-03-02T10:00:00.000Z", subject: null }),
  ],
  ...over,
});

describe("the evidence view", () => {
  const open = (answer: unknown, act: (o: Obligation, a: string) => Promise<void> = async () => {}) => {
    const mock = installMock();
    mock.on("ledger_evidence", () => answer);
    render(<EvidenceView id="o1" back={() => {}} busy={null} act={act} signedIn />);
    return mock;
  };

  it("re-checks the quote across a line break, marks it, and counts what arrived since the read", async () => {
    const mock = open(evidence());
    await screen.findByText(/^Found, word for word/);
    expect(mock.callsOf("ledger_evidence")[0]!.args).toEqual({ id: "o1", limit: 200 });
    expect(document.querySelector(".evidence-message mark")?.textContent).toBe("Could you send\nthe deck?");
    expect(screen.getByText("“next week” — which names no single date, so Kelm resolved none rather than guessing one.")).toBeTruthy();
    expect(screen.getByText(/1 message has arrived since, and this row does not account for it\.$/)).toBeTruthy();
    expect(screen.getAllByText("after Kelm last read this")).toHaveLength(1);
    expect(screen.getByText("Nobody has ruled on this. It is a candidate Kelm found, and that is all.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^dana@client\.example/ }));
    const dialog = await screen.findByRole("dialog", { name: "(no subject)" });
    expect(within(dialog).getByText(/Its body has not been fetched yet/)).toBeTruthy();
  });

  it.each([
    ["a quote without a deadline", "Could you send the deck?", "Nobody in the conversation wrote a deadline."],
    ["a quote asking by Friday", "Could you send the deck by Friday?", "Kelm holds no deadline for this, though its quote says “by Friday”: the read that found it named none Kelm could keep."],
    ["a quote naming the end of the month", "Please sign it before the end of the month.", "Kelm holds no deadline for this, though its quote says “before the end of the month”: the read that found it named none Kelm could keep."],
  ])("says of a row without a deadline what %s gives", async (_, quote, line) => {
    open(evidence({ entry: entry({ dueRaw: null, evidenceQuote: quote }) }));
    await screen.findByText(line);
    if (line !== "Nobody in the conversation wrote a deadline.") expect(screen.queryByText("Nobody in the conversation wrote a deadline.")).toBeNull();
  });

  const finding: Decision = { verdict: "open", source: "kelm", at: "2026-03-01T11:00:00.000Z", note: null, housekeeping: false };
  const unread = { ...evidence().chain!, extractedAt: null, extractedModel: null, extractedThroughAt: null };
  it.each([
    ["its read's stamp is kept", evidence({ decisions: [finding] }), /^Kelm last read this conversation on .*, using qwen\.$/],
    ["its read's stamp was cleared since", evidence({ decisions: [finding], chain: unread }), /^Kelm read this conversation on .*; the record of that read is gone, so Kelm will read it again\.$/],
    ["only the founder ruled on its ask", evidence({ decisions: [{ ...finding, source: "person", verdict: "done" }], chain: unread }), /^Kelm has no record of reading this conversation\.$/],
  ])("says how the conversation was read when %s", async (_, answer, line) => {
    open(answer);
    const read = await screen.findByText(line);
    const panel = read.closest("details")!;
    if (answer.decisions.some((d) => d.source !== "person")) {
      expect(screen.getByText("Kelm found this in the conversation.")).toBeTruthy();
      expect(panel.textContent).not.toContain("no record of reading");
    }
  });

  const nobody = "Nobody has ruled on this. It is a candidate Kelm found, and that is all.";
  const closed: Decision = { ...finding, verdict: "done", at: "2026-03-02T11:00:00.000Z" };
  const again: Decision = { ...finding, at: "2026-03-03T11:00:00.000Z" };
  const kelmOpen: Standing = { verdict: "open", source: "kelm", at: again.at, settledByPerson: false, housekeeping: false };
  const cases: [string, Decision[], Standing, string][] = [
    ["only Kelm's finding", [finding], kelmOpen, nobody],
    ["Kelm's finding again after Kelm closed it", [finding, closed, again], kelmOpen, "Kelm holds this open: it found the ask again after it had been closed."],
    ["Kelm's finding again after the founder closed it", [finding, { ...closed, source: "person" }, again], kelmOpen, "Kelm holds this open: it found the ask again after it had been closed."],
    ["Kelm's reading it as done", [finding, closed], { ...kelmOpen, verdict: "done", at: closed.at }, "Kelm marked this done."],
  ];
  it.each(cases)("says who ruled on a row whose log holds %s", async (_, decisions, standing, line) => {
    open(evidence({ entry: entry({ standing }), decisions }));
    await screen.findByText(line);
    if (line !== nobody) expect(screen.queryByText(nobody)).toBeNull();
  });

  it("draws the marks of the conversation's summary as code", async () => {
    open(evidence({ chain: { ...evidence().chain!, summary: "About: the deck.\nStanding: asked.\nWaiting on: `you`" } }));
    const summary = (await screen.findByText(/Waiting on:/)).closest("p")!;
    expect(summary.textContent).not.toContain("`");
    expect(summary.querySelector("code")?.textContent).toBe("you");
  });

  it("says when the message changed underneath the row", async () => {
    const changed = evidence();
    changed.messages[0] = { ...changed.messages[0]!, body: "Something else entirely." };
    open(changed);
    await screen.findByText(/^Not found in the copy this machine holds\./);
    expect(document.querySelector(".evidence-message mark")).toBeNull();
  });

  it("says an erased conversation took the obligation with it", async () => {
    open(null);
    await screen.findByText(/^This obligation is no longer in the ledger\./);
  });

  it("reads the evidence again after a ruling made there", async () => {
    const ruled: string[] = [];
    const mock = open(evidence(), async (_o, a) => {
      ruled.push(a);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Done" }));
    await waitFor(() => expect(mock.callsOf("ledger_evidence")).toHaveLength(2));
    expect(ruled).toEqual(["done"]);
  });
});
