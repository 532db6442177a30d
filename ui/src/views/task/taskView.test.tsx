import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installMock } from "../../bridge/mock";
import type { PageAgent } from "../../lib/agents";
import type { LiveRun } from "../../lib/chains";
import { defaultAgent } from "../../lib/agents";
import type { PageTask, TaskList, PageRun } from "../../lib/tasks";
import type { LedgerEvidence } from "../../commands/generated";
import type { ChainDriver } from "../../parts/RunPanel";
import { HoldLine, RunPanel } from "../../parts/RunPanel";
import { promotedEvents } from "./origin";
import type { TaskViewInputs } from "./TaskView";
import { draftName, outputTitle, runAge, TaskView } from "./TaskView";

const scout: PageAgent = { ...defaultAgent, id: "a1", name: "Scout", role: "agent" };

const task = (over: Partial<PageTask> = {}): PageTask => ({
  id: "t1",
  title: "Q3: plan / review!",
  description: "",
  state: "open",
  assignee: { kind: "me" },
  priority: "normal",
  deadline: null,
  createdAt: "2026-03-02T12:00:00.000Z",
  source: "email",
  doneAt: null,
  run: null,
  ...over,
});

const run = (over: Partial<PageRun> = {}): PageRun => ({
  agentId: "a1",
  agentName: "Scout",
  model: "llama3.1:8b",
  output: "# Plan for Q3\n\nFirst, the review.",
  status: "done",
  finishedAt: new Date().toISOString(),
  ms: 2345,
  tokensPerSecond: null,
  tools: [{ name: "read_mail", summary: "opened “Plan”", ok: true }],
  thread: [],
  ...over,
});

function listOf(tasks: PageTask[]): TaskList {
  return {
    feed: { reload: () => {} } as never,
    tasks,
    saving: {},
    error: null,
    clearError: () => {},
    setState: () => {},
    save: () => {},
    store: { discardRun: vi.fn(), delegate: vi.fn() } as never,
  };
}

const idle = (over: Partial<ChainDriver> = {}): ChainDriver => ({
  live: {},
  holds: {},
  run: vi.fn(),
  stop: vi.fn(),
  ask: vi.fn(),
  answer: vi.fn(),
  ...over,
});

const inputs = (t: PageTask, over: Partial<TaskViewInputs> = {}): TaskViewInputs => ({
  list: listOf([t]),
  agents: [scout],
  taskId: t.id,
  back: () => {},
  editTask: () => {},
  canStart: true,
  chain: idle(),
  folder: null,
  reloadTasks: () => {},
  ...over,
});

const evidence: LedgerEvidence = {
  entry: {
    id: "o1",
    chainId: "c1",
    chainTitle: "Plan",
    evidenceSubject: "Plan",
    actionText: "review the plan",
    evidenceQuote: "Could you review the plan?",
    evidenceMessageId: "m1",
    owedBy: "me@founder.co",
    ballInCourt: "me",
    dueRaw: null,
    dueAt: null,
    dueTrust: "none",
    dueAtSource: "none",
    addressed: "directly",
    confidence: 0.9,
    firstSeenAt: "2026-03-01T10:05:00.000Z",
    lastSeenAt: "2026-03-01T10:05:00.000Z",
    promotedTaskId: "t1",
    promotedAt: "2026-03-01T11:00:00.000Z",
    promotedBy: "kelm",
    standing: null,
  },
  decisions: [{ at: "2026-03-01T10:05:00.000Z", source: "kelm", verdict: "open", housekeeping: false, note: null }],
  chain: null,
  messages: [
    { id: "m1", chainId: "c1", threadId: "t", fromName: "Ann", fromEmail: "ann@acme.com", toEmails: [], receivedAt: "2026-03-01T10:00:00.000Z", subject: "Plan", snippet: null, body: null, hasBody: false, serverBodyState: null, intent: null, urgency: null, needsReply: null },
    { id: "m2", chainId: "c1", threadId: "t", fromName: null, fromEmail: "ann@acme.com", toEmails: [], receivedAt: "2026-03-01T12:00:00.000Z", subject: null, snippet: null, body: null, hasBody: false, serverBodyState: null, intent: null, urgency: null, needsReply: null },
  ],
};

describe("task texts", () => {
  it("names a saved draft after the title", () => {
    const cases: [string, string][] = [
      ["Q3: plan / review!", "q3-plan-review.md"],
      ["!!!", "draft.md"],
      ["A".repeat(60), `${"a".repeat(48)}.md`],
    ];
    for (const [title, want] of cases) expect(draftName(title)).toBe(want);
    expect(outputTitle("\n## Plan for Q3\nbody")).toBe("Plan for Q3");
    expect(outputTitle("  \n")).toBe("Draft");
  });

  it("ages a run in days, weeks and months", () => {
    const now = new Date("2026-03-31T12:00:00.000Z");
    const ages = ["2026-03-31T11:00:00.000Z", "2026-03-30T11:00:00.000Z", "2026-03-27T11:00:00.000Z", "2026-03-10T11:00:00.000Z", "2026-01-01T11:00:00.000Z"].map(
      (at) => runAge(at, now),
    );
    expect(ages).toEqual(["today", "yesterday", "4d", "3w", "2mo"]);
  });

  it("tells a promotion whose ask was in the first email in time order", () => {
    const events = promotedEvents(evidence, "kelm");
    expect(events.map((e) => e.text)).toEqual([
      "Email from Ann · Plan",
      "Kelm found this in the conversation.",
      "Kelm added this to your tasks from Ann’s email. It was sure enough to do it without asking.",
    ]);
    expect(events[0]!.quote).toBe("Kelm found the ask here: “Could you review the plan?”");
  });
});

describe("the task view", () => {
  it("shows where a task Kelm filed came from and undoes the filing", async () => {
    const mock = installMock();
    mock.on("task_origin", () => ({ basis: "promoted", obligation_id: "o1", by: "kelm" }));
    mock.on("ledger_evidence", () => evidence);
    mock.on("undo_kelm_filing", () => "removed");
    let reloads = 0;
    render(<TaskView {...inputs(task(), { reloadTasks: () => (reloads += 1) })} />);
    await screen.findByText("Email from Ann · Plan");
    expect(mock.callsOf("task_origin")[0]!.args).toEqual({ id: "t1", title: "Q3: plan / review!", createdAt: "2026-03-02T12:00:00.000Z", source: "email" });
    expect(mock.callsOf("ledger_evidence")[0]!.args).toEqual({ id: "o1", limit: 200 });
    fireEvent.click(screen.getByRole("button", { name: "Undo: Kelm shouldn’t have added this" }));
    await screen.findByText("Removed from your tasks. The ask is back in Suggested, and Kelm won’t add it again.");
    expect(mock.callsOf("undo_kelm_filing")[0]!.args).toEqual({ taskId: "t1" });
    expect(reloads).toBe(1);
    expect(screen.queryByRole("button", { name: /^Undo/ })).toBeNull();
  });

  it.each([
    ["a promoted task's evidence", () => ({ basis: "promoted", obligation_id: "o1", by: "kelm" }), "Email from Ann · Plan", "m1"],
    ["a recorded task's email", () => ({ basis: "recorded", message: { id: "m9", receivedAt: "2026-03-01T09:00:00.000Z", fromName: null, fromEmail: "bo@acme.com", subject: "Contract" } }), "Email from bo@acme.com · Contract", "m9"],
    [
      "a possible source",
      () => ({ basis: "possible", candidates: [{ id: "m7", receivedAt: "2026-03-01T09:00:00.000Z", fromName: "Cy", fromEmail: "cy@acme.com", subject: null }] }),
      "Email from Cy · (no subject)",
      "m7",
    ],
  ])("opens %s in the message source dialog and gives the focus back on close", async (_, origin, label, id) => {
    const mock = installMock();
    mock.on("task_origin", origin);
    mock.on("ledger_evidence", () => evidence);
    mock.on("email", () => ({ id, thread_id: "c1", subject: "Plan", from: { email: "ann@acme.com", name: "Ann" }, received_at: "2026-03-01T10:00:00.000Z", body_text: "Could you review the plan?" }));
    render(<TaskView {...inputs(task())} />);
    const opener = await screen.findByRole("button", { name: new RegExp(`^${label.replace(/[().]/g, "\\$&")}`) });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog", { name: label });
    await within(dialog).findByText("Could you review the plan?");
    expect(mock.callsOf("email").map((c) => c.args)).toEqual([{ id }]);
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(opener);
  });

  it("falls back to what is not known when the origin cannot be read, and shows a failed undo", async () => {
    const mock = installMock();
    mock.on("task_origin", () => {
      throw "index lock poisoned";
    });
    const { unmount } = render(<TaskView {...inputs(task())} />);
    await screen.findByText("Kelm made this from an email but did not record which one, and no email on this computer matches its title.");
    unmount();
    mock.on("task_origin", () => ({ basis: "promoted", obligation_id: "o1", by: "kelm_link" }));
    mock.on("ledger_evidence", () => evidence);
    mock.on("undo_kelm_filing", () => {
      throw "Already undone.";
    });
    render(<TaskView {...inputs(task())} />);
    fireEvent.click(await screen.findByRole("button", { name: "Undo: these aren’t the same" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Already undone.");
    expect(screen.getByRole("button", { name: "Undo: these aren’t the same" })).toBeTruthy();
  });

  it("opens an agent's output and shows why it cannot be saved yet", async () => {
    const mock = installMock();
    mock.on("task_origin", () => ({ basis: "manual" }));
    mock.on("save_draft", () => {
      throw "save_draft is not available yet";
    });
    const t = task({ assignee: { kind: "agent", agentId: "a1" }, run: run() });
    const folder = { path: "/home/ada/work", docs: 0, readable: 3, readableCapped: false, claude: true };
    const { rerender } = render(<TaskView {...inputs(t)} />);
    await screen.findByText("You added this task yourself.");
    // The mail is read through the index with or without a folder: only the documents need one.
    expect(screen.getByText(/^No folder attached\./).textContent).toBe("No folder attached. Agents cannot read your documents, and will say so rather than guess.");
    fireEvent.click(screen.getByRole("button", { name: /^Plan for Q3/ }));
    let dialog = await screen.findByRole("dialog", { name: "Plan for Q3" });
    const save = within(dialog).getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(save.title).toBe("Attach a folder to save this");
    fireEvent.keyDown(document, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    rerender(<TaskView {...inputs(t, { folder })} />);
    expect(screen.getByText("Claude is on call")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /^Plan for Q3/ }));
    dialog = await screen.findByRole("dialog", { name: "Plan for Q3" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save to work" }));
    await within(dialog).findByText("save_draft is not available yet");
    expect(mock.callsOf("save_draft")[0]!.args).toEqual({ path: "/home/ada/work", name: "q3-plan-review.md", content: "# Plan for Q3\n\nFirst, the review." });
  });
});

describe("the run panel", () => {
  it("offers the first run only when a run can start", () => {
    installMock();
    const start = vi.fn();
    const { rerender } = render(<RunPanel taskId="t1" agentName="Scout" run={null} canStart={false} chain={idle()} start={start} discard={() => {}} />);
    expect((screen.getByRole("button", { name: "Have Scout do this" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Needs Ollama running and a model installed.")).toBeTruthy();
    rerender(<RunPanel taskId="t1" agentName="Scout" run={null} canStart chain={idle()} start={start} discard={() => {}} />);
    expect(screen.queryByText("Needs Ollama running and a model installed.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Have Scout do this" }));
    expect(start).toHaveBeenCalledTimes(1);
  });

  it("shows a stored run's verdict, next step and answer box, and sends with Enter", () => {
    installMock();
    const answer = vi.fn();
    const chain = idle({ answer });
    const r = run({
      assessment: {
        verdict: "needs_followup",
        sentence: "needs an answer from you",
        work: "Which quarter?",
        evidence: { reads: 2, documents: 1, blocker: null },
        baton: { blocked: "which quarter", nextAction: "draft the plan", composed: true },
      } as never,
    });
    const discard = vi.fn();
    render(<RunPanel taskId="t1" agentName="Scout" run={r} canStart chain={chain} start={() => {}} discard={discard} />);
    expect(screen.getByText("Scout needs an answer from you · read 2, wrote 1")).toBeTruthy();
    expect(screen.getByText("Asks: which quarter")).toBeTruthy();
    expect(screen.getByText(/draft the plan · carried from the last run/)).toBeTruthy();
    expect(screen.getByText("Which quarter?")).toBeTruthy();
    expect(screen.getByText("llama3.1:8b · 2.3s")).toBeTruthy();
    const box = screen.getByRole("textbox", { name: "Answer Scout" });
    fireEvent.change(box, { target: { value: "  Q3  " } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(answer).toHaveBeenCalledWith("t1", "Q3");
    expect((box as HTMLTextAreaElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    expect(discard).toHaveBeenCalled();
  });

  it("shows a live run as it streams, without its report, and stops it", () => {
    installMock();
    const live: LiveRun = {
      taskId: "t1",
      agentId: "a1",
      registryAgent: true,
      agentName: "Scout",
      model: "llama3.1:8b",
      kind: "run",
      question: "",
      text: "**Dear Ben**, see [the deck](https://files.example/deck) and <b>this</b>.\n\n## What I did\nread it",
      startedAt: Date.now(),
      tools: [{ name: "read_mail", summary: "opened “Deck”", ok: true }],
      active: "list_mail",
      previousBaton: null,
      opening: [],
    };
    const stop = vi.fn();
    const { container, rerender } = render(<RunPanel taskId="t1" agentName="Scout" run={null} canStart chain={idle({ live: { t1: live }, stop })} start={() => {}} discard={() => {}} />);
    expect(screen.getByText("Scout is working")).toBeTruthy();
    expect(screen.getByText("reading the inbox")).toBeTruthy();
    expect(screen.getByText("opened “Deck”")).toBeTruthy();
    const output = container.querySelector(".run-output")!;
    expect(output.querySelector("strong")?.textContent).toBe("Dear Ben");
    expect(output.querySelector("a")).toBeNull();
    expect(output.querySelector("b")).toBeNull();
    expect(output.textContent).toContain("the deck (https://files.example/deck)");
    expect(output.textContent).not.toContain("What I did");
    const box = screen.getByRole("textbox", { name: "Ask Scout about this" }) as HTMLTextAreaElement;
    expect(box.disabled).toBe(true);
    expect(box.placeholder).toBe("Working…");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(stop).toHaveBeenCalledWith("t1");

    // A question about the stored run: the run stays on show, the question and its reply join it.
    const probe: LiveRun = { ...live, kind: "probe", question: "Shorter?", text: "", tools: [], active: null };
    rerender(<RunPanel taskId="t1" agentName="Scout" run={run()} canStart chain={idle({ live: { t1: probe } })} start={() => {}} discard={() => {}} />);
    expect(container.querySelector(".run-output h1")?.textContent).toBe("Plan for Q3");
    const turns = [...container.querySelectorAll(".run-turn")].map((t) => t.textContent);
    expect(turns).toEqual(["Shorter?", "Loading the model…"]);
    expect(screen.getByText("opened “Plan”")).toBeTruthy();
  });

  it("shows a held chain's wait under the verdict, and a failed run's error", async () => {
    const mock = installMock();
    mock.on("relative_time", () => "1m");
    const held = run({ assessment: { verdict: "plan_only", sentence: "described what it would do, but did none of it", work: "", evidence: { reads: 0 }, baton: null } as never });
    const hold = { because: "no progress in 2 runs — trying again in 2m", until: Date.now() + 90_000 };
    const { rerender } = render(<RunPanel taskId="t1" agentName="Scout" run={held} canStart chain={idle({ holds: { t1: hold } })} start={() => {}} discard={() => {}} />);
    expect(screen.getByText("Scout described what it would do, but did none of it")).toBeTruthy();
    await screen.findByText("no progress in 2 runs — trying again in 2m Trying again 1m.");
    expect(screen.getByText(/it did not say what to do next/)).toBeTruthy();
    rerender(<RunPanel taskId="t1" agentName="Scout" run={run({ status: "error", error: "the model went away", output: "half" })} canStart={false} chain={idle()} start={() => {}} discard={() => {}} />);
    expect(screen.getByText("the model went away")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Again" })).toBeNull();
    expect((screen.getByRole("textbox", { name: "Ask Scout about this" }) as HTMLTextAreaElement).disabled).toBe(true);
    await act(async () => {});
  });

  it("says a passed hold tries again any moment, and asks the time left of a later one", async () => {
    const mock = installMock();
    mock.on("relative_time", () => "2m");
    const { unmount } = render(<HoldLine hold={{ because: "Ollama is busy.", until: Date.parse("2020-01-01T00:00:00.000Z") }} />);
    await screen.findByText("Ollama is busy. Trying again any moment.");
    unmount();
    render(<HoldLine hold={{ because: "Ollama is busy.", until: Date.now() + 120_000 }} />);
    await screen.findByText("Ollama is busy. Trying again 2m.");
    const ms = Number(mock.callsOf("relative_time")[0]!.args.ms);
    expect(ms).toBeGreaterThan(100_000);
    expect(ms).toBeLessThanOrEqual(120_000);
    await act(async () => {});
  });
});
