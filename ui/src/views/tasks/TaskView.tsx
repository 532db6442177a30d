// One task: what it is, who holds it, its state, and what has happened to it so far.

import type { PageAgent } from "../../lib/agents";
import type { PageTask, TaskList } from "../../lib/tasks";
import { fullTimestamp } from "../../lib/texts";
import { deadlineTag, isClosed, kStateLabels, kStates, localDayOf } from "./order";
import { holderName } from "./TasksView";

type Props = {
  list: TaskList;
  agents: readonly PageAgent[];
  taskId: string | null;
  back: () => void;
  editTask: (task: PageTask) => void;
};

export function TaskView({ list, agents, taskId, back, editTask }: Props) {
  const task = list.tasks.find((t) => t.id === taskId) ?? null;
  if (!task) {
    return (
      <section className="task-view">
        <button type="button" className="link" onClick={back}>
          ← Tasks
        </button>
        <p className="quiet">This task is not on your list.</p>
      </section>
    );
  }
  const tag = deadlineTag(task, localDayOf(new Date()));
  const run = task.run;
  return (
    <section className="task-view" aria-labelledby="task-head">
      <button type="button" className="link" onClick={back}>
        ← Tasks
      </button>
      <h1 id="task-head">
        {task.title}
        {task.priority === "high" && !isClosed(task) ? <span className="tag">high</span> : null}
      </h1>
      {task.description.trim() !== "" ? <p className="task-description">{task.description}</p> : null}
      <p className="quiet">
        {holderName(task, agents)}
        {tag ? ` · ${tag.text}` : ""}
        {` · Added ${fullTimestamp(task.createdAt)}`}
      </p>
      {list.error ? (
        <p className="error" role="alert">
          {list.error}{" "}
          <button type="button" onClick={list.clearError}>
            Dismiss
          </button>
        </p>
      ) : null}
      <div className="pills" role="group" aria-label="Task state">
        {kStates.map((s) => (
          <button type="button" key={s} aria-pressed={task.state === s} onClick={() => s !== task.state && list.setState(task.id, s)}>
            {kStateLabels[s]}
          </button>
        ))}
      </div>
      <button type="button" onClick={() => editTask(task)}>
        Edit this task
      </button>
      <h2>Timeline</h2>
      <ol className="timeline">
        <li>{`Filed. ${fullTimestamp(task.createdAt)}`}</li>
        {run ? (
          <li>
            {run.agentName}
            {run.status === "error" ? " could not finish." : run.status === "stopped" ? " was stopped." : " produced a draft."}
          </li>
        ) : (
          <li className="quiet">Nothing else has happened yet. Hand it to an agent and the record continues here.</li>
        )}
        {(run?.tools ?? []).map((tool, i) => (
          <li key={`tool-${i}`}>{`${tool.ok ? "did" : "failed"} ${tool.summary || tool.name}`}</li>
        ))}
        {(run?.thread ?? [])
          .filter((turn) => turn.role === "user")
          .map((turn, i) => (
            <li key={`turn-${i}`}>{`you asked: ${turn.text}`}</li>
          ))}
      </ol>
    </section>
  );
}
