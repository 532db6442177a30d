import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Chain } from "../../commands/generated";
import { installMock } from "../../bridge/mock";
import type { AskSeen, DraftSeen } from "./day";
import { acceptBrief, boldRuns, briefTrouble, closingStrip, coverageNote, daySummary, localTop, plainSummary, shorten, spine } from "./day";
import { DayView } from "./DayView";

const draft = (id: string, over: Partial<DraftSeen> = {}): DraftSeen => ({ obligationId: id, toEmail: "dana@x", subject: "Deck", state: "ready", ...over });
const ask = (id: string, over: Partial<AskSeen> = {}): AskSeen => ({
  id,
  chainId: "c1",
  standing: null,
  ballInCourt: "me",
  owedBy: "founder@acme.example",
  promotedTaskId: null,
  actionText: `Do ${id}`,
  evidenceQuote: "Could you?",
  dueRaw: null,
  ...over,
});
const chain = (id: string, over: Partial<Chain> = {}) => ({ id, title: `Chain ${id}`, summary: null, messageCount: 1, lastMessageAt: null, ...over }) as unknown as Chain;
const brief = (over = {}) => ({
  id: "local:2026-03-02",
  for_date: "2026-03-02",
  headline: "Two things **need you** today",
  content: "Dana wants the **deck**. The rest can wait.",
  generated_at: "2026-03-02T06:05:00.000Z",
  is_today: true,
  coverage: null,
  ...over,
});

describe("the day line", () => {
  it("shows three drafts, one ask and two conversations from three drafts and five asks", () => {
    const items = spine([draft("d1"), draft("d2"), draft("d3"), draft("d4")], ["a1", "a2", "a3", "a4", "a5"].map((id) => ask(id)), ["c1", "c2", "c3"].map((id) => chain(id)));
    expect(items.map((i) => i.kind)).toEqual(["draft", "draft", "draft", "ask", "conversation", "conversation"]);
  });

  it("never lists an ask whose draft is shown, that is on the task list, settled, or not the founder's move", () => {
    const asks = [
      ask("d1"),
      ask("t", { promotedTaskId: "task-1" }),
      ask("s", { standing: { verdict: "done" } }),
      ask("o", { standing: { verdict: "open" } }),
      ask("them", { ballInCourt: "them" }),
    ];
    const items = spine([draft("d1")], asks, []);
    expect(items.map((i) => (i.kind === "ask" ? i.ask.id : i.kind))).toEqual(["draft", "o"]);
  });

  it("takes whose move a conversation waits on from the ledger's open asks in it, never from the model", () => {
    const summary = "About: the lease.\nStanding: the draft is out.\nWaiting on: `you`";
    const lines = "About: the lease.\nStanding: the draft is out.";
    const cases: [string, AskSeen[], string][] = [
      ["no ask in the conversation", [ask("x", { chainId: "c2" })], lines],
      ["the founder's open ask", [ask("a", { ballInCourt: "them", owedBy: "dana@client.example" }), ask("b")], `${lines}\nWaiting on: you`],
      ["their open ask", [ask("a", { ballInCourt: "them", owedBy: " dana@client.example " })], `${lines}\nWaiting on: dana@client.example`],
      ["the founder's ask settled", [ask("a", { standing: { verdict: "not_owed" } })], lines],
      ["a shared ask", [ask("a", { ballInCourt: "shared", owedBy: "both" })], lines],
    ];
    for (const [name, asks, want] of cases) expect(daySummary(summary, "c1", asks), name).toBe(want);
    expect(daySummary("About: x.\nwaiting ON : `Dana`", "c9", [])).toBe("About: x.");
  });

  it("never shows a conversation waiting on the founder below an accent that says none of the asks are theirs", async () => {
    const backend = installMock();
    backend
      .on("brief", () => null)
      .on("pass_status", () => [])
      .on("prepared_list", () => [])
      .on("ledger_list", () => [ask("a", { chainId: "c1", ballInCourt: "them", owedBy: "dana@client.example" })])
      .on("index_chains", () => [chain("c1", { summary: "About: the deck.\nWaiting on: `you`" }), chain("c2", { summary: "About: lunch.\nWaiting on: `you`" })])
      .on("index_stats", () => ({ chains: 2, extractedChains: 2 }))
      .on("ledger_counts", () => ({ open: 1, mine: 0, suggested: 1 }));
    render(<DayView scopes={null} localOnly account="acc" signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText("None of them are yours.")).toBeTruthy();
    expect(await screen.findByText("About: the deck. Waiting on: dana@client.example")).toBeTruthy();
    expect(screen.getByText("About: lunch.")).toBeTruthy();
    expect(screen.queryByText(/Waiting on: you/)).toBeNull();
  });

  it("shows a summary's code marks as plain text", () => {
    const cases: [string, string][] = [
      ["About: the lease.\nStanding: signed.\nWaiting on: `you`", "About: the lease.\nStanding: signed.\nWaiting on: you"],
      ["Waiting on: `nobody`.", "Waiting on: nobody."],
      ["Waiting on: `Dana` and `Lee`", "Waiting on: Dana and Lee"],
      ["Waiting on: `you", "Waiting on: you"],
      ["No marks at all", "No marks at all"],
    ];
    for (const [summary, want] of cases) expect(plainSummary(summary), summary).toBe(want);
  });

  it("shortens at the last space beyond 60 % of the limit, else at the limit", () => {
    const at100 = `${"a".repeat(100)} ${"b".repeat(199)}`;
    expect(shorten(at100, 160)).toBe(`${"a".repeat(100)}…`);
    const at90 = `${"a".repeat(90)} ${"b".repeat(209)}`;
    expect(shorten(at90, 160)).toBe(`${at90.slice(0, 160)}…`);
    expect(shorten("  short\n\n text ", 160)).toBe("short text");
  });

  it("closes with how much Kelm has read and why not the rest", () => {
    const stats = { chains: 12, extractedChains: 9 } as never;
    const now = new Date("2026-03-02T10:00:00.000Z");
    const triage = { key: "triage", lastOk: false, lastOutcome: "the model is not running", lastRunAt: "2026-03-02T09:40:00.000Z" } as never;
    const strip = closingStrip(stats, triage, now);
    expect(`${strip.lead} Kelm has read ${strip.read}${strip.tail}`).toBe(
      "That is the top of it. Kelm has read 9 of 12 conversations on this computer, and has 3 still to read. It could not read the rest 20 minutes ago: the model is not running.",
    );
    // An outcome that ends its own sentence is not given a second full stop.
    const ended = closingStrip(stats, { ...(triage as object), lastOutcome: "Set up can install it in one click." } as never, now);
    expect(ended.tail.endsWith(": Set up can install it in one click.")).toBe(true);
    const none = closingStrip(null, undefined, now);
    expect(`${none.lead} Kelm has read ${none.read}${none.tail}`).toBe("Nothing yet. Kelm has read 0 of 0 conversations on this computer.");
  });
});

describe("the top half", () => {
  it("accepts a brief only in its promised form", () => {
    expect(acceptBrief(brief())).not.toBeNull();
    for (const bad of [null, [brief()], { ...brief(), is_today: "yes" }, { ...brief(), headline: 3 }, { ...brief(), content: undefined }]) {
      expect(acceptBrief(bad)).toBeNull();
    }
  });

  it("emphasises each shortest run between double asterisks", () => {
    expect(boldRuns("a **b** c **d**")).toEqual([
      { text: "a ", bold: false },
      { text: "b", bold: true },
      { text: " c ", bold: false },
      { text: "d", bold: true },
    ]);
    expect(boldRuns("no ** close")).toEqual([{ text: "no ** close", bold: false }]);
  });

  it("notes the sources that were not read completely", () => {
    expect(coverageNote({ owed: { reading: "complete" }, calendar: { reading: "unavailable", reason: "not signed in" } })).toBe(
      "Not everything was read for this brief: calendar couldn’t be read (not signed in).",
    );
    expect(coverageNote({ mail: { reading: "partial" }, tasks: { reading: "not_checked" }, owed: { reading: "stale" } })).toBe(
      "Not everything was read for this brief: what is owed not read since yesterday; mail partly read; tasks not read.",
    );
    expect(coverageNote({ mail: { reading: "complete" } })).toBeNull();
  });

  it("says why there is no brief when its pass failed, and whether Set up fixes it", () => {
    const pass = (lastOk: boolean | null, lastOutcome: string | null) => ({ key: "brief", lastOk, lastOutcome, lastRunAt: null }) as never;
    const cases: [ReturnType<typeof pass> | undefined, { says: string; setUp: boolean } | null][] = [
      [undefined, null],
      [pass(true, "today's brief written"), null],
      [pass(false, null), null],
      [
        pass(false, "could not write the brief: Ollama does not have `qwen3:8b`. Run `ollama pull qwen3:8b`."),
        {
          says: "There is no brief because Kelm could not write it: Ollama does not have qwen3:8b. Run ollama pull qwen3:8b. Set up shows what is missing and gets it.",
          setUp: true,
        },
      ],
      [
        pass(false, "could not write the brief: no index"),
        { says: "There is no brief because Kelm could not write it: no index. Try again once that is fixed.", setUp: false },
      ],
    ];
    for (const [status, want] of cases) expect(briefTrouble(status)).toEqual(want);
  });

  it("writes the local top half from the index and the ledger", () => {
    const stats = { chains: 3, extractedChains: 2 } as never;
    expect(localTop(false, stats, { open: 2, mine: 1 })).toMatchObject({ heading: "2 asks from your mail are open.", accent: "1 is your move." });
    expect(localTop(false, stats, { open: 1, mine: 0 })).toMatchObject({ heading: "1 ask from your mail is open.", accent: "None of them are yours." });
    expect(localTop(false, stats, { open: 0 })).toMatchObject({ heading: "Nothing is waiting on you." });
    expect(localTop(false, stats, null)).toMatchObject({ heading: "3 conversations on this machine.", accent: "Kelm has read 2.", line: "3 conversations in the index on this machine, 2 of them read." });
    expect(localTop(false, null, null).heading).toBe("No mail on this machine yet.");
  });

  it("says how many asks the age rule set aside and why, only where it set some aside", () => {
    const stats = { chains: 140, extractedChains: 140 } as never;
    const why = "quiet for more than 21 days, past a deadline nobody mentioned, or asked more than 63 days ago.";
    const cases: [boolean, Parameters<typeof localTop>[2], string | null][] = [
      [false, { open: 2, mine: 1, tooOld: 135 }, `Kelm set aside 135 asks as too old to trust: ${why}`],
      [false, { open: 0, mine: 0, tooOld: 1 }, `Kelm set aside 1 ask as too old to trust: ${why}`],
      [false, { open: 2, mine: 1, tooOld: 0 }, null],
      [false, { open: 2, mine: 1 }, null],
      [false, null, null],
      [true, { open: 2, mine: 1, tooOld: 4 }, null],
    ];
    for (const [loading, counts, want] of cases) expect(localTop(loading, stats, counts).setAside).toBe(want);
    // With asks set aside, what Kelm did not find is anything still owed.
    const accents: [Parameters<typeof localTop>[1], string][] = [
      [stats, "Kelm found nothing your mail still asks of you."],
      [{ chains: 3, extractedChains: 2 } as never, "Kelm found nothing still owed in the 2 it has read, with 1 still to read."],
    ];
    for (const [read, want] of accents) expect(localTop(false, read, { open: 0, tooOld: 4 }).accent).toBe(want);
  });

  it("never says nothing is waiting before a conversation has been read, and says what reading needs", () => {
    const unread = { chains: 1185, extractedChains: 0 } as never;
    for (const counts of [{ open: 0, mine: 0 }, null]) {
      const withoutModel = localTop(false, unread, counts, false);
      expect(withoutModel.heading).toBe("1185 conversations on this machine.");
      expect(withoutModel.accent).toBe("Kelm has not read any of them yet.");
      expect(withoutModel.line).toBe("1185 conversations in the index on this machine, 0 of them read.");
      expect(withoutModel.needs).toBe("Reading them needs a language model on this computer: set one up and Kelm starts with the newest.");
      expect(withoutModel.setUp).toBe(true);
      const withModel = localTop(false, unread, counts, true);
      expect(withModel.heading).not.toMatch(/Nothing is waiting/);
      expect(withModel.needs).toMatch(/^Kelm is reading them in the background/);
      expect(withModel.setUp).toBe(false);
    }
    expect(localTop(false, { chains: 3, extractedChains: 2 } as never, { open: 0 }).accent).toBe("Kelm found nothing in the 2 it has read, with 1 still to read.");
    expect(localTop(false, { chains: 3, extractedChains: 3 } as never, { open: 0 }).accent).toBe("Kelm found nothing your mail asks of you.");
  });
});

describe("the day view", () => {
  it("shows a stale brief with its date and coverage, and the day line under it", async () => {
    const backend = installMock();
    backend
      .on("brief", () => brief({ is_today: false, coverage: { calendar: { reading: "unavailable", reason: "local-only" } } }))
      .on("pass_status", () => [])
      .on("prepared_list", () => [draft("d1", { state: "invalidated" })])
      .on("ledger_list", () => [ask("a1", { dueRaw: "by Friday" })])
      .on("index_chains", () => [chain("c1", { summary: "Lease renewal. ".repeat(20) })])
      .on("index_stats", () => ({ chains: 1, extractedChains: 1 }));
    const shown: string[] = [];
    render(<DayView scopes={null} localOnly account="acc" signIn={() => {}} show={(v) => shown.push(v)} />);
    expect(await screen.findByText("need you")).toBeTruthy();
    expect(screen.getByText("need you").tagName).toBe("STRONG");
    expect(screen.getByText("Kelm hasn’t written today’s yet — this is the brief for 2026-03-02")).toBeTruthy();
    expect(screen.getByText("Not everything was read for this brief: calendar couldn’t be read (local-only).")).toBeTruthy();
    expect(await screen.findByText("Your edit is kept; the conversation moved since.")).toBeTruthy();
    expect(await screen.findByText("your move · by Friday")).toBeTruthy();
    expect(backend.callsOf("ledger_list")[0]!.args).toEqual({ account: "acc", includeSettled: false, limit: 50 });
    expect(backend.callsOf("index_chains")[0]!.args).toEqual({ limit: 40, fromPeople: true });
    await waitFor(() => expect(document.querySelector(".day-strip")!.textContent).toBe("That is the top of it. Kelm has read 1 of 1 conversation on this computer."));
    fireEvent.click(screen.getByRole("button", { name: "See the day" }));
    fireEvent.click(screen.getByRole("button", { name: "Review" }));
    expect(shown).toEqual(["calendar", "suggested"]);
  });

  it("without a brief in local-only mode writes the top half from the index, and re-reads when a pass ran", async () => {
    const backend = installMock();
    let runAt = "2026-03-02T09:00:00.000Z";
    backend
      .on("brief", () => null)
      .on("pass_status", () => [{ key: "triage", lastRunAt: runAt, lastOk: true, lastOutcome: null }])
      .on("prepared_list", () => [])
      .on("ledger_list", () => [])
      .on("index_chains", () => [])
      .on("index_stats", () => ({ chains: 4, extractedChains: 1 }))
      .on("ledger_counts", () => ({ open: 3, mine: 2, suggested: 2, tooOld: 135 }));
    render(<DayView scopes={null} localOnly account="acc" signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText("2 are your move.")).toBeTruthy();
    expect(screen.getByText(/^Kelm set aside 135 asks as too old to trust: quiet for more than 21 days/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "See suggestions" })).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("prepared_list").length).toBeGreaterThan(0));
    const before = backend.callsOf("ledger_counts").length;
    runAt = "2026-03-02T10:00:00.000Z";
    await waitFor(() => expect(backend.listenerCount("kelm://pass-ran")).toBe(1));
    backend.emit("kelm://pass-ran", ["triage"]);
    await waitFor(() => expect(backend.callsOf("ledger_counts").length).toBe(before + 1));
  });

  it("with the brief permission and no brief says so, and without a session says it is not reachable", async () => {
    const backend = installMock();
    backend.on("brief", () => null).on("pass_status", () => []);
    const { unmount } = render(<DayView scopes={["kelm.brief.read"]} localOnly={false} account={null} signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText("Nothing yet this morning.")).toBeTruthy();
    expect(screen.getByText("Kelm writes the brief early. There isn’t one within the last seven days.")).toBeTruthy();
    unmount();
    render(<DayView scopes={[]} localOnly={false} account={null} signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText("Your brief isn’t reachable yet.")).toBeTruthy();
  });
});
