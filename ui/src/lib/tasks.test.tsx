import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { MockBackend } from "../bridge/mock";
import { installMock } from "../bridge/mock";
import type { PageAgent } from "./agents";
import { defaultAgent } from "./agents";
import type { TaskListItem, TaskRun } from "../commands/generated";
import { runFromStored, toPageTask, useTaskList, useTaskRunStore } from "./tasks";

const task = (over: Partial<TaskListItem> = {}): TaskListItem => ({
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

const scopes = ["kelm.tasks.read"];
const agents: PageAgent[] = [defaultAgent];

function backend(feed: () => TaskListItem[]): MockBackend {
  return installMock()
    .on("tasks", () => ({ tasks: feed(), next_cursor: null }))
    .on("task_runs", () => [])
    .on("task_holders", () => [])
    .on("task_delegate", () => null)
    .on("chain_clear", () => null);
}

function useList(s: readonly string[] | null) {
  const store = useTaskRunStore();
  return useTaskList(s, agents, store);
}

async function mounted(s: readonly string[] | null = scopes) {
  const hook = renderHook(() => useList(s));
  await waitFor(() => expect(hook.result.current.store.ready).toBe(true));
  await act(async () => {});
  return hook;
}

describe("the task list's writes", () => {
  it("sets a task done at once, clears its chain and patches with the last known version", async () => {
    let answer: (t: TaskListItem) => void = () => {};
    const mock = backend(() => [task()]).on("patch_task", () => new Promise((resolve) => (answer = resolve)));
    const { result } = await mounted();
    act(() => result.current.setState("t1", "done"));
    await act(async () => {});
    expect(result.current.tasks[0]!.state).toBe("done");
    expect(result.current.saving.t1).toBe(true);
    expect(mock.callsOf("chain_clear")[0]!.args).toEqual({ taskId: "t1" });
    expect(mock.callsOf("patch_task")[0]!.args).toEqual({ id: "t1", patch: { status: "done" }, ifMatch: "v1" });
    await act(async () => answer(task({ status: "done", updated_at: "v2" })));
    expect(result.current.saving.t1).toBeUndefined();
    expect(result.current.tasks[0]!.doneAt).toBe("v2");
  });

  it("sends a second change to the same task after the first, with the version the first brought back", async () => {
    const answers: ((t: TaskListItem) => void)[] = [];
    const mock = backend(() => [task()]).on("patch_task", () => new Promise((resolve) => answers.push(resolve)));
    const { result } = await mounted();
    act(() => result.current.setState("t1", "doing"));
    act(() => result.current.setState("t1", "done"));
    await act(async () => {});
    expect(mock.callsOf("patch_task")).toHaveLength(1);
    await act(async () => answers[0]!(task({ status: "in_progress", updated_at: "v2" })));
    await waitFor(() => expect(mock.callsOf("patch_task")).toHaveLength(2));
    expect(mock.callsOf("patch_task")[1]!.args).toEqual({ id: "t1", patch: { status: "done" }, ifMatch: "v2" });
  });

  it("undoes a refused change, says why, and reloads the feed on a stale version", async () => {
    let version = "v1";
    const mock = backend(() => [task({ updated_at: version })]).on("patch_task", () => {
      version = "v9";
      throw { kind: "Stale", message: "This task changed elsewhere. Try again." };
    });
    const { result } = await mounted();
    expect(mock.callsOf("tasks")).toHaveLength(1);
    act(() => result.current.setState("t1", "done"));
    await waitFor(() => expect(result.current.error).toBe("This task changed elsewhere. Try again."));
    expect(result.current.tasks[0]!.state).toBe("open");
    await waitFor(() => expect(mock.callsOf("tasks")).toHaveLength(2));
    expect(mock.callsOf("tasks")[1]!.args.cursor).toBeNull();
    // The next write carries the version the reload brought.
    mock.on("patch_task", (args) => task({ status: "in_progress", updated_at: `${String(args.ifMatch)}+` }));
    act(() => result.current.setState("t1", "doing"));
    await waitFor(() => expect(mock.callsOf("patch_task")).toHaveLength(2));
    expect(mock.callsOf("patch_task")[1]!.args.ifMatch).toBe("v9");
  });

  it("a refused change after one that was made goes back to the change that was made", async () => {
    let refuse = false;
    backend(() => [task()]).on("patch_task", (args) => {
      if (refuse) throw "The task store is down.";
      return task({ status: (args.patch as { status: string }).status, updated_at: "v2" });
    });
    const { result } = await mounted();
    act(() => result.current.setState("t1", "doing"));
    await waitFor(() => expect(result.current.saving.t1).toBeUndefined());
    refuse = true;
    act(() => result.current.setState("t1", "done"));
    await waitFor(() => expect(result.current.error).toBe("The task store is down."));
    expect(result.current.tasks[0]!.state).toBe("doing");
  });

  it("a refusal of another kind does not reload, and a failure without a message says Kelm could not save", async () => {
    const mock = backend(() => [task()]).on("patch_task", () => {
      throw { kind: "Other", message: "" };
    });
    const { result } = await mounted();
    act(() => result.current.setState("t1", "dismissed"));
    await waitFor(() => expect(result.current.error).toBe("Kelm could not save that."));
    expect(mock.callsOf("tasks")).toHaveLength(1);
  });

  it("saving an unchanged task sends only the holder; a changed one only what changed", async () => {
    const mock = backend(() => [task({ due_date: "2026-03-05T00:00:00.000Z" })]).on("patch_task", (args) =>
      task({ ...(args.patch as object), updated_at: "v2" }),
    );
    const { result } = await mounted();
    const shown = result.current.tasks[0]!;
    act(() => result.current.save(shown));
    await act(async () => {});
    expect(mock.callsOf("task_delegate")).toHaveLength(1);
    expect(mock.callsOf("patch_task")).toHaveLength(0);
    act(() => result.current.save({ ...shown, title: "  Send the new deck ", deadline: null, priority: "high" }));
    await waitFor(() => expect(mock.callsOf("patch_task")).toHaveLength(1));
    expect(mock.callsOf("patch_task")[0]!.args).toEqual({
      id: "t1",
      patch: { title: "Send the new deck", priority: 1, due_date: null },
      ifMatch: "v1",
    });
  });

  it("without the tasks scope reads no feed, and a task created here still lists", async () => {
    const mock = backend(() => [task()]).on("create_task", (args) => {
      const body = args.task as Record<string, unknown>;
      return task({ id: String(body.id), title: String(body.title), updated_at: "c1" });
    });
    const { result } = await mounted([]);
    expect(mock.callsOf("tasks")).toHaveLength(0);
    act(() =>
      result.current.save({ ...toPageTask(task({ id: "n1" }), undefined, undefined, agents), id: "n1", title: " Call Ben ", description: " " }),
    );
    await waitFor(() => expect(result.current.tasks.map((t) => t.title)).toEqual(["Call Ben"]));
    expect(mock.callsOf("create_task")[0]!.args).toEqual({ task: { id: "n1", title: "Call Ben", priority: 2 } });
  });
});

describe("tasks as the page reads them", () => {
  it("a holder that is no agent of the roster shows the task as the founder's", () => {
    expect(toPageTask(task(), "gone-agent", undefined, agents).assignee).toEqual({ kind: "me" });
    expect(toPageTask(task(), "kelm", undefined, agents).assignee).toEqual({ kind: "agent", agentId: "kelm" });
    expect(toPageTask(task({ priority: 0, due_date: "not a date", status: "waiting" }), undefined, undefined, agents)).toMatchObject({
      priority: "high",
      deadline: null,
      state: "doing",
    });
  });

  it("a stored run with an unknown status reads as done, and tools that are no list as none", () => {
    const stored: TaskRun = {
      taskId: "t1",
      agentId: "kelm",
      agentName: "Kelm",
      model: "llama3.1",
      output: "Done.",
      status: "finished",
      finishedAt: "2026-03-01T09:00:00.000Z",
      ms: 10,
      tokensPerSecond: null,
      error: "",
      tools: '{"name":"x"}',
      thread: '[{"role":"user","text":"hi"}]',
      assessment: "[1]",
    };
    const run = runFromStored(stored);
    expect(run.status).toBe("done");
    expect(run.tools).toEqual([]);
    expect(run.thread).toHaveLength(1);
    expect("error" in run).toBe(false);
    expect("assessment" in run).toBe(false);
  });

  it("moves runs and holders kept in local storage into the store once, then forgets them", async () => {
    window.localStorage.setItem("kelm.taskHolders", JSON.stringify({ t1: "kelm" }));
    const mock = backend(() => []).on("task_run_save", () => null);
    const { result } = renderHook(() => useTaskRunStore());
    await waitFor(() => expect(result.current.ready).toBe(true));
    expect(mock.callsOf("task_delegate")[0]!.args).toEqual({ taskId: "t1", agentId: "kelm" });
    expect(window.localStorage.getItem("kelm.taskHolders")).toBeNull();
  });
});
