import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMock } from "../../bridge/mock";
import type { MockBackend } from "../../bridge/mock";
import type { PageQuest } from "./quests";
import {
  durationText,
  openLabel,
  outcomeLabel,
  outputName,
  readBudget,
  readOutputs,
  readQuest,
  readQuests,
  readRuns,
  stateLine,
  statusLabel,
  stopQuestion,
  usageLine,
} from "./quests";
import { QuestsView } from "./QuestsView";

afterEach(() => {
  vi.useRealTimers();
});

const record = (over: Record<string, unknown> = {}) => ({
  id: "q1",
  account: "acc-1",
  title: "Seed funds",
  goal: "Research the seed funds",
  doneWhen: null,
  folder: "/work/quests/seed-funds",
  status: "running",
  reason: null,
  baton: null,
  runs: 0,
  failures: 0,
  spentMs: 0,
  budgetMs: null,
  maxRuns: 20,
  nextAt: null,
  leasedUntil: null,
  createdAt: "2026-03-01T09:00:00.000Z",
  updatedAt: "2026-03-01T09:00:00.000Z",
  finishedAt: null,
  live: false,
  ...over,
});

const quest = (over: Record<string, unknown> = {}): PageQuest => readQuest(record(over))!;

describe("reading quests", () => {
  it("drops records without an id and reads every field to its plain default", () => {
    expect(readQuests([null, 3, "q", [], { goal: "no id" }, { id: "" }, { id: "q9" }]).map((q) => q.id)).toEqual(["q9"]);
    expect(readQuests({ id: "q1" })).toEqual([]);
    const bare = readQuest({ id: "q9", budgetMs: Number.NaN, runs: "3", live: "true", baton: "x" })!;
    expect(bare).toEqual({
      id: "q9",
      account: "",
      title: "Untitled quest",
      goal: "",
      doneWhen: null,
      folder: "",
      status: "paused",
      reason: null,
      baton: null,
      runs: 0,
      failures: 0,
      spentMs: 0,
      budgetMs: null,
      maxRuns: 0,
      nextAt: null,
      leasedUntil: null,
      createdAt: "",
      updatedAt: "",
      finishedAt: null,
      live: false,
    });
    expect(readQuest({ id: "q2", goal: "Find a lawyer" })!.title).toBe("Find a lawyer");
    expect(readQuest({ id: "q2", title: "", goal: "Find a lawyer" })!.title).toBe("Find a lawyer");
    expect(readQuest({ id: "q2", title: "Lawyer", goal: "Find a lawyer" })!.title).toBe("Lawyer");
  });

  it("reads the status, anything unknown as paused", () => {
    const cases: [unknown, string][] = [
      ["running", "Working"],
      ["paused", "Paused"],
      ["stuck", "Needs you"],
      ["done", "Done"],
      ["stopped", "Stopped"],
      ["archived", "Paused"],
      [7, "Paused"],
    ];
    for (const [status, label] of cases) expect(statusLabel(quest({ status }))).toBe(label);
    expect(statusLabel(quest({ status: "paused", live: true }))).toBe("Working now");
  });

  it("reads the baton, composed only when true", () => {
    expect(quest({ baton: { did: "Read", found: 3, blocked: "", nextAction: "Draft", composed: 1 } }).baton).toEqual({
      did: "Read",
      found: "",
      blocked: "",
      nextAction: "Draft",
      composed: false,
    });
    expect(quest({ baton: { composed: true } }).baton).toEqual({
      did: "",
      found: "",
      blocked: null,
      nextAction: "",
      composed: true,
    });
  });

  it("reads runs and outputs, dropping records that do not read", () => {
    expect(
      readRuns([
        { n: 2, startedAt: "a", finishedAt: "b", ms: 1200, outcome: "done", excerpt: "Done." },
        { n: "3", outcome: "done" },
        { n: Number.POSITIVE_INFINITY },
        { n: 1, ms: "long", outcome: "exploded" },
        null,
      ]),
    ).toEqual([
      { n: 2, startedAt: "a", finishedAt: "b", ms: 1200, outcome: "done", excerpt: "Done." },
      { n: 1, startedAt: null, finishedAt: null, ms: 0, outcome: "failed", excerpt: null },
    ]);
    expect(readRuns({ n: 1 })).toEqual([]);
    // A run the program's end stopped keeps its outcome, told apart from a failure.
    const stopped = readRuns([{ n: 4, startedAt: "a", finishedAt: "b", ms: 900, outcome: "stopped", excerpt: "Kelm was closed." }]);
    expect(stopped.map((run) => run.outcome)).toEqual(["stopped"]);
    expect(outcomeLabel("stopped")).toBe("Stopped when Kelm closed");
    expect(outcomeLabel("failed")).toBe("Failed");
    expect(
      readOutputs([{ rel: "a.md", kind: "document", action: "edit" }, { rel: "" }, { kind: "site" }, { rel: "x.bin", kind: "blob" }]),
    ).toEqual([
      { rel: "a.md", kind: "document", action: "edit" },
      { rel: "x.bin", kind: "other", action: "" },
    ]);
  });
});

describe("quest texts", () => {
  it("writes durations in seconds, minutes or hours and minutes", () => {
    const cases: [number, string][] = [
      [-4000, "0 s"],
      [0, "0 s"],
      [499, "0 s"],
      [59_499, "59 s"],
      [59_500, "1 min"],
      [90_000, "2 min"],
      [3_569_000, "59 min"],
      [3_570_000, "1 h"],
      [5_400_000, "1 h 30 min"],
      [7_200_000, "2 h"],
    ];
    for (const [ms, text] of cases) expect(durationText(ms), String(ms)).toBe(text);
  });

  it("writes the usage line with and without a budget", () => {
    expect(usageLine(quest({ runs: 3, maxRuns: 20, spentMs: 90_000, budgetMs: null }))).toBe("3 of 20 runs · 2 min used");
    expect(usageLine(quest({ runs: 1, maxRuns: 5, spentMs: 600_000, budgetMs: 3_600_000 }))).toBe(
      "1 of 5 runs · 10 min of 1 h",
    );
  });

  it("says where the quest stands in one line", () => {
    const baton = { did: "", found: "", blocked: null, nextAction: "Draft the notes", composed: false };
    const cases: [Record<string, unknown>, string][] = [
      [{ status: "running", runs: 0 }, "Starting."],
      [{ status: "running", runs: 2 }, ""],
      [{ status: "running", runs: 2, baton }, "Draft the notes"],
      [{ status: "running", runs: 2, baton, reason: "Paused by you." }, "Draft the notes"],
      [{ status: "stuck", baton, reason: "Needs the login" }, "Needs the login"],
      [{ status: "paused", baton }, "Draft the notes"],
      [{ status: "done" }, ""],
    ];
    for (const [over, line] of cases) expect(stateLine(quest(over)), JSON.stringify(over)).toBe(line);
  });

  it("names outputs and their buttons", () => {
    const cases: [string, string, string, string, string][] = [
      ["site/index.html", "site", "", "site", "Preview"],
      ["work/site/INDEX.HTML", "site", "", "site", "Preview"],
      ["index.html", "site", "", "index.html", "Preview"],
      ["docs/brief.md", "document", "edit", "brief.md", "Open in editor"],
      ["docs/brief.md", "document", "", "brief.md", "Open"],
      ["a/b/deck.pptx", "deck", "reveal", "deck.pptx", "Show in folder"],
      ["docs/index.html", "code", "", "index.html", "Open"],
    ];
    for (const [rel, kind, action, name, button] of cases) {
      const output = readOutputs([{ rel, kind, action }])[0]!;
      expect(outputName(output).name, rel).toBe(name);
      expect(openLabel(output), rel).toBe(button);
    }
    expect(outputName(readOutputs([{ rel: "work/site/index.html", kind: "site" }])[0]!).place).toBe("work");
    expect(outputName(readOutputs([{ rel: "site/index.html", kind: "site" }])[0]!).place).toBe("");
    expect(outputName(readOutputs([{ rel: "docs/brief.md", kind: "document" }])[0]!).place).toBe("docs");
  });

  it("takes a budget that is empty or a whole number above 0", () => {
    const cases: [string, boolean, number | null][] = [
      ["", true, null],
      ["  ", true, null],
      ["45", true, 45],
      [" 90 ", true, 90],
      ["0", false, null],
      ["1.5", false, null],
      ["-3", false, null],
      ["1e3", false, null],
      ["ten", false, null],
    ];
    for (const [typed, valid, minutes] of cases) expect(readBudget(typed), typed).toEqual({ valid, minutes });
  });

  it("asks before stopping, naming the run in progress when there is one", () => {
    expect(stopQuestion(quest({ live: false }))).toBe("Stop now? A stopped quest cannot be resumed.");
    expect(stopQuestion(quest({ live: true }))).toBe("Stop now? The run in progress ends here. A stopped quest cannot be resumed.");
  });
});

type World = {
  quests: Record<string, unknown>[];
  runs: Record<string, Record<string, unknown>[]>;
  outputs: Record<string, unknown[]>;
};

function backendFor(world: World): MockBackend {
  const backend = installMock();
  const update = (id: string, over: Record<string, unknown>) => {
    world.quests = world.quests.map((q) => (q.id === id ? { ...q, ...over, updatedAt: new Date().toISOString() } : q));
    return world.quests.find((q) => q.id === id);
  };
  return backend
    .on("quest_list", () => world.quests)
    .on("quest_runs", (args) => world.runs[String(args.id)] ?? [])
    .on("quest_outputs", (args) => world.outputs[String(args.folder)] ?? [])
    .on("quest_pause", (args) => update(String(args.id), { status: "paused", reason: "Paused by you." }))
    .on("quest_resume", (args) => update(String(args.id), { status: "running", reason: null }))
    .on("quest_extend", (args) => update(String(args.id), { status: "running", reason: null }))
    .on("quest_stop", (args) => update(String(args.id), { status: "stopped", reason: "Stopped by you.", live: false }));
}

const view = (over: Partial<Parameters<typeof QuestsView>[0]> = {}) => (
  <QuestsView account="acc-1" workspace={null} focus={null} onFocusTaken={() => {}} {...over} />
);

describe("the Quests view", () => {
  it("lists the quests, shows the first one's card and selects another on click", async () => {
    const backend = backendFor({
      quests: [
        record({ id: "q1", title: "Seed funds", runs: 2, spentMs: 90_000, baton: { nextAction: "Draft the notes" } }),
        record({ id: "q2", title: "Office lease", status: "stuck", reason: "Needs the landlord's reply", folder: "/f/lease" }),
      ],
      runs: {
        q1: [
          { n: 2, finishedAt: new Date().toISOString(), ms: 40_000, outcome: "continue", excerpt: "Read **three** funds." },
          { n: 1, finishedAt: null, ms: 50_000, outcome: "failed", excerpt: null },
        ],
      },
      outputs: {},
    });
    render(view());
    const list = await screen.findByRole("list", { name: "Quests" });
    const rows = within(list).getAllByRole("button");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Seed fundsWorkingDraft the notes2 of 20 runs · 2 min used",
      "Office leaseNeeds youNeeds the landlord's reply0 of 20 runs · 0 s used",
    ]);
    expect(rows[0]!.getAttribute("aria-current")).toBe("true");
    expect(rows[1]!.getAttribute("aria-current")).toBeNull();

    const card = screen.getByRole("article", { name: "Seed funds" });
    expect(within(card).getByRole("button", { name: "Pause" })).toBeTruthy();
    expect(within(card).queryByRole("button", { name: "Resume" })).toBeNull();
    const runs = await within(card).findAllByRole("listitem");
    const runLines = runs.filter((item) => item.classList.contains("quest-run")).map((item) => item.textContent);
    expect(runLines).toEqual([
      "#2Kept going40 s · just nowRead three funds.",
      "#1Failed50 s · at an unknown time",
    ]);
    expect(within(card).getByText("three").tagName).toBe("STRONG");

    fireEvent.click(rows[1]!);
    const lease = screen.getByRole("article", { name: "Office lease" });
    expect(rows[1]!.getAttribute("aria-current")).toBe("true");
    expect(within(lease).getByText("Needs the landlord's reply").className).toBe("quest-reason stuck");
    expect(within(lease).getByRole("button", { name: "Resume" })).toBeTruthy();
    expect(within(lease).getByRole("button", { name: "Add time" }).title).toBe("30 more minutes and 5 more runs");
    expect(await within(lease).findByText("No runs yet.")).toBeTruthy();
    expect(backend.callsOf("quest_runs").map((c) => c.args.id)).toEqual(["q1", "q2"]);
  });

  it("sends each control with its arguments, reads the list again and asks before stopping", async () => {
    const world: World = {
      quests: [record({ id: "q1", status: "stuck", reason: "Used its time budget (1m).", live: false })],
      runs: {},
      outputs: {},
    };
    const backend = backendFor(world);
    render(view());
    const card = await screen.findByRole("article", { name: "Seed funds" });
    const reads = () => backend.callsOf("quest_list").length;

    const before = reads();
    fireEvent.click(within(card).getByRole("button", { name: "Add time" }));
    await waitFor(() => expect(within(card).getByRole("button", { name: "Pause" })).toBeTruthy());
    expect(backend.callsOf("quest_extend").map((c) => c.args)).toEqual([{ id: "q1", minutes: 30, runs: 5 }]);
    expect(reads()).toBeGreaterThan(before);

    fireEvent.click(within(card).getByRole("button", { name: "Pause" }));
    await waitFor(() => expect(within(card).getByRole("button", { name: "Resume" })).toBeTruthy());
    expect(backend.callsOf("quest_pause").map((c) => c.args)).toEqual([{ id: "q1" }]);

    world.quests = world.quests.map((q) => ({ ...q, live: true }));
    backend.emit("kelm://quest", "q1");
    expect(await within(card).findByText("The run already in progress will finish; no new one starts.")).toBeTruthy();

    fireEvent.click(within(card).getByRole("button", { name: "Stop" }));
    const ask = await screen.findByRole("dialog", { name: "Stop this quest?" });
    expect(within(ask).getByText("Stop now? The run in progress ends here. A stopped quest cannot be resumed.")).toBeTruthy();
    fireEvent.click(within(ask).getByRole("button", { name: "Keep it" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.callsOf("quest_stop")).toEqual([]);

    fireEvent.click(within(card).getByRole("button", { name: "Stop" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Stop quest" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.callsOf("quest_stop").map((c) => c.args)).toEqual([{ id: "q1" }]);
    await waitFor(() => expect(within(card).queryByRole("button", { name: "Stop" })).toBeNull());
    expect(within(card).queryByRole("button", { name: "Resume" })).toBeNull();
    expect(within(card).getByText("Stopped by you.")).toBeTruthy();
  });

  it("disables the controls while an action runs and shows its failure under them", async () => {
    const backend = backendFor({ quests: [record({ id: "q1", status: "paused" })], runs: {}, outputs: {} });
    let fail: (reason: unknown) => void = () => {};
    backend.on("quest_resume", () => new Promise((_, reject) => (fail = reject)));
    render(view());
    const card = await screen.findByRole("article", { name: "Seed funds" });
    fireEvent.click(within(card).getByRole("button", { name: "Resume" }));
    await waitFor(() => expect((within(card).getByRole("button", { name: "Resume" }) as HTMLButtonElement).disabled).toBe(true));
    expect((within(card).getByRole("button", { name: "Stop" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => fail("no quest `q1`"));
    expect((await within(card).findByRole("alert")).textContent).toBe("no quest `q1`");
    expect((within(card).getByRole("button", { name: "Resume" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows the facts and where the quest got to", async () => {
    backendFor({
      quests: [
        record({
          id: "q1",
          doneWhen: "Five drafts",
          runs: 4,
          failures: 2,
          spentMs: 5_400_000,
          budgetMs: 7_200_000,
          nextAt: "2026-03-01T10:15:00.000Z",
          baton: { did: "Read the sites", found: "", blocked: "Paywall", nextAction: "Ask for access", composed: true },
        }),
      ],
      runs: {},
      outputs: {},
    });
    render(view());
    const card = await screen.findByRole("article", { name: "Seed funds" });
    const facts = [...card.querySelectorAll("dl.quest-facts > div")].map((div) => [
      div.querySelector("dt")!.textContent,
      div.querySelector("dd")!.textContent,
    ]);
    expect(facts.slice(0, 4)).toEqual([
      ["Goal", "Research the seed funds"],
      ["Finished means", "Five drafts"],
      ["Folder", "/work/quests/seed-funds"],
      ["Used", "4 of 20 runs · 1 h 30 min of 2 h · 2 failed"],
    ]);
    expect(facts[4]![0]).toBe("Next run");
    expect(facts.slice(5)).toEqual([
      ["Did", "Read the sites"],
      ["Found", "—"],
      ["Blocked", "Paywall"],
      ["Next", "Ask for access (written by Kelm, not the run)"],
    ]);
    expect(within(card).getByRole("heading", { name: "Where it got to" })).toBeTruthy();
  });

  it("keeps other programs' markup out of run excerpts", async () => {
    backendFor({
      quests: [record({ id: "q1", runs: 1 })],
      runs: {
        q1: [
          {
            n: 1,
            finishedAt: null,
            ms: 1000,
            outcome: "done",
            excerpt: 'See [the site](https://evil.example) ![x](https://evil.example/p.png) <img src=x onerror="alert(1)"> <b>bold</b>',
          },
        ],
      },
      outputs: {},
    });
    render(view());
    const card = await screen.findByRole("article", { name: "Seed funds" });
    const excerpt = await waitFor(() => {
      const node = card.querySelector(".quest-excerpt");
      expect(node).not.toBeNull();
      return node!;
    });
    expect(excerpt.querySelector("a, img, b, script")).toBeNull();
    expect(excerpt.textContent).toContain("the site");
  });

  it("lists what the quest made and opens it, reading again when opening changed something", async () => {
    const world: World = {
      quests: [record({ id: "q1", folder: "/f/q1" })],
      runs: {},
      outputs: {
        "/f/q1": [
          { rel: "site/index.html", kind: "site", action: "preview" },
          { rel: "docs/brief.md", kind: "document", action: "edit" },
        ],
      },
    };
    const backend = backendFor(world);
    backend
      .on("open_output", (args) => (args.rel === "site/index.html" ? "preview" : "reveal"))
      .on("open_quest_folder", () => {
        throw "the quest's folder is gone";
      });
    render(view());
    const made = await screen.findByRole("region", { name: "What this quest made" });
    const lines = await within(made).findAllByRole("listitem");
    expect(lines.map((l) => l.textContent)).toEqual(["SitesitePreview", "Documentbrief.md in docsOpen in editor"]);

    fireEvent.click(within(made).getByRole("button", { name: "Preview: site" }));
    await waitFor(() => expect(backend.callsOf("open_output")).toHaveLength(1));
    await act(async () => {});
    expect(backend.callsOf("quest_outputs")).toHaveLength(1);

    fireEvent.click(within(made).getByRole("button", { name: "Open in editor: brief.md" }));
    await waitFor(() => expect(backend.callsOf("quest_outputs")).toHaveLength(2));
    expect(backend.callsOf("open_output").map((c) => c.args)).toEqual([
      { folder: "/f/q1", rel: "site/index.html" },
      { folder: "/f/q1", rel: "docs/brief.md" },
    ]);

    fireEvent.click(within(made).getByRole("button", { name: "Open folder" }));
    expect((await within(made).findByRole("alert")).textContent).toBe("the quest's folder is gone");
    expect(backend.callsOf("open_quest_folder").map((c) => c.args)).toEqual([{ folder: "/f/q1" }]);
  });

  it("in serve mode lists what the quest made without offering to open it on a desktop this browser cannot reach", async () => {
    const world: World = {
      quests: [record({ id: "q1", folder: "/f/q1" })],
      runs: {},
      outputs: { "/f/q1": [{ rel: "docs/brief.md", kind: "document", action: "edit" }] },
    };
    const backend = backendFor(world);
    render(view({ serve: true }));
    const made = await screen.findByRole("region", { name: "What this quest made" });
    const lines = await within(made).findAllByRole("listitem");
    expect(lines.map((l) => l.textContent)).toEqual(["Documentbrief.md in docs"]);
    expect(within(made).queryAllByRole("button")).toEqual([]);
    expect(within(made).getByText(/^This browser cannot open files on the computer Kelm runs on/)).toBeTruthy();
    expect(screen.getByText("/f/q1")).toBeTruthy();
    expect(backend.callsOf("open_output")).toEqual([]);
  });

  it("says when the folder is empty and when its outputs cannot be read", async () => {
    const backend = backendFor({
      quests: [record({ id: "q1", folder: "/f/q1" }), record({ id: "q2", title: "Lease", folder: "/f/q2" })],
      runs: {},
      outputs: {},
    });
    backend.on("quest_outputs", (args) => {
      if (args.folder === "/f/q2") throw "the quest's folder is gone";
      return [];
    });
    render(view());
    const made = await screen.findByRole("region", { name: "What this quest made" });
    expect(await within(made).findByText("Nothing in the folder yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Lease/ }));
    const other = screen.getByRole("region", { name: "What this quest made" });
    expect(await within(other).findByText("the quest's folder is gone")).toBeTruthy();
    expect(within(other).queryByRole("list")).toBeNull();
  });

  it("keeps the list when a re-read fails and says so", async () => {
    const world: World = { quests: [record({ id: "q1" })], runs: {}, outputs: {} };
    const backend = backendFor(world);
    render(view());
    expect(await screen.findByRole("article", { name: "Seed funds" })).toBeTruthy();
    backend.on("quest_list", () => {
      throw "the local index was never opened";
    });
    await act(async () => backend.emit("kelm://quest", "q1"));
    expect((await screen.findByText(/^Kelm could not read your quests/)).textContent).toBe(
      "Kelm could not read your quests: the local index was never opened",
    );
    expect(screen.getByRole("article", { name: "Seed funds" })).toBeTruthy();
  });

  it("without an account reads nothing and says where quests live", async () => {
    const backend = backendFor({ quests: [], runs: {}, outputs: {} });
    render(view({ account: null }));
    await act(async () => {});
    expect(screen.getByText("Quests belong to an account. Sign in, or connect a mailbox, and they will live here.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Start a quest" })).toBeNull();
    expect(backend.callsOf("quest_list")).toEqual([]);
  });

  it("starts a quest from the empty view and selects it", async () => {
    const world: World = { quests: [], runs: {}, outputs: {} };
    const backend = backendFor(world);
    backend.on("quest_start", (args) => {
      const made = record({ id: "q7", title: "Seed funds", goal: args.goal, doneWhen: args.doneWhen });
      world.quests = [record({ id: "q0", title: "Older" }), made];
      return made;
    });
    render(view({ workspace: "/home/ada/acme" }));
    expect(await screen.findByText(/^Give Kelm a goal that takes more than one sitting/)).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Start a quest" })).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Start a quest" }));

    const form = await screen.findByRole("dialog", { name: "Start a quest" });
    const goal = within(form).getByLabelText("Goal") as HTMLTextAreaElement;
    await waitFor(() => expect(document.activeElement).toBe(goal));
    expect(goal.rows).toBe(4);
    expect(within(form).getByText("Kelm works in a new folder under /home/ada/acme/quests/.")).toBeTruthy();
    const start = within(form).getByRole("button", { name: "Start quest" }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.change(goal, { target: { value: "   " } });
    expect(start.disabled).toBe(true);

    fireEvent.change(goal, { target: { value: "  Research the seed funds  " } });
    fireEvent.change(within(form).getByLabelText("Finished means"), { target: { value: "  Five drafts " } });
    const budget = within(form).getByLabelText("Time budget") as HTMLInputElement;
    for (const bad of ["0", "1.5", "-3"]) {
      fireEvent.change(budget, { target: { value: bad } });
      expect(budget.getAttribute("aria-invalid"), bad).toBe("true");
      expect(start.disabled, bad).toBe(true);
    }
    fireEvent.change(budget, { target: { value: "45" } });
    expect(budget.getAttribute("aria-invalid")).toBe("false");
    expect(start.disabled).toBe(false);

    fireEvent.keyDown(goal, { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(backend.callsOf("quest_start").map((c) => c.args)).toEqual([
      {
        account: "acc-1",
        goal: "Research the seed funds",
        doneWhen: "Five drafts",
        budgetMinutes: 45,
        maxRuns: null,
        workspace: "/home/ada/acme",
      },
    ]);
    const list = await screen.findByRole("list", { name: "Quests" });
    await waitFor(() => expect(within(list).getAllByRole("button")).toHaveLength(2));
    expect(within(list).getAllByRole("button")[1]!.getAttribute("aria-current")).toBe("true");
  });

  it("keeps the form open with the failure, and empties it when opened again", async () => {
    const backend = backendFor({ quests: [record({ id: "q1" })], runs: {}, outputs: {} });
    let answer: () => unknown = () => {
      throw "could not make the quest's folder: permission denied";
    };
    backend.on("quest_start", () => answer());
    render(view());
    fireEvent.click(await screen.findByRole("button", { name: "Start a quest" }));
    let form = await screen.findByRole("dialog", { name: "Start a quest" });
    expect(
      within(form).getByText(
        "Kelm works in a new folder in its own storage. Attach a folder first if you want the work to land with your files.",
      ),
    ).toBeTruthy();
    fireEvent.change(within(form).getByLabelText("Goal"), { target: { value: "Find a lawyer" } });
    fireEvent.click(within(form).getByRole("button", { name: "Start quest" }));
    expect((await within(form).findByRole("alert")).textContent).toBe("could not make the quest's folder: permission denied");
    expect(backend.callsOf("quest_start")[0]!.args).toMatchObject({ doneWhen: null, budgetMinutes: null, workspace: null });

    answer = () => ({ goal: "no id" });
    fireEvent.click(within(form).getByRole("button", { name: "Start quest" }));
    await waitFor(() =>
      expect(within(form).getByRole("alert").textContent).toBe("Kelm started the quest but could not read it back."),
    );

    fireEvent.click(within(form).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Start a quest" }));
    form = await screen.findByRole("dialog", { name: "Start a quest" });
    expect((within(form).getByLabelText("Goal") as HTMLTextAreaElement).value).toBe("");
    expect(within(form).queryByRole("alert")).toBeNull();
  });

  it("selects the quest a notification names once", async () => {
    backendFor({
      quests: [record({ id: "q1", title: "Seed funds" }), record({ id: "q2", title: "Office lease" })],
      runs: {},
      outputs: {},
    });
    const taken = vi.fn();
    const { rerender } = render(view({ focus: "q2", onFocusTaken: taken }));
    const list = await screen.findByRole("list", { name: "Quests" });
    await waitFor(() => expect(within(list).getAllByRole("button")[1]!.getAttribute("aria-current")).toBe("true"));
    expect(taken).toHaveBeenCalledTimes(1);
    fireEvent.click(within(list).getAllByRole("button")[0]!);
    rerender(view({ focus: null, onFocusTaken: taken }));
    expect(within(list).getAllByRole("button")[0]!.getAttribute("aria-current")).toBe("true");
    expect(taken).toHaveBeenCalledTimes(1);
  });
});
