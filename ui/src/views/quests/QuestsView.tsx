// Quests: goals the back end keeps working on, run after run, in a folder of their own. The page
// only reads and commands: the list is read on mount, on every "kelm://quest" and after each of
// the founder's actions; a quest's runs and outputs whenever it changed.

import { useEffect, useState } from "react";
import { useEvent } from "../../bridge/useEvent";
import { errorText } from "../../lib/errors";
import { submitProps } from "../../lib/forms";
import { Markdown } from "../../lib/Markdown";
import { Modal } from "../../lib/Modal";
import { fullTimestamp, relativePhrase } from "../../lib/texts";
import { useCommand } from "../../lib/useCommand";
import { useShown } from "../../lib/useShown";
import type { PageOutput, PageQuest } from "./quests";
import {
  durationText,
  extendQuest,
  isOpen,
  kExtraMinutes,
  kExtraRuns,
  kindLabel,
  listQuests,
  openLabel,
  openOutput,
  openQuestFolder,
  outcomeLabel,
  outputName,
  pauseQuest,
  questOutputs,
  questRuns,
  readBudget,
  readOutputs,
  readQuest,
  readQuests,
  readRuns,
  resumeQuest,
  startQuest,
  stateLine,
  statusLabel,
  stopQuest,
  stopQuestion,
  usageLine,
} from "./quests";

type Props = {
  account: string | null;
  // The attached folder's path, where a new quest's folder goes.
  workspace: string | null;
  // A quest a clicked notification brings forward, once.
  focus: string | null;
  onFocusTaken: () => void;
  // Serve mode: this browser cannot open files or folders on the computer Kelm runs on.
  serve?: boolean;
};

// Text another program wrote: Markdown with raw HTML dropped, links and images as plain text.
function Excerpt({ text }: { text: string }) {
  return <Markdown text={text} className="quest-excerpt" />;
}

export function QuestsView({ account, workspace, focus, onFocusTaken, serve = false }: Props) {
  const list = useCommand(account !== null ? () => listQuests(account) : null, [account]);
  useEvent("kelm://quest", () => list.reload());
  const quests = readQuests(list.data);
  const loaded = account === null || list.data !== undefined || list.error !== null;
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  useEffect(() => {
    if (focus === null) return;
    setSelectedId(focus);
    onFocusTaken();
  }, [focus]);

  const selected = quests.find((q) => q.id === selectedId) ?? quests[0] ?? null;
  const empty = loaded && account !== null && list.error === null && quests.length === 0;

  return (
    <section className="quests-view" aria-labelledby="quests-head">
      <header className="view-head quests-head">
        <div>
          <h1 id="quests-head">Quests</h1>
          <p className="quiet">Goals Kelm keeps working on, run after run, until they are finished or need you.</p>
        </div>
        {account !== null && !empty ? (
          <button type="button" className="primary" onClick={() => setStarting(true)}>
            Start a quest
          </button>
        ) : null}
      </header>
      {list.error ? (
        <p className="error" role="alert">{`Kelm could not read your quests: ${list.error.message}`}</p>
      ) : null}
      {account === null ? (
        <p className="quests-note">Quests belong to an account. Sign in, or connect a mailbox, and they will live here.</p>
      ) : empty ? (
        <div className="quests-note">
          <p>
            Give Kelm a goal that takes more than one sitting — research, a brief, a set of drafts — and it keeps at it on
            its own, stopping when it is done or needs you. It drafts and never sends.
          </p>
          <button type="button" className="primary" onClick={() => setStarting(true)}>
            Start a quest
          </button>
        </div>
      ) : quests.length > 0 && selected !== null ? (
        <div className="quests-body">
          <ul className="quest-list" aria-label="Quests">
            {quests.map((quest) => (
              <li key={quest.id}>
                <button
                  type="button"
                  className="quest-row"
                  aria-current={quest.id === selected.id ? "true" : undefined}
                  onClick={() => setSelectedId(quest.id)}
                >
                  <span className="quest-row-head">
                    <span className="quest-title">{quest.title}</span>
                    <span className={`quest-status status-${quest.live ? "live" : quest.status}`}>{statusLabel(quest)}</span>
                  </span>
                  {stateLine(quest) ? <span className="quest-line">{stateLine(quest)}</span> : null}
                  <span className="quest-line quiet">{usageLine(quest)}</span>
                </button>
              </li>
            ))}
          </ul>
          <QuestCard key={selected.id} quest={selected} onChanged={list.reload} serve={serve} />
        </div>
      ) : null}
      {starting ? (
        <StartForm
          account={account}
          workspace={workspace}
          onClose={() => setStarting(false)}
          onStarted={(quest) => {
            setStarting(false);
            setSelectedId(quest.id);
            list.reload();
          }}
        />
      ) : null}
    </section>
  );
}

function QuestCard({ quest, onChanged, serve }: { quest: PageQuest; onChanged: () => void; serve: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const shown = useShown();
  const runs = useCommand(() => questRuns(quest.id), [quest.id, quest.updatedAt]);
  const runList = runs.error ? [] : readRuns(runs.data);

  const act = (action: (id: string) => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    action(quest.id)
      .catch((e: unknown) => {
        if (shown.current) setError(errorText(e));
      })
      .finally(() => {
        if (!shown.current) return;
        setBusy(false);
        setConfirming(false);
        onChanged();
      });
  };

  return (
    <article className="quest-card" aria-labelledby="quest-card-title">
      <header className="quest-card-head">
        <h2 id="quest-card-title">{quest.title}</h2>
        <span className={`quest-status status-${quest.live ? "live" : quest.status}`}>{statusLabel(quest)}</span>
      </header>
      {quest.reason !== null && quest.status !== "running" ? (
        <p className={quest.status === "stuck" ? "quest-reason stuck" : "quest-reason"}>{quest.reason}</p>
      ) : null}
      {isOpen(quest) ? (
        <div className="quest-controls">
          {quest.status === "running" ? (
            <button type="button" disabled={busy} onClick={() => act(pauseQuest)}>
              Pause
            </button>
          ) : null}
          {quest.status === "paused" || quest.status === "stuck" ? (
            <button type="button" disabled={busy} onClick={() => act(resumeQuest)}>
              Resume
            </button>
          ) : null}
          {quest.status === "stuck" ? (
            <button
              type="button"
              disabled={busy}
              title={`${kExtraMinutes} more minutes and ${kExtraRuns} more runs`}
              onClick={() => act(extendQuest)}
            >
              Add time
            </button>
          ) : null}
          <button type="button" disabled={busy} onClick={() => setConfirming(true)}>
            Stop
          </button>
        </div>
      ) : null}
      {error !== null ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {quest.status === "paused" && quest.live ? (
        <p className="quiet">The run already in progress will finish; no new one starts.</p>
      ) : null}
      <dl className="quest-facts">
        <div>
          <dt>Goal</dt>
          <dd className="quest-goal">{quest.goal}</dd>
        </div>
        {quest.doneWhen ? (
          <div>
            <dt>Finished means</dt>
            <dd>{quest.doneWhen}</dd>
          </div>
        ) : null}
        <div>
          <dt>Folder</dt>
          <dd className="quest-folder">{quest.folder}</dd>
        </div>
        <div>
          <dt>Used</dt>
          <dd>{usageLine(quest) + (quest.failures > 0 ? ` · ${quest.failures} failed` : "")}</dd>
        </div>
        {quest.status === "running" && !quest.live && quest.nextAt ? (
          <div>
            <dt>Next run</dt>
            <dd>{fullTimestamp(quest.nextAt)}</dd>
          </div>
        ) : null}
      </dl>
      <QuestOutputs folder={quest.folder} updatedAt={quest.updatedAt} serve={serve} />
      {quest.baton ? (
        <section className="quest-section" aria-labelledby="quest-baton-head">
          <h3 id="quest-baton-head">Where it got to</h3>
          <dl className="quest-facts">
            <div>
              <dt>Did</dt>
              <dd>{quest.baton.did || "—"}</dd>
            </div>
            <div>
              <dt>Found</dt>
              <dd>{quest.baton.found || "—"}</dd>
            </div>
            {quest.baton.blocked ? (
              <div>
                <dt>Blocked</dt>
                <dd>{quest.baton.blocked}</dd>
              </div>
            ) : null}
            <div>
              <dt>Next</dt>
              <dd>
                {(quest.baton.nextAction || "—") + (quest.baton.composed ? " (written by Kelm, not the run)" : "")}
              </dd>
            </div>
          </dl>
        </section>
      ) : null}
      <section className="quest-section" aria-labelledby="quest-runs-head">
        <h3 id="quest-runs-head">Runs</h3>
        {runList.length === 0 ? (
          <p className="quiet">{quest.live ? "The first run is under way." : "No runs yet."}</p>
        ) : (
          <ol className="quest-runs">
            {runList.map((run) => (
              <li key={run.n} className={`quest-run outcome-${run.outcome}`}>
                <p className="quest-run-head">
                  <span>{`#${run.n}`}</span>
                  <span>{outcomeLabel(run.outcome)}</span>
                  <span className="quiet">{`${durationText(run.ms)} · ${relativePhrase(run.finishedAt)}`}</span>
                </p>
                {run.excerpt ? <Excerpt text={run.excerpt} /> : null}
              </li>
            ))}
          </ol>
        )}
      </section>
      <Modal
        open={confirming}
        onClose={() => setConfirming(false)}
        size="sm"
        title="Stop this quest?"
        description={stopQuestion(quest)}
        footer={
          <>
            <button type="button" disabled={busy} onClick={() => setConfirming(false)}>
              Keep it
            </button>
            <button type="button" className="primary" disabled={busy} onClick={() => act(stopQuest)}>
              Stop quest
            </button>
          </>
        }
      />
    </article>
  );
}

function QuestOutputs({ folder, updatedAt, serve }: { folder: string; updatedAt: string; serve: boolean }) {
  const outputs = useCommand(() => questOutputs(folder), [folder, updatedAt]);
  const [note, setNote] = useState<string | null>(null);
  const shown = useShown();
  const list = outputs.error ? [] : readOutputs(outputs.data);

  const open = (output: PageOutput) => {
    setNote(null);
    openOutput(folder, output.rel).then(
      (how) => {
        if (shown.current && how !== output.action) outputs.reload();
      },
      (e: unknown) => shown.current && setNote(errorText(e)),
    );
  };
  const openFolder = () => {
    setNote(null);
    openQuestFolder(folder).catch((e: unknown) => shown.current && setNote(errorText(e)));
  };

  return (
    <section className="quest-section" aria-label="What this quest made">
      <div className="quest-section-head">
        <h3>Made</h3>
        {serve ? null : (
          <button type="button" onClick={openFolder}>
            Open folder
          </button>
        )}
      </div>
      {serve ? <p className="quiet">This browser cannot open files on the computer Kelm runs on: open them there, in the quest’s folder above.</p> : null}
      {note !== null ? (
        <p className="error" role="alert">
          {note}
        </p>
      ) : null}
      {outputs.error ? (
        <p className="error">{outputs.error.message}</p>
      ) : outputs.data === undefined ? null : list.length === 0 ? (
        <p className="quiet">Nothing in the folder yet.</p>
      ) : (
        <ul className="quest-outputs">
          {list.map((output) => {
            const { name, place } = outputName(output);
            return (
              <li key={output.rel} className="quest-output">
                <span className="chip">{kindLabel(output.kind)}</span>
                <span className="quest-output-name">
                  {name}
                  {place ? <span className="quiet">{` in ${place}`}</span> : null}
                </span>
                {serve ? null : (
                  <button type="button" aria-label={`${openLabel(output)}: ${name}`} onClick={() => open(output)}>
                    {openLabel(output)}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function StartForm({
  account,
  workspace,
  onClose,
  onStarted,
}: {
  account: string | null;
  workspace: string | null;
  onClose: () => void;
  onStarted: (quest: PageQuest) => void;
}) {
  const [goal, setGoal] = useState("");
  const [doneWhen, setDoneWhen] = useState("");
  const [budget, setBudget] = useState("");
  const [badBudget, setBadBudget] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shown = useShown();
  const parsed = readBudget(budget);
  const budgetValid = parsed.valid && !badBudget;
  const canStart = goal.trim() !== "" && budgetValid && !sending;

  const submit = () => {
    if (!canStart) return;
    if (account === null) {
      setError("Kelm needs an account before it can keep a quest.");
      return;
    }
    setSending(true);
    setError(null);
    const finished = doneWhen.trim();
    startQuest({
      account,
      goal: goal.trim(),
      doneWhen: finished === "" ? null : finished,
      budgetMinutes: parsed.minutes,
      workspace,
    })
      .then((answer) => {
        if (!shown.current) return;
        const quest = readQuest(answer);
        if (quest === null) {
          setError("Kelm started the quest but could not read it back.");
          return;
        }
        onStarted(quest);
      })
      .catch((e: unknown) => shown.current && setError(errorText(e)))
      .finally(() => shown.current && setSending(false));
  };

  return (
    <Modal
      open
      onClose={onClose}
      size="md"
      className="quest-start"
      title="Start a quest"
      description="Give Kelm a goal to keep working on, run after run, until it is finished or needs you. It drafts and never sends: anything that needs sending comes back to you."
      footer={
        <>
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" form="quest-start-form" className="primary" disabled={!canStart}>
            {sending ? "Starting…" : "Start quest"}
          </button>
        </>
      }
    >
      <form
        id="quest-start-form"
        className="quest-form"
        {...submitProps(submit)}
      >
        <label>
          Goal
          <textarea
            rows={4}
            data-autofocus
            value={goal}
            placeholder="Research the five seed funds most likely to lead our round, and draft an intro note to each."
            onChange={(e) => setGoal(e.target.value)}
          />
        </label>
        <label>
          Finished means
          <textarea
            rows={2}
            value={doneWhen}
            placeholder="Optional. A one-page brief per fund and five drafts ready for me to read."
            onChange={(e) => setDoneWhen(e.target.value)}
          />
        </label>
        <div className="quest-field">
          <label htmlFor="quest-budget">Time budget</label>
          <span className="quest-budget">
            <input
              id="quest-budget"
              type="number"
              min={1}
              step={1}
              inputMode="numeric"
              placeholder="None"
              value={budget}
              aria-invalid={!budgetValid}
              aria-describedby="quest-budget-hint"
              onChange={(e) => {
                setBudget(e.target.value);
                setBadBudget(e.target.validity.badInput);
              }}
            />
            <span id="quest-budget-hint" className="quiet">
              minutes of work, in total. Leave empty for no limit.
            </span>
          </span>
        </div>
        <p className="quiet quest-where">
          {workspace !== null
            ? `Kelm works in a new folder under ${workspace}/quests/.`
            : "Kelm works in a new folder in its own storage. Attach a folder first if you want the work to land with your files."}
        </p>
        {error !== null ? (
          <p className="error" role="alert">
            {error}
          </p>
        ) : null}
      </form>
    </Modal>
  );
}
