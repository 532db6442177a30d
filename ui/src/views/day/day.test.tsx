import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { Chain } from "../../commands/generated";
import { installMock } from "../../bridge/mock";
import type { AskSeen, DraftSeen } from "./day";
import { acceptBrief, boldRuns, briefTrouble, closingStrip, coverageNote, daySummary, localTop, outgrownNote, plainSummary, readCounts, shorten, spine, writtenMark } from "./day";
import { DayView } from "./DayView";

const draft = (id: string, over: Partial<DraftSeen> = {}): DraftSeen => ({ obligationId: id, toEmail: "dana@x", subject: "Deck", state: "prepared", ...over });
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
// What the index and the mailboxes' progress give: every conversation, and of those Kelm reads,
// how many it has read.
const counted = (chains: number, read: number, toRead = chains) => ({ chains, read, toRead });
// One mailbox's progress as mail_progress answers it, with only its reading filled in.
const progress = (account: string, done: number, total: number) => ({
  account,
  address: `${account}@acme.example`,
  downloaded: { done: 0, total: 0, lastHour: 0, lastAt: null, firstInHour: null },
  withText: 0,
  read: { done, total, lastHour: 0, lastAt: null, firstInHour: null },
  summarised: { done: 0, total: 0, lastHour: 0, lastAt: null, firstInHour: null },
  withSummary: 0,
  waitingForUnlock: false,
  totalFromServer: false,
  measuredAt: "2026-03-02T10:00:00.000Z",
});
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
      .on("mail_accounts", () => [])
      .on("mail_progress", () => progress("acc", 2, 2))
      .on("background_reading", () => ({ state: "readingNew", says: "Reading new mail" }))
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
    const now = new Date("2026-03-02T10:00:00.000Z");
    const triage = { key: "triage", lastOk: false, lastOutcome: "the model is not running", lastRunAt: "2026-03-02T09:40:00.000Z" } as never;
    const line = (s: ReturnType<typeof closingStrip>) => `${s.lead} Kelm has read ${s.read}${s.tail}`;
    expect(line(closingStrip(counted(12, 9), triage, now))).toBe(
      "That is the top of it. Kelm has read 9 of 12 conversations on this computer, and has 3 still to read. It could not read the rest 20 minutes ago: the model is not running.",
    );
    // An outcome that ends its own sentence is not given a second full stop.
    const ended = closingStrip(counted(12, 9), { ...(triage as object), lastOutcome: "Set up can install it in one click." } as never, now);
    expect(ended.tail.endsWith(": Set up can install it in one click.")).toBe(true);
    expect(line(closingStrip(null, undefined, now))).toBe("Nothing yet. Kelm has read 0 of 0 conversations on this computer.");
    // Marketing and notifications are never read, so they are never left to read.
    const cases: [ReturnType<typeof counted>, string][] = [
      [counted(3857, 1921, 1921), "That is the top of it. Kelm has read 1,921 of the 1,921 conversations it reads on this computer."],
      [counted(3857, 440, 1921), "That is the top of it. Kelm has read 440 of the 1,921 conversations it reads on this computer, and has 1,481 still to read."],
      [counted(2, 0, 1), "That is the top of it. Kelm has read 0 of the 1 conversation it reads on this computer, and has 1 still to read."],
    ];
    for (const [counts, want] of cases) expect(line(closingStrip(counts, undefined, now))).toBe(want);
  });

  it("counts what is read over every mailbox as the mail view counts each, and a failed read as nothing", () => {
    const stats = { chains: 40, extractedChains: 35 } as never;
    expect(readCounts(stats, [progress("a", 10, 12), progress("b", 3, 3)])).toEqual({ chains: 40, read: 13, toRead: 15 });
    expect(readCounts(stats, [progress("a", 10, 12), null])).toEqual({ chains: 40, read: 10, toRead: 12 });
    expect(readCounts(null, [])).toEqual({ chains: 0, read: 0, toRead: 0 });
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
    const stats = counted(3, 2);
    expect(localTop(false, stats, { open: 2, mine: 1 })).toMatchObject({ heading: "2 asks from your mail are open.", accent: "1 is your move." });
    expect(localTop(false, stats, { open: 1, mine: 0 })).toMatchObject({ heading: "1 ask from your mail is open.", accent: "None of them are yours." });
    expect(localTop(false, stats, { open: 0 })).toMatchObject({ heading: "Nothing is waiting on you." });
    expect(localTop(false, stats, null)).toMatchObject({ heading: "3 conversations on this machine.", accent: "Kelm has read 2.", line: "3 conversations in the index on this machine, 2 of them read." });
    expect(localTop(false, null, null).heading).toBe("No mail on this machine yet.");
  });

  it("says how many asks the age rule set aside and why, only where it set some aside", () => {
    const stats = counted(140, 140);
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
      [counted(3, 2), "Kelm found nothing still owed in the 2 it has read, with 1 still to read."],
    ];
    for (const [read, want] of accents) expect(localTop(false, read, { open: 0, tooOld: 4 }).accent).toBe(want);
  });

  it("never says nothing is waiting before a conversation has been read, and says what reading needs", () => {
    const unread = counted(1185, 0);
    for (const counts of [{ open: 0, mine: 0 }, null]) {
      const withoutModel = localTop(false, unread, counts, false);
      expect(withoutModel.heading).toBe("1,185 conversations on this machine.");
      expect(withoutModel.accent).toBe("Kelm has not read any of them yet.");
      expect(withoutModel.line).toBe("1,185 conversations in the index on this machine, 0 of them read.");
      expect(withoutModel.needs).toBe("Reading them needs a language model on this computer: set one up and Kelm starts with the newest.");
      expect(withoutModel.setUp).toBe(true);
      const withModel = localTop(false, unread, counts, true);
      expect(withModel.heading).not.toMatch(/Nothing is waiting/);
      expect(withModel.needs).toMatch(/^Kelm is reading them in the background/);
      expect(withModel.setUp).toBe(false);
    }
    expect(localTop(false, counted(3, 2), { open: 0 }).accent).toBe("Kelm found nothing in the 2 it has read, with 1 still to read.");
    expect(localTop(false, counted(3, 3), { open: 0 }).accent).toBe("Kelm found nothing your mail asks of you.");
    // Conversations it never reads are not left to read.
    expect(localTop(false, counted(3857, 1921, 1921), { open: 0 }).accent).toBe("Kelm found nothing your mail asks of you.");
  });

  it("never says reading is under way while the reading pass stands failed, reading is held back, or nothing is there to read", () => {
    const paused = "Paused. Kelm reads nothing in the background until you pick a pace; chat still works.";
    const cases: [ReturnType<typeof counted>, Parameters<typeof localTop>[4], string | null][] = [
      [counted(28, 0), {}, "Kelm is reading them in the background, newest first; what they ask of you shows here as it goes."],
      [counted(28, 0), { failed: true }, null],
      [counted(28, 0), { held: paused }, paused],
      [counted(28, 0), { failed: true, held: paused }, null],
      [counted(28, 0, 0), {}, null],
    ];
    for (const [counts, reading, want] of cases) expect(localTop(false, counts, null, true, reading).needs).toBe(want);
  });

  it("says when the brief was written, with the part of the day it was written in", () => {
    const now = new Date(2026, 2, 2, 21, 0);
    const at = (hour: number, minute = 15) => new Date(2026, 2, 2, hour, minute).toISOString();
    const time = (hour: number, minute = 15) => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(new Date(2026, 2, 2, hour, minute));
    const cases: [string, string][] = [
      [at(6, 5), `Written ${time(6, 5)} this morning`],
      [at(11, 59), `Written ${time(11, 59)} this morning`],
      [at(12, 0), `Written ${time(12, 0)} this afternoon`],
      [at(15), `Written ${time(15)} this afternoon`],
      [at(18, 0), `Written ${time(18, 0)} this evening`],
    ];
    for (const [instant, want] of cases) expect(writtenMark(instant, now), instant).toBe(want);
    expect(writtenMark("not a time", now)).toBe("Written at an unknown time");
    expect(writtenMark(new Date(2026, 2, 1, 15, 15).toISOString(), now)).not.toMatch(/this (morning|afternoon|evening)/);
  });

  it("says why a brief whose reading moved on is not shown", () => {
    expect(outgrownNote(brief() as never)).toBeNull();
    const note = outgrownNote(brief({ written_before: "a mailbox was connected" }) as never);
    expect(note).toMatch(/^The brief Kelm wrote at .+ is not shown: it was written before a mailbox was connected\.$/);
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
      .on("index_stats", () => ({ chains: 1, extractedChains: 1 }))
      .on("mail_accounts", () => [])
      .on("mail_progress", () => progress("acc", 1, 1));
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
    // The mark of a stale brief offers no "this morning".
    expect(screen.queryByText(/this morning/)).toBeNull();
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
      .on("mail_accounts", () => [])
      .on("mail_progress", () => progress("acc", 1, 4))
      .on("background_reading", () => ({ state: "readingNew", says: "Reading new mail" }))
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

  it("counts what is read as the mail view does, over every connected mailbox", async () => {
    const backend = installMock();
    backend
      .on("brief", () => null)
      .on("pass_status", () => [])
      .on("prepared_list", () => [])
      .on("ledger_list", () => [])
      .on("index_chains", () => [])
      // The index also holds 1,878 conversations of bulk mail, which are never read.
      .on("index_stats", () => ({ chains: 3857, extractedChains: 1979 }))
      .on("mail_accounts", () => [{ id: "a" }, { id: "b" }])
      .on("mail_progress", (args) => ((args as { account?: string }).account === "a" ? progress("a", 1900, 1900) : progress("b", 21, 21)))
      .on("background_reading", () => ({ state: "readingNew", says: "Reading new mail" }))
      .on("ledger_counts", () => ({ open: 0, mine: 0 }));
    render(<DayView scopes={null} localOnly account="a" signIn={() => {}} show={() => {}} />);
    await waitFor(() =>
      expect(document.querySelector(".day-strip")!.textContent).toBe("That is the top of it. Kelm has read 1,921 of the 1,921 conversations it reads on this computer."),
    );
    expect(await screen.findByText("Kelm found nothing your mail asks of you.")).toBeTruthy();
    expect(backend.callsOf("mail_progress").map((c) => c.args)).toEqual(expect.arrayContaining([{ account: "a" }, { account: "b" }]));
  });

  // A back end holding a brief written at `written()` and an empty day beside it.
  const briefOnly = (written: () => string) =>
    installMock()
      .on("brief", () => brief({ generated_at: written() }))
      .on("pass_status", () => [])
      .on("prepared_list", () => [])
      .on("ledger_list", () => [])
      .on("index_chains", () => [])
      .on("index_stats", () => ({ chains: 0, extractedChains: 0 }))
      .on("mail_accounts", () => []);

  it("shows a brief with when it was written and a way to write it again", async () => {
    let written = "2026-03-02T06:05:00.000Z";
    const backend = briefOnly(() => written).on("pass_now", () => {
      written = "2026-03-02T15:15:00.000Z";
      return "today's brief written";
    });
    render(<DayView scopes={null} localOnly account="acc" signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText(writtenMark("2026-03-02T06:05:00.000Z"))).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Write the brief again" }));
    expect(await screen.findByText(writtenMark("2026-03-02T15:15:00.000Z"))).toBeTruthy();
    expect(backend.callsOf("pass_now")[0]!.args).toEqual({ key: "brief" });
  });

  it.each([
    ["this computer wrote it again", "today's brief written, narrative updated", null],
    ["another computer wrote the day's brief", "Studio Mac already wrote today's brief", "Studio Mac already wrote today's brief."],
    [
      "another computer is writing it",
      "Studio Mac is writing today's brief, narrative updated",
      "Studio Mac is writing today's brief, narrative updated. This computer waits for it, and writes the brief itself if that one does not finish.",
    ],
    ["the write failed", "could not write the brief: Ollama is not running at http://127.0.0.1:11434", "Kelm could not write the brief: Ollama is not running at http://127.0.0.1:11434."],
  ])("says beside Write the brief again what happened when %s", async (_, said, note) => {
    const backend = briefOnly(() => "2026-03-02T06:05:00.000Z").on("pass_now", () => said);
    render(<DayView scopes={null} localOnly account="acc" signIn={() => {}} show={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Write the brief again" }));
    await waitFor(() => expect(backend.callsOf("pass_now").length).toBe(1));
    await screen.findByRole("button", { name: "Write the brief again" });
    const shown = document.querySelector(".brief-write-note");
    if (note === null) expect(shown).toBeNull();
    else await waitFor(() => expect(document.querySelector(".brief-write-note")?.textContent).toBe(note));
  });

  it("reads the brief and the day again each time the founder comes back to the page", async () => {
    let written = "2026-03-02T06:05:00.000Z";
    const backend = briefOnly(() => written);
    const view = (returns: number) => <DayView scopes={null} localOnly account="acc" signIn={() => {}} show={() => {}} returns={returns} />;
    const { rerender } = render(view(0));
    expect(await screen.findByText(writtenMark(written))).toBeTruthy();
    // Written again from Settings while its sheet was open; the sheet closes.
    written = "2026-03-02T15:15:00.000Z";
    const passes = backend.callsOf("pass_status").length;
    rerender(view(1));
    expect(await screen.findByText(writtenMark(written))).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("pass_status").length).toBeGreaterThan(passes));
  });

  it("does not show a brief whose reading moved on as the day's: the day's own top stands, with a way to write it again", async () => {
    const backend = installMock();
    backend
      .on("brief", () =>
        brief({
          headline: null,
          content: "Kelm could not fully read what is owed or your mail this morning, so it is not saying the day is clear.",
          coverage: { owed: { reading: "not_checked", reason: "no mailbox is connected" } },
          written_before: "a mailbox was connected",
        }),
      )
      .on("pass_status", () => [])
      .on("pass_now", () => "today's brief written")
      .on("prepared_list", () => [])
      .on("ledger_list", () => [ask("a1")])
      .on("index_chains", () => [])
      .on("index_stats", () => ({ chains: 2, extractedChains: 2 }))
      .on("mail_accounts", () => [{ id: "acc" }])
      .on("mail_progress", () => progress("acc", 2, 2))
      .on("background_reading", () => ({ state: "readingNew", says: "Reading new mail" }))
      .on("ledger_counts", () => ({ open: 1, mine: 1, suggested: 1 }));
    render(<DayView scopes={["kelm.brief.read"]} localOnly={false} account="acc" signIn={() => {}} show={() => {}} />);
    expect(await screen.findByText("1 is your move.")).toBeTruthy();
    expect(screen.getByText(/^The brief Kelm wrote at .+ is not shown: it was written before a mailbox was connected\.$/)).toBeTruthy();
    expect(screen.queryByText(/could not fully read/)).toBeNull();
    expect(screen.queryByText(/Not everything was read for this brief/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Write the brief again" }));
    await waitFor(() => expect(backend.callsOf("pass_now").length).toBe(1));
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
