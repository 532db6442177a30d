// The tasks view: the founder's tasks grouped by state, with filters by state and by holder.

import { useState } from "react";
import type { PageAgent } from "../../lib/agents";
import { initials } from "../../lib/agents";
import { SourceNotice } from "../../lib/SourceNotice";
import { storedNames, useStoredState } from "../../lib/storedState";
import type { PageTask, TaskList, TaskState } from "../../lib/tasks";
import { holderName } from "../../lib/tasks";
import { dayMonthTime, localDay } from "../../lib/texts";
import { advanced, byListOrder, deadlineTag, isClosed, kStateLabels, kStates } from "../../lib/taskOrder";
import { ListError } from "../../parts/ListError";
import type { ChainDriver } from "../../parts/RunPanel";

export type TasksInputs = {
  list: TaskList;
  agents: readonly PageAgent[];
  localOnly: boolean;
  signIn: () => void;
  openTask: (id: string) => void;
  editTask: (task: PageTask) => void;
  chain: ChainDriver;
  // The local model answers and one is selected: runs may start.
  canStart: boolean;
};

function rowLine(task: PageTask, chain: ChainDriver): string | null {
  const live = chain.live[task.id];
  if (live) return `${live.agentName} is working`;
  const run = task.run;
  if (run) {
    if (run.status === "error") return run.error || "It could not finish.";
    return run.output.split("\n").find((l) => l.trim() !== "")?.trim() ?? "It returned nothing.";
  }
  return task.description.trim() !== "" ? task.description : null;
}

function Group({ state, tasks, p }: { state: TaskState; tasks: PageTask[]; p: TasksInputs }) {
  const [open, setOpen] = useStoredState<boolean>(storedNames.section(`tasks.${state}`), true);
  const today = localDay(new Date());
  return (
    <section className="task-group">
      <h2>
        <button type="button" className="group-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {kStateLabels[state]} <span className="nav-count">{tasks.length}</span>
        </button>
      </h2>
      {open ? (
        <ul className="task-rows">
          {tasks.map((t) => {
            const tag = deadlineTag(t, today);
            const line = rowLine(t, p.chain);
            const holder = holderName(t, p.agents);
            const live = p.chain.live[t.id] !== undefined;
            const held = t.assignee.kind === "agent" && p.agents.some((a) => a.id === (t.assignee as { agentId: string }).agentId);
            const runnable = held && !isClosed(t) && p.canStart;
            return (
              <li key={t.id} className={`task-row${p.list.saving[t.id] ? " saving" : ""}`}>
                <button
                  type="button"
                  className={`task-mark mark-${t.state}`}
                  aria-label={`${t.title}. ${kStateLabels[state]}. Click to advance.`}
                  onClick={() => p.list.setState(t.id, advanced(t.state))}
                />
                <button type="button" className="task-body" onClick={() => p.openTask(t.id)}>
                  <span className="task-title">
                    {t.title}
                    {t.priority === "high" && !isClosed(t) ? <span className="tag">high</span> : null}
                  </span>
                  {line ? <span className="task-line">{line}</span> : null}
                </button>
                <span className="task-meta">
                  {tag ? <span className={`deadline deadline-${tag.tone}`}>{tag.text}</span> : null}
                  <button
                    type="button"
                    className="link"
                    title="Why this task, and when it was filed"
                    onClick={() => p.openTask(t.id)}
                  >
                    {`added ${dayMonthTime(t.createdAt)} · why`}
                  </button>
                  <span className="task-holder">
                    <span className="initials" aria-hidden="true">
                      {initials(holder)}
                    </span>
                    {holder}
                  </span>
                  <button type="button" title="Quick edit" onClick={() => p.editTask(t)}>
                    Edit
                  </button>
                  {live ? (
                    <button type="button" onClick={() => p.chain.stop(t.id)}>
                      Stop
                    </button>
                  ) : runnable ? (
                    <button type="button" onClick={() => p.chain.run(t)}>
                      {t.run ? "Again" : "Run"}
                    </button>
                  ) : null}
                </span>
              </li>
            );
          })}
        </ul>
      ) : null}
    </section>
  );
}

export function TasksView(p: TasksInputs) {
  const [stateFilter, setStateFilter] = useState<TaskState | "all">("all");
  const [holderFilter, setHolderFilter] = useState<string>("everyone");
  const { list } = p;
  const tasks = [...list.tasks].sort(byListOrder);
  const holderOf = (t: PageTask) => (t.assignee.kind === "agent" && p.agents.some((a) => a.id === (t.assignee as { agentId: string }).agentId) ? t.assignee.agentId : "me");
  const shown = tasks.filter(
    (t) => (stateFilter === "all" || t.state === stateFilter) && (holderFilter === "everyone" || holderOf(t) === holderFilter),
  );
  const feed = list.feed;
  return (
    <section className="tasks-view" aria-labelledby="tasks-head">
      <header className="view-head">
        <h1 id="tasks-head">Tasks</h1>
      </header>
      {tasks.length > 0 ? (
        <div className="task-filters">
          <div className="pills" role="group" aria-label="Filter by state">
            <button type="button" aria-pressed={stateFilter === "all"} onClick={() => setStateFilter("all")}>
              {`All ${tasks.length}`}
            </button>
            {kStates.map((s) => (
              <button type="button" key={s} aria-pressed={stateFilter === s} onClick={() => setStateFilter(s)}>
                {`${kStateLabels[s]} ${tasks.filter((t) => t.state === s).length}`}
              </button>
            ))}
          </div>
          <div className="pills" role="group" aria-label="Filter by who holds it">
            <button type="button" aria-pressed={holderFilter === "everyone"} onClick={() => setHolderFilter("everyone")}>
              Everyone
            </button>
            <button type="button" aria-pressed={holderFilter === "me"} onClick={() => setHolderFilter("me")}>
              {`Me ${tasks.filter((t) => holderOf(t) === "me").length}`}
            </button>
            {p.agents.map((a) => (
              <button type="button" key={a.id} aria-pressed={holderFilter === a.id} onClick={() => setHolderFilter(a.id)}>
                {`${a.name} ${tasks.filter((t) => holderOf(t) === a.id).length}`}
              </button>
            ))}
          </div>
        </div>
      ) : null}
      <ListError list={list} />
      <SourceNotice
        subject="your tasks"
        permitted={feed.permitted}
        localOnly={p.localOnly}
        error={feed.error}
        empty={!feed.loading && tasks.length === 0}
        emptyLine="No tasks yet. Kelm adds what it is sure your mail asks of you, and lists the rest under Suggested for you to decide."
        onSignIn={p.signIn}
        onRetry={feed.reload}
      />
      {feed.loading && tasks.length === 0 ? <p className="quiet">Reading your tasks…</p> : null}
      {tasks.length > 0 && shown.length === 0 ? <p className="quiet">Nothing here matches that filter.</p> : null}
      {kStates.map((s) => {
        const inState = shown.filter((t) => t.state === s);
        return inState.length > 0 ? <Group key={s} state={s} tasks={inState} p={p} /> : null;
      })}
      {feed.hasMore ? (
        <button type="button" disabled={feed.paging} onClick={feed.loadMore}>
          {feed.paging ? "Reading…" : "More"}
        </button>
      ) : null}
    </section>
  );
}
