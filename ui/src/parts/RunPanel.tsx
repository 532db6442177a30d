// The run panel: what the agent holding a task did with it, what it asks, what comes next, and the
// box to talk to it. Runs are started, stopped and spoken to through the page's chain driver.

import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/bridge";
import type { Baton, RunAssessment, RunEvidence } from "../commands/generated";
import type { ChainHold, LiveRun } from "../lib/chains";
import { cutReport } from "../lib/chains";
import { Markdown } from "../lib/Markdown";
import type { PageRun, PageTask, RunTool } from "../lib/tasks";

// What the page's chain driver offers the task views. `run` takes the task as the view holds it,
// which may be newer than the list's (a draft just saved, a holder just changed).
export type ChainDriver = {
  live: Readonly<Record<string, LiveRun>>;
  holds: Readonly<Record<string, ChainHold>>;
  run: (task: PageTask) => void;
  stop: (taskId: string) => void;
  ask: (taskId: string, text: string) => void;
  answer: (taskId: string, text: string) => void;
};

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

// A stored run's assessment; one an older page stored may lack any field.
type Assessment = Partial<Omit<RunAssessment, "evidence" | "baton">> & {
  evidence?: Partial<RunEvidence>;
  baton?: Partial<Baton> | null;
};

const assessmentOf = (run: PageRun | null) => (run?.assessment ?? null) as Assessment | null;

// The hold line: why the chain waits, and when it tries again. The time left is asked of the back
// end at once, every 15 seconds, and again whenever the driver hands over the hold anew (it does
// so at the hold's instant).
export function HoldLine({ hold }: { hold: ChainHold }) {
  const [left, setLeft] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const until = hold.until;
    if (until === null) return;
    let shown = true;
    const ask = () => {
      const ms = until - Date.now();
      if (ms <= 0) {
        setFailed(false);
        setLeft("any moment");
        return;
      }
      invoke("relative_time", { ms: Math.round(ms) })
        .then((t) => {
          if (!shown || typeof t !== "string") return;
          setFailed(false);
          setLeft(t);
        })
        .catch(() => shown && setFailed(true));
    };
    ask();
    const timer = setInterval(ask, 15_000);
    return () => {
      shown = false;
      clearInterval(timer);
    };
  }, [hold]);
  return (
    <p className="hold-line">
      {hold.because}
      {hold.until !== null && !failed && left !== null ? ` Trying again ${left}.` : ""}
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

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

type Props = {
  taskId: string;
  agentName: string;
  run: PageRun | null;
  canStart: boolean;
  chain: ChainDriver;
  // Starts a run; the form saves its draft first.
  start: () => void;
  discard: () => void;
};

export function RunPanel({ taskId, agentName, run, canStart, chain, start, discard }: Props) {
  const live = chain.live[taskId] ?? null;
  const hold = chain.holds[taskId] ?? null;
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

  if (!run && !live) {
    return (
      <section className="run-panel" aria-label={`${agentName}’s run`}>
        <p>{`${agentName} can take a first pass at this. You get a draft to edit, not something sent on your behalf.`}</p>
        <button type="button" className="primary" disabled={!canStart} onClick={start}>
          {`Have ${agentName} do this`}
        </button>
        {!canStart ? <p className="quiet">Needs Ollama running and a model installed.</p> : null}
      </section>
    );
  }

  const send = () => {
    const said = text.trim();
    if (said === "" || live || !canStart) return;
    setText("");
    if (answering) chain.answer(taskId, said);
    else chain.ask(taskId, said);
  };
  // A live probe leaves the run it asks about on show; its question and reply join the thread.
  const working = live?.kind === "run" ? live : null;
  const probe = live?.kind === "probe" ? live : null;
  const tools = working ? working.tools : probe && (probe.tools.length > 0 || probe.active) ? probe.tools : (run?.tools ?? []);
  const active = live?.active ?? null;
  return (
    <section className="run-panel" aria-label={`${agentName}’s run`}>
      <header className="run-head">
        {live ? (
          <>
            <span className="live">{`${agentName} is working`}</span>
            <button type="button" onClick={() => chain.stop(taskId)}>
              Stop
            </button>
          </>
        ) : run ? (
          <>
            <span>
              {`${agentName} wrote this`}{" "}
              <span className="quiet">{`${run.model}${run.ms ? ` · ${(run.ms / 1000).toFixed(1)}s` : ""}${run.status === "stopped" ? " · stopped" : ""}`}</span>
            </span>
            <span className="run-head-actions">
              {run.output !== "" ? (
                <button type="button" onClick={() => copy(run.output)}>
                  Copy
                </button>
              ) : null}
              {canStart ? (
                <button type="button" onClick={start}>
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
        <ToolSteps tools={tools} active={active} />
        <RunOutput run={run} working={working} work={a?.work} />
        {(run?.thread ?? []).map((turn, i) => (
          <Turn key={i} role={turn.role} text={turn.text} failed={Boolean(turn.error)} />
        ))}
        {probe ? (
          <>
            <Turn role="user" text={probe.question} failed={false} />
            <div className="run-turn run-turn-assistant live">
              {probe.text !== "" ? <Markdown text={cutReport(probe.text)} /> : "Loading the model…"}
            </div>
          </>
        ) : null}
      </div>
      <div className="run-ask">
        <textarea
          ref={box}
          rows={2}
          aria-label={answering ? `Answer ${agentName}` : `Ask ${agentName} about this`}
          placeholder={live ? "Working…" : answering ? "Answer, and it carries on…" : "Make it warmer, cut the last line…"}
          disabled={live !== null || !canStart}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button type="button" disabled={live !== null || !canStart || text.trim() === ""} onClick={send}>
          Ask
        </button>
      </div>
      {!live && run && run.output !== "" ? <p className="quiet">Yours to send. Nothing left this machine.</p> : null}
    </section>
  );
}

function RunOutput({ run, working, work }: { run: PageRun | null; working: LiveRun | null; work: string | undefined }) {
  if (working) {
    return <div className="run-output">{working.text !== "" ? <Markdown text={cutReport(working.text)} /> : "Loading the model…"}</div>;
  }
  if (run?.status === "error") return <div className="run-output failed">{run.error || "It could not finish."}</div>;
  const output = (work || run?.output) ?? "";
  return <div className="run-output">{output !== "" ? <Markdown text={output} /> : "It returned nothing."}</div>;
}

// A turn of the thread: the founder's words as they wrote them, a reply as Markdown with a way to
// copy it.
function Turn({ role, text, failed }: { role: "user" | "assistant"; text: string; failed: boolean }) {
  if (role === "user") return <div className="run-turn run-turn-user">{text}</div>;
  return (
    <div className={`run-turn run-turn-assistant${failed ? " failed" : ""}`}>
      <Markdown text={text} />
      <button type="button" className="link" onClick={() => copy(text)}>
        Copy
      </button>
    </div>
  );
}
