// The page's task list: the account service's task feed joined with the local holders and runs,
// written back with optimistic updates and conditional patches, one write at a time per task.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../bridge/bridge";
import type { RunAssessment, TaskHolder, TaskListItem, TaskRun, TasksPage } from "../commands/generated";
import type { PageAgent } from "./agents";
import type { CloudList } from "./cloud";
import { scopeOf, useCloudList } from "./cloud";
import { removeStored, readStored, storedNames } from "./storedState";

export type TaskState = "open" | "doing" | "done" | "dismissed";
export type Priority = "high" | "normal" | "low";

export type RunTool = { name: string; summary: string; ok: boolean; sources?: unknown };
// A turn of a run's thread: the founder's answer or question, or the agent's reply to a question
// (error marks a reply that failed).
export type RunTurn = { role: "user" | "assistant"; text: string; model?: string | null; ms?: number | null; error?: boolean | null };

export type PageRun = {
  agentId: string;
  agentName: string;
  model: string;
  output: string;
  status: "done" | "error" | "stopped";
  finishedAt: string;
  ms: number;
  tokensPerSecond: number | null;
  tools: RunTool[];
  thread: RunTurn[];
  error?: string;
  // As the back end judged the run; a stored one may come from an older page and lack fields.
  assessment?: RunAssessment;
};

export type PageTask = {
  id: string;
  title: string;
  description: string;
  state: TaskState;
  assignee: { kind: "me" } | { kind: "agent"; agentId: string };
  priority: Priority;
  deadline: string | null;
  createdAt: string;
  source: string | null;
  doneAt: string | null;
  run: PageRun | null;
};

export function stateOf(status: string): TaskState {
  if (status === "done") return "done";
  if (status === "dismissed") return "dismissed";
  if (status === "in_progress" || status === "waiting") return "doing";
  return "open";
}

export const kStatusOf: Record<TaskState, string> = { open: "todo", doing: "in_progress", done: "done", dismissed: "dismissed" };
export const kPriorityNumber: Record<Priority, number> = { high: 1, normal: 2, low: 3 };

export function priorityOf(n: number | null | undefined): Priority {
  if (typeof n !== "number") return "low";
  if (n <= 1) return "high";
  return n === 2 ? "normal" : "low";
}

export function deadlineOf(due: string | null | undefined): string | null {
  if (!due) return null;
  const date = new Date(due);
  if (Number.isNaN(date.getTime())) return null;
  return date.toISOString().slice(0, 10);
}

export const dueDateOf = (day: string | null) => (day === null ? null : `${day}T00:00:00.000Z`);

function parseList<T>(text: string | null): T[] {
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as T[]) : [];
  } catch {
    return [];
  }
}

export function runFromStored(s: TaskRun): PageRun {
  const status = s.status === "done" || s.status === "error" || s.status === "stopped" ? s.status : "done";
  const run: PageRun = {
    agentId: s.agentId,
    agentName: s.agentName,
    model: s.model,
    output: s.output,
    status,
    finishedAt: s.finishedAt,
    ms: s.ms ?? 0,
    tokensPerSecond: s.tokensPerSecond,
    tools: parseList<RunTool>(s.tools),
    thread: parseList<RunTurn>(s.thread),
  };
  if (s.error) run.error = s.error;
  if (s.assessment) {
    try {
      const value: unknown = JSON.parse(s.assessment);
      if (value && typeof value === "object" && !Array.isArray(value)) run.assessment = value as RunAssessment;
    } catch {
      // An unreadable assessment is no assessment.
    }
  }
  return run;
}

export function runToStored(taskId: string, run: PageRun): TaskRun {
  return {
    taskId,
    agentId: run.agentId,
    agentName: run.agentName,
    model: run.model,
    output: run.output,
    status: run.status,
    finishedAt: run.finishedAt,
    ms: run.ms,
    tokensPerSecond: run.tokensPerSecond,
    error: run.error ?? null,
    tools: (run.tools ?? []).length > 0 ? JSON.stringify(run.tools) : null,
    thread: (run.thread ?? []).length > 0 ? JSON.stringify(run.thread) : null,
    assessment: run.assessment ? JSON.stringify(run.assessment) : null,
  };
}

export function toPageTask(
  t: TaskListItem,
  holder: string | undefined,
  run: PageRun | undefined,
  agents: readonly PageAgent[],
): PageTask {
  const held = holder !== undefined && agents.some((a) => a.id === holder);
  const state = stateOf(t.status);
  return {
    id: t.id,
    title: t.title,
    description: t.description ?? "",
    state,
    assignee: held ? { kind: "agent", agentId: holder } : { kind: "me" },
    priority: priorityOf(t.priority),
    deadline: deadlineOf(t.due_date),
    createdAt: t.created_at,
    source: t.source ?? null,
    doneAt: t.status === "done" ? t.updated_at : null,
    run: run ?? null,
  };
}

// Who holds the task, as the list and the task view name them: the founder, or its agent.
export function holderName(task: PageTask, agents: readonly PageAgent[]): string {
  if (task.assignee.kind === "me") return "You";
  const id = task.assignee.agentId;
  return agents.find((a) => a.id === id)?.name ?? "You";
}

export function newTask(assignee: PageTask["assignee"] = { kind: "me" }, now = new Date()): PageTask {
  return {
    id: crypto.randomUUID().toLowerCase(),
    title: "",
    description: "",
    state: "open",
    assignee,
    priority: "normal",
    deadline: null,
    createdAt: now.toISOString(),
    source: null,
    doneAt: null,
    run: null,
  };
}

// A failure as the list says it.
export function writeFailure(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    const message = (error as { message: string }).message;
    if (message !== "") return message;
  }
  return "Kelm could not save that.";
}

const isStale = (error: unknown) =>
  Boolean(error && typeof error === "object" && (error as { kind?: unknown }).kind === "Stale");

export type TaskRunStore = {
  runs: Record<string, PageRun>;
  holders: Record<string, string>;
  ready: boolean;
  error: string | null;
  clearError: () => void;
  finishRun: (taskId: string, run: PageRun) => void;
  discardRun: (taskId: string) => void;
  appendProbe: (taskId: string, turns: RunTurn[]) => void;
  delegate: (taskId: string, agentId: string | null) => void;
};

const text = (e: unknown) => writeFailure(e);

// A change of a task the page has not seen answered yet goes without a version, which the back
// end refuses as it refuses any change without one.
const patchTask = (id: string, patch: Record<string, unknown>, ifMatch: string | undefined) =>
  invoke("patch_task", { id, patch, ifMatch: ifMatch as string });

export function useTaskRunStore(): TaskRunStore {
  const [runs, setRuns] = useState<Record<string, PageRun>>({});
  const [holders, setHolders] = useState<Record<string, string>>({});
  const [ready, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const runsRef = useRef(runs);
  runsRef.current = runs;

  useEffect(() => {
    let shown = true;
    (async () => {
      // Runs and holders an earlier page kept in local storage move into the store once.
      const oldRuns = readStored<Record<string, PageRun> | null>(storedNames.taskRuns, null);
      const oldHolders = readStored<Record<string, string> | null>(storedNames.taskHolders, null);
      if (oldRuns !== null || oldHolders !== null) {
        for (const [taskId, run] of Object.entries(oldRuns ?? {})) {
          await invoke("task_run_save", { run: runToStored(taskId, { ...run, tools: run.tools ?? [], thread: run.thread ?? [] }) } as never);
        }
        for (const [taskId, agentId] of Object.entries(oldHolders ?? {})) {
          await invoke("task_delegate", { taskId, agentId } as never);
        }
        removeStored(storedNames.taskRuns);
        removeStored(storedNames.taskHolders);
      }
      const [stored, held]: [TaskRun[], TaskHolder[]] = await Promise.all([invoke("task_runs"), invoke("task_holders")]);
      if (!shown) return;
      setRuns(Object.fromEntries((stored ?? []).map((s) => [s.taskId, runFromStored(s)])));
      setHolders(Object.fromEntries((held ?? []).map((h) => [h.taskId, h.agentId])));
    })()
      .catch((e: unknown) => shown && setError(text(e)))
      .finally(() => shown && setReady(true));
    return () => {
      shown = false;
    };
  }, []);

  const save = useCallback((taskId: string, run: PageRun) => {
    invoke("task_run_save", { run: runToStored(taskId, run) } as never).catch((e: unknown) => setError(text(e)));
  }, []);

  const finishRun = useCallback(
    (taskId: string, run: PageRun) => {
      setRuns((r) => ({ ...r, [taskId]: run }));
      save(taskId, run);
    },
    [save],
  );
  const appendProbe = useCallback(
    (taskId: string, turns: RunTurn[]) => {
      const run = runsRef.current[taskId];
      if (!run) return;
      const next = { ...run, thread: [...run.thread, ...turns] };
      setRuns((r) => ({ ...r, [taskId]: next }));
      save(taskId, next);
    },
    [save],
  );
  const discardRun = useCallback((taskId: string) => {
    setRuns((r) => {
      const next = { ...r };
      delete next[taskId];
      return next;
    });
    invoke("task_run_discard", { taskId } as never).catch((e: unknown) => setError(text(e)));
  }, []);
  const delegate = useCallback((taskId: string, agentId: string | null) => {
    setHolders((h) => {
      const next = { ...h };
      if (agentId === null) delete next[taskId];
      else next[taskId] = agentId;
      return next;
    });
    invoke("task_delegate", { taskId, agentId } as never).catch((e: unknown) => setError(text(e)));
  }, []);

  return { runs, holders, ready, error, clearError: () => setError(null), finishRun, discardRun, appendProbe, delegate };
}

export type TaskList = {
  feed: CloudList<TaskListItem, null>;
  tasks: PageTask[];
  saving: Record<string, boolean>;
  error: string | null;
  clearError: () => void;
  setState: (taskId: string, state: TaskState) => void;
  save: (task: PageTask) => void;
  store: TaskRunStore;
};

function tasksPage(reply: TasksPage | null) {
  const r: Partial<TasksPage> = reply ?? {};
  return { items: Array.isArray(r.tasks) ? r.tasks : [], next: r.next_cursor ?? null, meta: null };
}

const kFeedArgs = { limit: 100 };

export function useTaskList(scopes: readonly string[] | null, agents: readonly PageAgent[], store: TaskRunStore): TaskList {
  const feed = useCloudList("tasks", scopes, scopeOf.tasks, tasksPage, kFeedArgs);
  const [created, setCreated] = useState<TaskListItem[]>([]);
  const [replaced, setReplaced] = useState<Record<string, TaskListItem>>({});
  const [saving, setSaving] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  // Outside the drawn state: a write reads them when it is sent.
  const versions = useRef<Record<string, string>>({});
  const queues = useRef<Record<string, Promise<void>>>({});
  const records = useRef<Record<string, TaskListItem>>({});

  for (const t of feed.items) if (versions.current[t.id] === undefined) versions.current[t.id] = t.updated_at;

  const setFlag = (id: string, on: boolean) =>
    setSaving((s) => {
      const next = { ...s };
      if (on) next[id] = true;
      else delete next[id];
      return next;
    });
  const dropReplacement = (id: string) =>
    setReplaced((r) => {
      const next = { ...r };
      delete next[id];
      return next;
    });

  const { reload } = feed;
  const enqueue = useCallback(
    (id: string, optimistic: TaskListItem | null, send: (ifMatch: string | undefined) => Promise<TaskListItem>) => {
      const previous = queues.current[id] ?? Promise.resolve();
      const mine = previous.then(async () => {
        setFlag(id, true);
        setError(null);
        if (optimistic) setReplaced((r) => ({ ...r, [id]: optimistic }));
        try {
          const answer = await send(versions.current[id]);
          if (answer && typeof answer === "object" && typeof answer.id === "string") {
            setReplaced((r) => ({ ...r, [id]: answer }));
            records.current[id] = answer;
            versions.current[id] = answer.updated_at;
          }
        } catch (e) {
          // Back to what the service last confirmed: the answer of an earlier write of this page
          // when there was one (the feed still holds the record from before it), else the feed's.
          const confirmed = records.current[id];
          if (confirmed && !isStale(e)) setReplaced((r) => ({ ...r, [id]: confirmed }));
          else dropReplacement(id);
          setError(writeFailure(e));
          if (isStale(e)) {
            delete records.current[id];
            delete versions.current[id];
            reload();
          }
        } finally {
          setFlag(id, false);
        }
      });
      queues.current[id] = mine;
      return mine;
    },
    [reload],
  );

  const all = useMemo(() => {
    const held = new Set(feed.items.map((t) => t.id));
    return [...created.filter((t) => !held.has(t.id)), ...feed.items].map((t) => replaced[t.id] ?? t);
  }, [created, feed.items, replaced]);
  const byId = useRef<Record<string, TaskListItem>>({});
  byId.current = Object.fromEntries(all.map((t) => [t.id, t]));

  // The newest record of a task: the last written one when a write has answered since.
  const recordOf = (id: string) => records.current[id] ?? byId.current[id];

  const setState = useCallback(
    (taskId: string, state: TaskState) => {
      const record = recordOf(taskId);
      if (!record) return;
      const status = kStatusOf[state];
      if (state === "done" || state === "dismissed") invoke("chain_clear", { taskId } as never).catch(() => {});
      void enqueue(taskId, { ...record, status }, (ifMatch) => patchTask(taskId, { status }, ifMatch));
    },
    [enqueue],
  );

  const save = useCallback(
    (task: PageTask) => {
      const title = task.title.trim();
      if (title === "") return;
      store.delegate(task.id, task.assignee.kind === "agent" ? task.assignee.agentId : null);
      const record = recordOf(task.id);
      const description = task.description.trim();
      if (!record) {
        setFlag(task.id, true);
        setError(null);
        const body: Record<string, unknown> = { id: task.id, title, priority: kPriorityNumber[task.priority] };
        if (description !== "") body.description = description;
        if (task.deadline !== null) body.due_date = dueDateOf(task.deadline);
        invoke("create_task", { task: body })
          .then((made) => {
            versions.current[made.id] = made.updated_at;
            setCreated((c) => [made, ...c.filter((t) => t.id !== made.id)]);
          })
          .catch((e: unknown) => setError(writeFailure(e)))
          .finally(() => setFlag(task.id, false));
        return;
      }
      const patch: Record<string, unknown> = {};
      if (title !== record.title) patch.title = title;
      if (description !== (record.description ?? "").trim()) patch.description = description === "" ? null : description;
      if (task.state !== stateOf(record.status)) {
        patch.status = kStatusOf[task.state];
        if (task.state === "done" || task.state === "dismissed") invoke("chain_clear", { taskId: task.id } as never).catch(() => {});
      }
      if (task.priority !== priorityOf(record.priority)) {
        patch.priority = kPriorityNumber[task.priority];
      }
      if (task.deadline !== deadlineOf(record.due_date)) patch.due_date = dueDateOf(task.deadline);
      if (Object.keys(patch).length === 0) return;
      void enqueue(task.id, { ...record, ...patch } as TaskListItem, (ifMatch) => patchTask(task.id, patch, ifMatch));
    },
    [enqueue, store],
  );

  const tasks = useMemo(
    () => all.map((t) => toPageTask(t, store.holders[t.id], store.runs[t.id], agents)),
    [all, store.holders, store.runs, agents],
  );

  const clearError = useCallback(() => {
    setError(null);
    store.clearError();
  }, [store]);

  return { feed, tasks, saving, error: error ?? store.error, clearError, setState, save, store };
}
