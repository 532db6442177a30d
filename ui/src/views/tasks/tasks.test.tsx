import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { MockBackend } from "../../bridge/mock";
import { installMock } from "../../bridge/mock";
import type { SessionStatus, TaskListItem } from "../../commands/generated";
import { App } from "../../shell/App";

const signedIn: SessionStatus = {
  signedIn: true,
  account: { org: { id: "org-1", name: null }, user: { id: "u-1", name: "Ada", email: "ada@example.org", emails: [] }, scopes: ["kelm.tasks.read"], client_id: "kelm-desktop" },
  offline: false,
  wantedScopes: [],
  localOnly: false,
};

const cloud = (over: Partial<TaskListItem>): TaskListItem => ({
  id: "t1",
  title: "Send the deck",
  description: null,
  status: "todo",
  priority: 2,
  due_date: null,
  scheduled_for: null,
  assignee: { kind: "me" },
  source: null,
  created_at: "2026-03-01T09:00:00.000Z",
  updated_at: "v1",
  ...over,
});

describe("the tasks view", () => {
  it("lists the feed by state, advances a task from its mark and adds one from the form", async () => {
    const mock = installMock()
      .on("session", () => signedIn)
      .on("index_identity", () => ({ account: "org-1", mailAccount: null, ownerEmails: [], mailbox: null }))
      .on("weather", () => ({ state: "clear", place: null }))
      .on("list_models", () => [])
      .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
      .on("model_routes", () => [])
      .on("agents_list", () => [])
      .on("tasks", () => ({ tasks: [cloud({}), cloud({ id: "t2", title: "Pay the lawyer", status: "done", updated_at: "w1" })], next_cursor: null }))
      .on("task_runs", () => [])
      .on("task_holders", () => [])
      .on("task_delegate", () => null)
      .on("patch_task", (args) => cloud({ status: (args.patch as { status: string }).status, updated_at: "v2" }))
      .on("create_task", (args) => cloud({ ...(args.task as object), status: "todo", updated_at: "c1" }));
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Tasks" }));
    const open = await screen.findByRole("button", { name: "Send the deck. Open. Click to advance." });
    expect(within(screen.getByRole("group", { name: "Filter by state" })).getByRole("button", { name: "Done 1" })).toBeTruthy();
    fireEvent.click(open);
    await screen.findByRole("button", { name: "Send the deck. Doing. Click to advance." });
    expect(mock.callsOf("patch_task")[0]!.args).toEqual({ id: "t1", patch: { status: "in_progress" }, ifMatch: "v1" });

    fireEvent.click(screen.getByRole("button", { name: /New task/ }));
    const form = screen.getByRole("dialog", { name: "New task" });
    const add = within(form).getByRole("button", { name: "Add task" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(within(form).getByLabelText("Title"), { target: { value: "Call Ben" } });
    fireEvent.click(within(within(form).getByRole("group", { name: "Priority" })).getByRole("button", { name: "High" }));
    fireEvent.click(add);
    await waitFor(() => expect(screen.getByRole("button", { name: "Call Ben. Open. Click to advance." })).toBeTruthy());
    expect(mock.callsOf("create_task")[0]!.args.task).toMatchObject({ title: "Call Ben", priority: 1 });
    await act(async () => {});
  });
});

const scoutRow = {
  id: "a1",
  account: "org-1",
  name: "Scout",
  role: "worker",
  remit: "Drafts things",
  prompt: "You are Scout.",
  tier: "corpus",
  route: "default",
  model: null,
  canCreateAgents: false,
  parentId: null,
  depth: 1,
  createdBy: "person",
  approvedAt: "2026-03-01T00:00:00.000Z",
  createdAt: "2026-03-01T00:00:00.000Z",
  updatedAt: "2026-03-01T00:00:00.000Z",
  archivedAt: null,
  remoteId: null,
};

// The page with the local model ready, Scout holding the open task t1 and the done task t2.
function withScout(): MockBackend {
  return installMock()
    .on("session", () => signedIn)
    .on("index_identity", () => ({ account: "org-1", mailAccount: null, ownerEmails: [], mailbox: null }))
    .on("weather", () => ({ state: "clear", place: null }))
    .on("list_models", () => ["llama3.1:8b"])
    .on("ollama_status", () => ({ installed: true, running: true, model: "llama3.1:8b", canInstall: false, remote: false, work: null, error: null }))
    .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
    .on("model_routes", () => [])
    .on("agents_list", () => [scoutRow])
    .on("tasks", () => ({ tasks: [cloud({}), cloud({ id: "t2", title: "Pay the lawyer", status: "done", updated_at: "w1" })], next_cursor: null }))
    .on("task_runs", () => [])
    .on("task_holders", () => [
      { taskId: "t1", agentId: "a1" },
      { taskId: "t2", agentId: "a1" },
    ])
    .on("task_run_save", () => null)
    .on("patch_task", (args) => cloud({ status: (args.patch as { status: string }).status, updated_at: "v2" }))
    .on("assess_run", () => ({ verdict: "advanced", work: "Deck sent draft.", sentence: "made progress", autoContinues: false, progressed: true, evidence: { reads: 0, documents: 0, status: "done" }, baton: null }))
    .on("chain_state", (args) => ({ taskId: args.taskId, noProgressRuns: 0, autoAttempts: 0, lastRunAt: null, nextAllowedAt: null, leasedUntil: null, attempts: 0, lastError: null }));
}

describe("runs from the tasks view", () => {
  it("moves an open task to doing, runs it with its agent, and shows the run working and then done", async () => {
    const mock = withScout();
    for (const cmd of ["chain_clear", "chain_remember", "chain_record", "chain_release"]) mock.on(cmd, () => null);
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Tasks" }));
    const row = (await screen.findByRole("button", { name: "Send the deck. Open. Click to advance." })).closest("li")!;
    const done = screen.getByRole("button", { name: "Pay the lawyer. Done. Click to advance." }).closest("li")!;
    expect(within(done).queryByRole("button", { name: "Run" })).toBeNull();
    fireEvent.click(await within(row).findByRole("button", { name: "Run" }));
    await waitFor(() => expect(mock.callsOf("chat")).toHaveLength(1));
    expect(mock.callsOf("patch_task")[0]!.args).toMatchObject({ id: "t1", patch: { status: "in_progress" } });
    const chat = mock.callsOf("chat")[0]!;
    expect(chat.args).toMatchObject({ model: "llama3.1:8b", route: "local", agent: "a1", surface: "unattended" });
    const messages = chat.args.messages as { content: string }[];
    expect(messages[1]!.content).toContain("STATE: doing, normal priority.");
    const working = (await screen.findByText("Scout is working")).closest("li")!;
    expect(within(working).getByRole("button", { name: "Stop" })).toBeTruthy();

    const ch = (chat.args.onEvent as { $channel: number }).$channel;
    act(() => mock.chan(ch, 0, { event: "token", data: { text: "Deck draft." } }));
    act(() => mock.chan(ch, 1, { event: "done", data: {} }));
    await waitFor(() => expect(mock.callsOf("task_run_save")).toHaveLength(1));
    expect(mock.callsOf("task_run_save")[0]!.args.run).toMatchObject({ taskId: "t1", agentId: "a1", agentName: "Scout", output: "Deck draft.", status: "done" });
    const again = (await screen.findByRole("button", { name: "Again" })).closest("li")!;
    expect(within(again).getByText("Deck draft.")).toBeTruthy();
    await waitFor(() => expect(mock.callsOf("chain_release")).toHaveLength(1));
  });

  it("clears the chain of a finished task when it comes due, and releases one whose agent has gone", async () => {
    const mock = withScout();
    for (const cmd of ["chain_clear", "chain_release"]) mock.on(cmd, () => null);
    mock.on("chain_context", (args) =>
      args.taskId === "t2"
        ? { taskId: "t2", agentId: "a1", model: "llama3.1:8b", title: "Pay the lawyer", description: null, deadline: null, baton: null }
        : { taskId: "t9", agentId: "gone", model: "llama3.1:8b", title: "Lost", description: null, deadline: null, baton: null },
    );
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Tasks" }));
    await screen.findByRole("button", { name: "Pay the lawyer. Done. Click to advance." });
    await waitFor(() => expect(mock.listenerCount("kelm://chain-due")).toBe(1));
    act(() => mock.emit("kelm://chain-due", "t2"));
    await waitFor(() => expect(mock.callsOf("chain_clear").map((c) => c.args)).toEqual([{ taskId: "t2" }]));
    act(() => mock.emit("kelm://chain-due", "t9"));
    await waitFor(() => expect(mock.callsOf("chain_release").map((c) => c.args.taskId)).toEqual(["t2", "t9"]));
    expect(mock.callsOf("chat")).toHaveLength(0);
  });
});
