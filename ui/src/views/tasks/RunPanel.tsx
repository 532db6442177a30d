// The run panel: what the agent holding a task did with it, what it asks, what comes next, and the
// box to talk to it. Runs are started, stopped and spoken to through the page's chain driver; a
// page without one says so instead of offering buttons that do nothing.

import { useEffect, useRef, useState } from "react";
import { invokeRaw } from "../../bridge/bridge";
import type { RunTool, TaskRun } from "../../lib/tasks";

export type LiveRun = { text: string; tools: RunTool[]; active: string | null };
export type Hold = { because: string; until: string | null };

// What the chain driver offers the task views.
export type ChainDriver = {
  live: Record<string, LiveRun>;
  holds: Record<string, Hold>;
  run: (taskId: string) => void;
  stop: (taskId: string) => void;
  ask: (taskId: string, text: string) => void;
  answer: (taskId: string, text: string) => void;
};

export const kNoDriver = "Task runs are not available yet in this version of Kelm.";

const kToolLabels: Record<string, string> = {
  list_mail: "reading the inbox",
  read_mail: "opening a message",
  search_mail: "searching mail",
  list_events: "checking the calendar",
  write_doc: "writing a document",
  read_doc: "reading a document",
  list_docs: "looking at the folder",
  ask_claude: "asking Claude",
};
export const runToolLabel = (tool: string) => kToolLabels[tool] ?? tool;
export const progressToolLabel = (tool: string) => {
  const label = kToolLabels[tool];
  return `${label ? label.charAt(0).toUpperCase() + label.slice(1) : tool}…`;
};

type Assessment = {
  verdict?: string;
  sentence?: string;
  work?: string;
  evidence?: { reads?: number; documents?: number; blocker?: string | null };
  baton?: { blocked?: string | null; nextAction?: string | null; composed?: boolean } | null;
};

const assessmentOf = (run: TaskRun | null) => (run?.assessment ?? null) as Assessment | null;

// The hold line: why the chain waits, and when it tries again.
export function HoldLine({ hold }: { hold: Hold }) {
  const [left, setLeft] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!hold.until) return;
    const until = new Date(hold.until).getTime();
    let shown = true;
    const ask = () => {
      const ms = until - Date.now();
      if (ms <= 0) {
        setLeft("any moment");
        return;
      }
      invokeRaw("relative_time", { ms })
        .then((t) => shown && typeof t === "string" && setLeft(t))
        .catch(() => shown && setFailed(true));
    };
    ask();
    const timer = setInterval(ask, 15_000);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, [hold.until]);
  return (
    <p className="hold-line">
      {hold.because}
      {hold.until && !failed && left !== null ? ` Trying again ${left}.` : ""}
    </p>
  );
}

export function ToolSteps({ tools, active }: { tools: RunTool[]; active: string | null }) {
  if (tools.length === 0 && !active) return null;
  return (
    <ul className="run-tools">
      {tools.map((t, i) => (
        <li key={i} className={t.ok ? undefined : "failed"}>
          {`${t.summary || t.name}${t.ok ? "" : " (failed)"}`}
        </li>
      ))}
      {active ? <li className="live">{runToolLabel(active)}</li> : null}
    </ul>
  );
}

type Props = {
  taskId: string;
  agentName: string;
  run: TaskRun | null;
  canStart: boolean;
  chain: ChainDriver | null;
  // Starts a run; the form saves its draft first.
  start: () => void;
  discard: () => void;
};

export function RunPanel({ taskId, agentName, run, canStart, chain, start, discard }: Props) {
  const live = chain?.live[taskId] ?? null;
  const hold = chain?.holds[taskId] ?? null;
  const [text, setText] = useState("");
  const box = useRef<HTMLTextAreaElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const a = assessmentOf(run);
  const answering = a?.verdict === "needs_followup";
  const wasLive = useRef(false);
  useEffect(() => {
    if (body.current) body.current.scrollTop = body.current.scrollHeight;
    if (wasLive.current && !live) box.current?.focus();
    wasLive.current = live !== null;
  });
  const startable = canStart && chain !== null;

  if (!run && !live) {
    return (
      <section className="run-panel" aria-label={`${agentName}’s run`}>
        <p>{`${agentName} can take a first pass at this. You get a draft to edit, not something sent on your behalf.`}</p>
        <button type="button" className="primary" disabled={!startable} onClick={start}>
          {`Have ${agentName} do this`}
        </button>
        {!canStart ? <p className="quiet">Needs Ollama running and a model installed.</p> : null}
        {canStart && chain === null ? <p className="quiet">{kNoDriver}</p> : null}
      </section>
    );
  }

  const send = () => {
    const said = text.trim();
    if (said === "" || !chain || live || !canStart) return;
    setText("");
    if (answering) chain.answer(taskId, said);
    else chain.ask(taskId, said);
  };
  const output = run ? (run.status === "error" ? run.error || "" : a?.work || run.output) : "";
  return (
    <section className="run-panel" aria-label={`${agentName}’s run`}>
      <header className="run-head">
        {live ? (
          <>
            <span className="live">{`${agentName} is working`}</span>
            <button type="button" onClick={() => chain?.stop(taskId)}>
              Stop
            </button>
          </>
        ) : run ? (
          <>
            <span>
              {`${agentName} wrote this`} <span className="quiet">{`${run.model}${run.ms ? ` · ${(run.ms / 1000).toFixed(1)}s` : ""}${run.status === "stopped" ? " · stopped" : ""}`}</span>
            </span>
            <span className="run-head-actions">
              {run.output !== "" ? (
                <button type="button" onClick={() => void navigator.clipboard?.writeText(run.output).catch(() => {})}>
                  Copy
                </button>
              ) : null}
              {canStart ? (
                <button type="button" disabled={!startable} onClick={start}>
                  Again
                </button>
              ) : null}
              <button type="button" onClick={discard}>
                Discard
              </button>
            </span>
          </>
        ) : null}
      </header>
      {!live && a?.sentence ? (
        <div className="run-verdict">
          <p>
            {`${agentName} ${a.sentence}`}
            {(a.evidence?.reads ?? 0) > 0 ? ` · read ${a.evidence?.reads}, wrote ${a.evidence?.documents ?? 0}` : ""}
          </p>
          {a.evidence?.blocker ? <p>{`Blocked on: ${a.evidence.blocker}`}</p> : null}
          {answering && a.baton?.blocked ? <p>{`Asks: ${a.baton.blocked}`}</p> : null}
          {hold ? <HoldLine hold={hold} /> : null}
          <p>
            <strong>Next</strong>
            {a.baton ? ` ${a.baton.nextAction ?? ""}${a.baton.composed ? " · carried from the last run" : ""}` : " it did not say what to do next"}
          </p>
        </div>
      ) : null}
      <div className="run-body" ref={body}>
        <ToolSteps tools={live ? live.tools : (run?.tools ?? [])} active={live?.active ?? null} />
        <div className="run-output">
          {live ? (live.text !== "" ? live.text : "Loading the model…") : output !== "" ? output : "It returned nothing."}
        </div>
        {(run?.thread ?? []).map((turn, i) => (
          <div key={i} className={`run-turn run-turn-${turn.role}${turn.error ? " failed" : ""}`}>
            {turn.text}
            {turn.role === "assistant" ? (
              <button type="button" className="link" onClick={() => void navigator.clipboard?.writeText(turn.text).catch(() => {})}>
                Copy
              </button>
            ) : null}
          </div>
        ))}
      </div>
      {run || live ? (
        <div className="run-ask">
          <textarea
            ref={box}
            rows={2}
            aria-label={answering ? `Answer ${agentName}` : `Ask ${agentName} about this`}
            placeholder={live ? "Working…" : answering ? "Answer, and it carries on…" : "Make it warmer, cut the last line…"}
            disabled={live !== null || !startable}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                send();
              }
            }}
          />
          <button type="button" disabled={live !== null || !startable || text.trim() === ""} onClick={send}>
            Ask
          </button>
        </div>
      ) : null}
      {!live && run && run.output !== "" ? <p className="quiet">Yours to send. Nothing left this machine.</p> : null}
    </section>
  );
}
