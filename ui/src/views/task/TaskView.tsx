// One task: what it is, who holds it, where it came from and what has happened to it; the agent's
// run beside it; and what the run produced, which can be saved into the attached folder.

import { useEffect, useState } from "react";
import { invoke } from "../../bridge/bridge";
import type { WorkspaceStatus } from "../../commands/generated";
import type { PageAgent } from "../../lib/agents";
import { errorText } from "../../lib/errors";
import { Markdown } from "../../lib/Markdown";
import { Modal } from "../../lib/Modal";
import type { PageTask, TaskList } from "../../lib/tasks";
import { holderName } from "../../lib/tasks";
import { dayMonthTime, folderName, fullTimestamp, localDay } from "../../lib/texts";
import { MessageSourceDialog } from "../../parts/MessageSource";
import type { OriginEvent, OriginTimeline } from "./origin";
import { undoKelmFiling, undoSentence, useOrigin } from "./origin";
import { deadlineTag, isClosed, kStateLabels, kStates } from "../../lib/taskOrder";
import { ListError } from "../../parts/ListError";
import type { ChainDriver } from "../../parts/RunPanel";
import { progressToolLabel, RunPanel } from "../../parts/RunPanel";

export type TaskViewInputs = {
  list: TaskList;
  agents: readonly PageAgent[];
  taskId: string | null;
  back: () => void;
  editTask: (task: PageTask) => void;
  canStart: boolean;
  chain: ChainDriver;
  folder: WorkspaceStatus | null;
  // The shell reads its task feed again after Kelm's filing was undone.
  reloadTasks: () => void;
};

// The file name a draft is saved under: the title in lower case, runs of anything but a–z and 0–9
// as one "-", at most 48 characters.
export function draftName(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48);
  return `${slug || "draft"}.md`;
}

// What an output is called: its first line that says something, without heading marks.
export function outputTitle(output: string): string {
  const line = output.split("\n").find((l) => l.trim() !== "");
  const title = (line ?? "").replace(/^[#\s]+/, "").trim().slice(0, 60);
  return title || "Draft";
}

// Days since a run finished, as the timeline says them.
export function runAge(finishedAt: string, now = new Date()): string {
  const days = Math.floor((now.getTime() - new Date(finishedAt).getTime()) / 86_400_000);
  if (!(days > 0)) return "today";
  if (days === 1) return "yesterday";
  if (days < 7) return `${days}d`;
  if (days < 30) return `${Math.floor(days / 7)}w`;
  return `${Math.floor(days / 30)}mo`;
}

function Timeline({ task, origin, reloadTasks }: { task: PageTask; origin: OriginTimeline | null; reloadTasks: () => void }) {
  const [undoing, setUndoing] = useState(false);
  const [undone, setUndone] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [shown, setShown] = useState<OriginEvent | null>(null);
  useEffect(() => {
    setUndone(null);
    setFailure(null);
    setShown(null);
  }, [task.id]);
  const run = task.run;
  const undo = () => {
    setUndoing(true);
    setFailure(null);
    undoKelmFiling(task.id)
      .then((answer) => {
        setUndone(undoSentence(answer));
        reloadTasks();
      })
      .catch((e: unknown) => setFailure(errorText(e)))
      .finally(() => setUndoing(false));
  };
  return (
    <section className="task-panel" aria-labelledby="timeline-head">
      <h2 id="timeline-head">Timeline</h2>
      <ol className="timeline">
        {(origin?.events ?? []).map((e, i) => (
          <li key={`origin-${i}`} className={e.messageId ? "timeline-email" : undefined}>
            {e.at ? <span className="quiet">{`${dayMonthTime(e.at)} `}</span> : null}
            {e.messageId ? (
              <button type="button" className="link" onClick={() => setShown(e)}>
                {e.text}
              </button>
            ) : (
              e.text
            )}
            {e.quote ? <span className="timeline-quote">{e.quote}</span> : null}
          </li>
        ))}
        <li>
          <span className="quiet">{`${dayMonthTime(task.createdAt)} `}</span>
          Filed.
        </li>
        {run ? (
          <li>
            <span className="quiet">{`${runAge(run.finishedAt)} `}</span>
            {`${run.agentName}${run.status === "error" ? " could not finish." : run.status === "stopped" ? " was stopped." : " produced a draft."}`}
          </li>
        ) : null}
        {!run ? <li className="quiet">Nothing else has happened yet. Hand it to an agent and the record continues here.</li> : null}
        {(run?.tools ?? []).map((tool, i) => (
          <li key={`tool-${i}`}>{`${tool.ok ? "did" : "failed"} ${tool.summary || tool.name}`}</li>
        ))}
        {(run?.thread ?? [])
          .filter((turn) => turn.role === "user")
          .map((turn, i) => (
            <li key={`turn-${i}`}>{`you asked: ${turn.text}`}</li>
          ))}
      </ol>
      {origin?.undo && undone === null ? (
        <button type="button" disabled={undoing} onClick={undo}>
          {undoing ? "Undoing…" : origin.undo === "kelm" ? "Undo: Kelm shouldn’t have added this" : "Undo: these aren’t the same"}
        </button>
      ) : null}
      {undone ? (
        <p role="status" aria-live="polite">
          {undone}
        </p>
      ) : null}
      {failure ? (
        <p className="error" role="alert">
          {failure}
        </p>
      ) : null}
      {shown?.messageId ? <MessageSourceDialog messageId={shown.messageId} label={shown.label ?? shown.text} onClose={() => setShown(null)} /> : null}
    </section>
  );
}

function Outputs({ task, agentName, folder }: { task: PageTask; agentName: string; folder: WorkspaceStatus | null }) {
  const run = task.run;
  const output = run && run.status !== "error" ? run.output : "";
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  // A new run's output has not been saved anywhere yet.
  useEffect(() => {
    setSaved(null);
    setFailure(null);
  }, [run?.finishedAt]);
  const title = outputTitle(output);
  const save = () => {
    if (!folder) return;
    setSaving(true);
    setFailure(null);
    invoke("save_draft", { path: folder.path, name: draftName(task.title), content: output.trim() })
      .then((name) => setSaved(typeof name === "string" ? name : draftName(task.title)))
      .catch((e: unknown) => setFailure(errorText(e)))
      .finally(() => setSaving(false));
  };
  const saveLabel = saved ? `Saved to ${saved}` : saving ? "Saving…" : folder ? `Save to ${folderName(folder.path)}` : "Save";
  return (
    <section className="task-panel" aria-labelledby="outputs-head">
      <h2 id="outputs-head">Outputs</h2>
      {output === "" ? (
        <p className="quiet">What the agent produces lands here, and stays on this machine.</p>
      ) : (
        <>
          <button type="button" className="output-item" onClick={() => setOpen(true)}>
            <span>{title}</span>
            <span className="quiet">{saved ? `saved to ${saved}` : `${output.length} chars · open`}</span>
          </button>
          {failure ? <p className="error">{failure}</p> : null}
        </>
      )}
      {open ? (
        <Modal
          open
          onClose={() => setOpen(false)}
          size="lg"
          title={title}
          description={`${output.length} characters · produced by ${agentName}`}
          footer={
            <>
              <button type="button" onClick={() => void navigator.clipboard?.writeText(output).catch(() => {})}>
                Copy
              </button>
              <button
                type="button"
                className="primary"
                disabled={!folder || saving || output.trim() === ""}
                title={folder ? undefined : "Attach a folder to save this"}
                onClick={save}
              >
                {saveLabel}
              </button>
            </>
          }
        >
          <Markdown className="output-text" text={output} />
          {failure ? (
            <p className="error" role="alert">
              {failure}
            </p>
          ) : null}
        </Modal>
      ) : null}
    </section>
  );
}

export function TaskView({ list, agents, taskId, back, editTask, canStart, chain, folder, reloadTasks }: TaskViewInputs) {
  const task = list.tasks.find((t) => t.id === taskId) ?? null;
  const origin = useOrigin(task);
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
  const tag = deadlineTag(task, localDay(new Date()));
  const agent = task.assignee.kind === "agent" ? (agents.find((a) => a.id === (task.assignee as { agentId: string }).agentId) ?? null) : null;
  const run = task.run;
  const live = chain.live[task.id] ?? null;
  const tools = live ? live.tools : (run?.tools ?? []);
  const agentName = agent?.name ?? run?.agentName ?? "The agent";
  const giveTo = (id: string) => {
    list.store.delegate(task.id, id);
    chain.run({ ...task, assignee: { kind: "agent", agentId: id } });
  };
  return (
    <section className="task-view task-page" aria-labelledby="task-head">
      <div className="task-left">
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
        <ListError list={list} />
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
        <Timeline task={task} origin={origin} reloadTasks={reloadTasks} />
      </div>
      <div className="task-middle">
        {agent ? (
          <RunPanel
            taskId={task.id}
            agentName={agent.name}
            run={run}
            canStart={canStart}
            chain={chain}
            start={() => chain.run(task)}
            discard={() => list.store.discardRun(task.id)}
          />
        ) : (
          <section className="task-panel">
            <p>This one is yours.</p>
            <p className="quiet">Hand it to an agent and it starts straight away — reads your folder, drafts the thing, and argues with you about it until it is right.</p>
            <div className="pills">
              {agents.map((a) => (
                <button type="button" key={a.id} onClick={() => giveTo(a.id)}>
                  {`Give it to ${a.name}`}
                </button>
              ))}
            </div>
          </section>
        )}
      </div>
      <div className="task-right">
        <section className="task-panel" aria-labelledby="progress-head">
          <h2 id="progress-head">
            Progress <span className="nav-count">{tools.length}</span>
          </h2>
          {tools.length === 0 && !live?.active ? (
            <p className="quiet">Steps appear as the agent works. Longer tasks show more of them.</p>
          ) : (
            <ul className="run-tools">
              {tools.map((t, i) => (
                <li key={i} className={t.ok ? undefined : "failed"}>
                  {t.summary || t.name}
                </li>
              ))}
              {live?.active ? <li className="live">{progressToolLabel(live.active)}</li> : null}
            </ul>
          )}
        </section>
        <Outputs task={task} agentName={agentName} folder={folder} />
        <section className="task-panel" aria-labelledby="context-head">
          <h2 id="context-head">Context</h2>
          {folder ? (
            <p>
              <span className="chip" title={folder.path}>
                {folderName(folder.path)}
              </span>
              {folder.claude ? <span className="quiet"> Claude is on call</span> : null}
            </p>
          ) : (
            <p className="quiet">No folder attached. Agents cannot read your documents, and will say so rather than guess.</p>
          )}
        </section>
      </div>
    </section>
  );
}
