// One turn of the conversation on screen. The founder's turns are their text; a reply shows the
// work that led to it (live while it streams, folded into one line afterwards), the answer as
// Markdown, and what it read, remembered or proposed.

import { memo, useDeferredValue, useEffect, useLayoutEffect, useRef, useState } from "react";
import { openExternal } from "../../commands/shell";
import { capitalise, shortDate } from "../../lib/texts";
import { MessageSourceDialog } from "../../parts/MessageSource";
import { Markdown } from "../../lib/Markdown";
import type { PageTurn, FlowStep, Source, TurnTool } from "./turns";
import { memoryLine, readHead, readSources, shortKind, splitSteps, workSummary } from "./turns";

type Props = {
  turn: PageTurn;
  // The live turn, while its reply streams.
  streaming: boolean;
  // For an answer from the local index: the question it answered and how to ask a model instead.
  question: string | null;
  askLabel: string;
  busy: boolean;
  onAsk: (question: string) => void;
};

function Working({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.floor((now - since) / 1000));
  return (
    <p className="chat-working" role="status">
      Working<span className="quiet">{` · ${seconds}s`}</span>
    </p>
  );
}

function Step({ step }: { step: FlowStep }) {
  switch (step.kind) {
    case "steer":
      return <li className="chat-step chat-step-steer">{`You added: ${step.text}`}</li>;
    case "tool":
      return (
        <li className={`chat-step chat-step-tool${step.tool.ok ? "" : " failed"}`}>
          {step.tool.ok ? null : <span className="tag urgent">failed</span>} {step.tool.summary}
        </li>
      );
    case "text":
      return step.text.trim() === "" ? null : <li className="chat-step chat-step-text">{step.text.trim()}</li>;
  }
}

function WorkBlock({ work, streaming }: { work: FlowStep[]; streaming: boolean }) {
  const [open, setOpen] = useState(false);
  const list = useRef<HTMLOListElement>(null);
  // While it streams, the list follows its newest step.
  useLayoutEffect(() => {
    if (streaming && list.current) list.current.scrollTop = list.current.scrollHeight;
  });
  const steps = (
    <ol ref={list} className={`chat-steps${streaming ? " live" : ""}`}>
      {work.map((step, i) => (
        <Step key={i} step={step} />
      ))}
    </ol>
  );
  if (streaming) return <div className="chat-work">{steps}</div>;
  return (
    <div className="chat-work">
      <button type="button" className="chat-work-line" aria-expanded={open} onClick={() => setOpen(!open)}>
        {workSummary(work)}
      </button>
      {open ? steps : null}
    </div>
  );
}

function ReadList({ sources }: { sources: Source[] }) {
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState<Source | null>(null);
  return (
    <div className="chat-read">
      <button type="button" className="chat-read-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        {readHead(sources)}
      </button>
      {open ? (
        <>
          <p className="quiet small">What Kelm opened while answering. The answer may not use all of it.</p>
          <ul className="chat-sources">
            {sources.map((source, i) => {
              const label =
                source.kind === "web" && source.id !== "" ? (
                  <button type="button" className="link" onClick={() => void openExternal(source.id).catch(() => {})}>
                    {source.label}
                  </button>
                ) : source.kind === "message" && source.id !== "" ? (
                  <button type="button" className="link" onClick={() => setMessage(source)}>
                    {source.label}
                  </button>
                ) : (
                  <span>{source.label}</span>
                );
              return (
                <li key={i}>
                  <span className="tag">{shortKind(source.kind)}</span> {label} <span className="quiet">{shortDate(source.when)}</span>
                </li>
              );
            })}
          </ul>
        </>
      ) : null}
      {message ? <MessageSourceDialog messageId={message.id} label={message.label} onClose={() => setMessage(null)} /> : null}
    </div>
  );
}

// A warning triangle drawn here rather than taken from a font, so it shows with any fonts the
// machine has.
function WarningIcon() {
  return (
    <svg className="chat-answer-mark-icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false">
      <path d="M8 1.5 15 14H1z" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round" />
      <path d="M8 6v4" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
      <circle cx="8" cy="12" r="0.9" fill="currentColor" />
    </svg>
  );
}

// What the harness said about the answer ("answered without checking — treat as unverified"),
// right under the answer it is about.
function AnswerMarks({ marks }: { marks: TurnTool[] }) {
  if (marks.length === 0) return null;
  return (
    <>
      {marks.map((mark, i) => (
        <p key={i} className="chat-answer-mark" role="note">
          <WarningIcon />
          <span>{capitalise(mark.summary)}</span>
        </p>
      ))}
    </>
  );
}

function Proposals({ turn }: { turn: PageTurn }) {
  const proposals = turn.proposals ?? [];
  if (proposals.length === 0) return null;
  return (
    <div className="chat-proposals">
      <ul>
        {proposals.map((p, i) => {
          const what =
            p.kind === "update" ? (p.target ? `Update ${p.target}` : null) : p.title ? `New doc ${p.title}` : null;
          return (
            <li key={i}>
              <strong>{what ?? `(${p.kind}, target not given)`}</strong> <span>{p.reason}</span>
            </li>
          );
        })}
      </ul>
      <p className="quiet small">Approve these in your Kelm cockpit.</p>
    </div>
  );
}

// A streamed reply's text drawn a step behind the stream: the pieces that came in since the last
// frame are drawn in React's background work, which gives the page back between blocks, so a
// frame that brings many new blocks at once never holds the page for all of them in one task.
function ReplyText({ text, className }: { text: string; className: string }) {
  const shown = useDeferredValue(text);
  return <Markdown text={shown} className={className} />;
}

function Reply({ turn, streaming, question, askLabel, busy, onAsk }: Props) {
  const { work, message, marks } = splitSteps(turn);
  const hasWork = work.length > 0;
  const sources = readSources(turn.tools);
  const memory = memoryLine(turn.tools);
  const shownText = message.filter((s) => s.kind === "text" && s.text.trim() !== "");
  const lastText = shownText[shownText.length - 1];
  let empty: string | null = null;
  if (!streaming && shownText.length === 0 && !turn.error) {
    if (turn.stopped) empty = "Stopped.";
    else if (!hasWork)
      empty =
        (turn.proposals ?? []).length > 0
          ? "Kelm acted rather than answering, and suggested the following."
          : "Kelm acted rather than answering, and had nothing to add.";
  }
  return (
    <li className="chat-turn chat-turn-assistant">
      {hasWork ? <WorkBlock work={work} streaming={streaming} /> : null}
      {turn.error ? (
        <div className="chat-bubble chat-error">{turn.text}</div>
      ) : (
        message.map((step, i) => {
          if (step.kind === "steer") return <p key={i} className="quiet chat-steer">{`You added: ${step.text}`}</p>;
          if (step.kind !== "text" || step.text.trim() === "") return null;
          return (
            <ReplyText
              key={i}
              text={step.text}
              className={`chat-bubble${streaming && step === lastText ? " streaming" : ""}`}
            />
          );
        })
      )}
      {turn.error ? null : <AnswerMarks marks={marks} />}
      {streaming && turn.startedAt !== undefined ? <Working since={turn.startedAt} /> : null}
      {empty ? <p className="quiet">{empty}</p> : null}
      {!streaming && turn.stopped && !empty ? <p className="quiet chat-stopped">Stopped.</p> : null}
      {turn.model === "index" && question !== null ? (
        <p className="chat-index">
          <span className="quiet">From your index · no model</span>{" "}
          <button type="button" disabled={busy} onClick={() => onAsk(question)}>
            {busy ? "Asking…" : askLabel}
          </button>
        </p>
      ) : null}
      <Proposals turn={turn} />
      {!turn.flow?.length && (turn.tools ?? []).length > 0 ? (
        <ul className="chat-tool-list">
          {turn.tools!.map((tool, i) => (
            <li key={i} className={tool.ok ? undefined : "failed"}>
              {tool.summary}
            </li>
          ))}
        </ul>
      ) : null}
      {memory ? <p className="chat-memory small">{memory}</p> : null}
      {sources.length > 0 ? <ReadList sources={sources} /> : null}
    </li>
  );
}

export const TurnView = memo(function TurnView(props: Props) {
  if (props.turn.role === "user") {
    return (
      <li className="chat-turn chat-turn-user">
        <div className="chat-bubble chat-user">{props.turn.text}</div>
      </li>
    );
  }
  return <Reply {...props} />;
});
