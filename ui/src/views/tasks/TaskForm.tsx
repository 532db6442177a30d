// The task form: a new task, or a quick edit of a listed one. Title is all it needs.

import { useState } from "react";
import type { PageAgent } from "../../lib/agents";
import { submitProps } from "../../lib/forms";
import { Modal } from "../../lib/Modal";
import type { PageTask, PageRun } from "../../lib/tasks";
import type { ChainDriver } from "../../parts/RunPanel";
import { RunPanel } from "../../parts/RunPanel";
import { localDay } from "../../lib/texts";
import { addDays, kPriorities, kPriorityLabels } from "../../lib/taskOrder";

type Props = {
  task: PageTask;
  listed: boolean;
  agents: readonly PageAgent[];
  save: (task: PageTask) => void;
  dismiss: (taskId: string) => void;
  openFull: (taskId: string) => void;
  onClose: () => void;
  canStart: boolean;
  chain: ChainDriver;
  // The listed task's stored run, which a run started here replaces.
  run: PageRun | null;
  discardRun: (taskId: string) => void;
};

export function TaskForm({ task, listed, agents, save, dismiss, openFull, onClose, canStart, chain, run, discardRun }: Props) {
  const [draft, setDraft] = useState<PageTask>(task);
  const put = (over: Partial<PageTask>) => setDraft((d) => ({ ...d, ...over }));
  const canSave = draft.title.trim() !== "";
  const submit = () => {
    if (!canSave) return;
    save({ ...draft, title: draft.title.trim() });
    onClose();
  };
  const holder = draft.assignee.kind === "agent" ? draft.assignee.agentId : null;
  const agent = agents.find((a) => a.id === holder) ?? null;
  // A run starts from what the form holds: the draft is saved first.
  const saveAndRun = () => {
    const title = draft.title.trim();
    if (title === "") return;
    save({ ...draft, title });
    chain.run({ ...draft, title, run });
  };
  const today = localDay(new Date());
  return (
    <Modal
      open
      onClose={onClose}
      size="lg"
      title={listed ? "Edit task" : "New task"}
      description={listed ? undefined : "Title is all you need. The rest can wait until it matters."}
      aside={
        agent ? (
          <RunPanel
            taskId={draft.id}
            agentName={agent.name}
            run={run}
            canStart={canStart}
            chain={chain}
            start={saveAndRun}
            discard={() => discardRun(draft.id)}
          />
        ) : undefined
      }
      footer={
        <>
          {listed ? (
            <>
              <button
                type="button"
                onClick={() => {
                  dismiss(task.id);
                  onClose();
                }}
              >
                Delete
              </button>
              <button
                type="button"
                onClick={() => {
                  openFull(task.id);
                  onClose();
                }}
              >
                Open in full
              </button>
            </>
          ) : null}
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={!canSave} onClick={submit}>
            {listed ? "Save" : "Add task"}
          </button>
        </>
      }
    >
      <form
        className="task-form"
        {...submitProps(submit)}
      >
        <label>
          Title
          <input data-autofocus value={draft.title} placeholder="Send Ben the revised deck" onChange={(e) => put({ title: e.target.value })} />
        </label>
        <label>
          Description
          <textarea
            rows={4}
            value={draft.description}
            placeholder="What it actually means, if the title is not enough."
            onChange={(e) => put({ description: e.target.value })}
          />
        </label>
        <div className="field">
          <span className="field-label">Assign to</span>
          <div className="pills" role="group" aria-label="Who holds this task">
            <button type="button" aria-pressed={holder === null} onClick={() => put({ assignee: { kind: "me" } })}>
              Me
            </button>
            {agents.map((a) => (
              <button
                type="button"
                key={a.id}
                aria-pressed={holder === a.id}
                onClick={() => put({ assignee: { kind: "agent", agentId: a.id } })}
              >
                {a.name}
              </button>
            ))}
          </div>
        </div>
        <div className="field">
          <span className="field-label">Deadline</span>
          <div className="inline-form">
            <input
              type="date"
              aria-label="Deadline"
              value={draft.deadline ?? ""}
              onChange={(e) => put({ deadline: e.target.value === "" ? null : e.target.value })}
            />
            <button type="button" onClick={() => put({ deadline: today })}>
              Today
            </button>
            <button type="button" onClick={() => put({ deadline: addDays(today, 1) })}>
              Tomorrow
            </button>
            <button type="button" onClick={() => put({ deadline: addDays(today, 7) })}>
              Next week
            </button>
            <button type="button" onClick={() => put({ deadline: null })}>
              Clear
            </button>
          </div>
        </div>
        <div className="field">
          <span className="field-label">Priority</span>
          <div className="pills" role="group" aria-label="Priority">
            {kPriorities.map((p) => (
              <button type="button" key={p} aria-pressed={draft.priority === p} onClick={() => put({ priority: p })}>
                {kPriorityLabels[p]}
              </button>
            ))}
          </div>
        </div>
      </form>
    </Modal>
  );
}
