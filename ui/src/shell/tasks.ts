// The founder's tasks as every view that shows or adds one shares them: the list, the task the
// one-task view shows, the task form over whichever view shows, and the driver of agent runs on
// tasks, bound to the list and the roster.

import { useState } from "react";
import { invoke } from "../bridge/bridge";
import type { Route } from "../commands/generated";
import type { PageAgent } from "../lib/agents";
import { agentById } from "../lib/agents";
import { resumeTask, runPlan, useTaskRunChain } from "../lib/chains";
import type { PageTask } from "../lib/tasks";
import { newTask, useTaskList, useTaskRunStore } from "../lib/tasks";
import type { ChainDriver } from "../parts/RunPanel";
import type { FolderState, TaskForm, TaskWork } from "../views/view";

export type TaskWorkInputs = {
  scopes: string[] | null;
  agents: PageAgent[];
  folder: FolderState;
  canStart: boolean;
  agentsRoute: Route;
  // The local model the agents run on, and the agents action's model off this machine.
  localModel: string | null;
  agentsModel: string | null;
  show: (view: string) => void;
  signIn: () => void;
};

export function useTaskWork(p: TaskWorkInputs): TaskWork {
  const { agents, folder, agentsRoute, localModel, agentsModel, show } = p;
  const taskRuns = useTaskRunStore();
  const taskList = useTaskList(p.scopes, agents, taskRuns);
  const [taskId, setTaskId] = useState<string | null>(null);
  const [form, setForm] = useState<TaskForm | null>(null);
  const { chain, snapshot: chainState } = useTaskRunChain({
    onRun: (id, run) => {
      taskRuns.finishRun(id, run);
      if (run.tools.some((t) => t.name === "write_doc" && t.ok)) folder.reread();
    },
    onProbe: taskRuns.appendProbe,
    onResume: (context) => {
      const resumed = resumeTask(context, taskList.tasks, agents);
      if (resumed === "gone") invoke("chain_clear", { taskId: context.taskId }).catch(() => {});
      return typeof resumed === "object" ? resumed : null;
    },
    workspace: folder.folder?.path ?? null,
    claudeModel: null,
    plan: (agent) => runPlan(agent, { agentsRoute, localModel, agentsModel }),
  });
  // The views' side of the driver: a task's agent is found here (the chief of staff when it has
  // gone), and an open task moves to doing before its run starts.
  const listed = (id: string) => taskList.tasks.find((t) => t.id === id) ?? null;
  const holderOf = (task: PageTask) => (task.assignee.kind === "agent" ? agentById(agents, task.assignee.agentId) : null);
  const withHolder = (id: string, act: (task: PageTask, agent: PageAgent) => void) => {
    const task = listed(id);
    const agent = task && holderOf(task);
    if (task && agent) act(task, agent);
  };
  const driver: ChainDriver = {
    live: chainState.live,
    holds: chainState.holds,
    run: (task) => {
      const agent = holderOf(task);
      if (!agent) return;
      if (task.state === "open") taskList.setState(task.id, "doing");
      chain.start(task.state === "open" ? { ...task, state: "doing" } : task, agent, null);
    },
    stop: (id) => chain.stop(id),
    ask: (id, text) => withHolder(id, (task, agent) => chain.ask(task, agent, text)),
    answer: (id, text) => withHolder(id, (task, agent) => chain.answer(task, agent, text)),
  };
  return {
    list: taskList,
    taskId,
    openTask: (id) => {
      setTaskId(id);
      show("task");
    },
    form,
    editTask: (task) => setForm({ task, listed: true }),
    newTask: () => setForm({ task: newTask(), listed: false }),
    closeForm: () => setForm(null),
    listed,
    discardRun: taskRuns.discardRun,
    signIn: p.signIn,
    canStart: p.canStart,
    chain: driver,
  };
}
