// Questions: what Kelm would ask to know the founder better, answered in their own words or
// dismissed, and the search for people who keep coming up and that Kelm knows nothing about.

import { useState } from "react";
import { errorText } from "../../lib/errors";
import { useCommand } from "../../lib/useCommand";
import type { Gap } from "./questions";
import { gapAnswer, gapDismiss, gapsGenerate, gapsOpen, questionsChanged, raisedNote } from "./questions";

function Question({ gap, answer, onAnswer, onDone }: { gap: Gap; answer: string; onAnswer: (text: string) => void; onDone: () => void }) {
  const empty = answer.trim() === "";
  const remember = () => {
    if (empty) return;
    gapAnswer(gap, answer).then(() => {
      onAnswer("");
      onDone();
    }, () => {});
  };
  return (
    <li className="gap">
      <p className="gap-question">{gap.question}</p>
      <div className="inline-form">
        <input
          aria-label={gap.question}
          placeholder="Who are they to you?"
          value={answer}
          onChange={(e) => onAnswer(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            remember();
          }}
        />
        <button type="button" className="primary" disabled={empty} onClick={remember}>
          Remember
        </button>
        <button type="button" onClick={() => gapDismiss(gap.id).then(onDone, () => {})}>
          Don't ask
        </button>
      </div>
    </li>
  );
}

export function GapsView() {
  const list = useCommand(gapsOpen, []);
  const gaps = list.error ? [] : Array.isArray(list.data) ? list.data : list.data === undefined ? undefined : [];
  const [answers, setAnswers] = useState<Record<string, string>>({});
  const [looking, setLooking] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  const changed = () => {
    list.reload();
    questionsChanged();
  };
  const look = () => {
    setLooking(true);
    gapsGenerate()
      .then(
        (report) => setNote(raisedNote(Number(report?.raised ?? 0))),
        (e: unknown) => setNote(errorText(e)),
      )
      .finally(() => {
        setLooking(false);
        changed();
      });
  };

  return (
    <div className="gaps-view">
      <header className="view-head">
        <div>
          <h1>Questions</h1>
          <p className="quiet">
            What Kelm would ask to know you better. Answer in your own words, or dismiss anything you would rather it not ask.
          </p>
        </div>
        <button type="button" disabled={looking} onClick={look}>
          {looking ? "Looking…" : "Look for people I haven't mentioned"}
        </button>
      </header>
      {note ? <p role="status">{note}</p> : null}
      {gaps === undefined ? null : gaps.length === 0 ? (
        <p className="quiet">No open questions. When someone keeps coming up in your mail that Kelm knows nothing about, it will ask here.</p>
      ) : (
        <ul className="gaps">
          {gaps.map((gap) => (
            <Question
              key={gap.id}
              gap={gap}
              answer={answers[gap.id] ?? ""}
              onAnswer={(text) => setAnswers((a) => ({ ...a, [gap.id]: text }))}
              onDone={changed}
            />
          ))}
        </ul>
      )}
    </div>
  );
}
