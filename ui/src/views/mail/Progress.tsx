// The mailbox progress panel, in its line and column layouts, and the two reads behind it, which
// run while the Mail view is open.

import { startTransition, useEffect, useState } from "react";
import { useEvent } from "../../bridge/useEvent";
import { readDoing, readMailProgress } from "./commands";
import type { AccountProgress, DoingReport } from "../../commands/generated";
import type { StageId } from "./progress";
import { acceptProgress } from "../../lib/progress";
import { doingLine, explanation, normaliseDoing, progressTitle, stageView, stages } from "./progress";

// `settled` turns true once the first progress read has answered, either way: until then the view
// cannot tell whether any mailbox progress is known. `account`: the connected mailbox the view
// shows, or null for the one the rest of Kelm reads.
// An "i" in a circle, drawn here: the circled-letter character is missing from the fonts many
// systems have, which show a box in its place.
function InfoIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false">
      <circle cx="8" cy="8" r="6.75" fill="none" stroke="currentColor" strokeWidth="1.3" />
      <circle cx="8" cy="4.9" r="0.95" fill="currentColor" />
      <path d="M8 7.2v4.6" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
    </svg>
  );
}

export function useMailProgress(account: string | null = null): { progress: AccountProgress | null; settled: boolean; doing: DoingReport | null } {
  const [progress, setProgress] = useState<AccountProgress | null>(null);
  const [settled, setSettled] = useState(false);
  const [doing, setDoing] = useState<DoingReport | null>(null);
  const [tick, setTick] = useState(0);

  useEvent("kelm://pass-ran", () => setTick((t) => t + 1));

  useEffect(() => {
    let live = true;
    // The panel stands beside the list in a column of its own: when its answer comes with the
    // list's, the rows are drawn first.
    const settle = (next: AccountProgress | null) => {
      if (!live) return;
      startTransition(() => {
        setProgress(next);
        setSettled(true);
      });
    };
    const read = () =>
      readMailProgress(account).then(
        (answer) => settle(acceptProgress(answer)),
        () => settle(null),
      );
    read();
    const timer = window.setInterval(read, 60_000);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [tick, account]);

  useEffect(() => {
    let live = true;
    const read = () =>
      readDoing().then(
        (answer) => live && startTransition(() => setDoing(normaliseDoing(answer))),
        () => live && startTransition(() => setDoing(null)),
      );
    read();
    const timer = window.setInterval(read, 3_000);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, []);

  return { progress, settled, doing };
}

export function ProgressLine({ progress, now = new Date() }: { progress: AccountProgress; now?: Date }) {
  const views = stages.map((s) => stageView(s.id, progress, now));
  return (
    <p className="progress-line" aria-label={progressTitle(progress)}>
      {views.map((v, i) => (
        <span key={v.id} className={`tone-${v.tone}`}>
          {i > 0 ? " · " : ""}
          {`${v.label} ${v.count}`}
        </span>
      ))}
    </p>
  );
}

export function ProgressColumn({ progress, doing, now = new Date() }: { progress: AccountProgress; doing: DoingReport | null; now?: Date }) {
  const [open, setOpen] = useState<StageId | null>(null);
  const live = doing !== null && (doing.doing.length > 0 || doing.running.length > 0);
  return (
    <div className="progress-column">
      <h2 className="progress-title">{progressTitle(progress)}</h2>
      {stages.map((s) => {
        const v = stageView(s.id, progress, now);
        return (
          <div className="stage" key={s.id} data-stage={s.id}>
            <div className="stage-head">
              <span className="stage-label">{v.label}</span>
              <button
                type="button"
                className="stage-info"
                aria-label={`What “${v.label}” counts`}
                aria-expanded={open === s.id}
                onClick={() => setOpen((o) => (o === s.id ? null : s.id))}
              >
                <InfoIcon />
              </button>
              <span className="stage-count">{v.count}</span>
            </div>
            {open === s.id ? <p className="stage-explanation quiet">{explanation(s.id, progress)}</p> : null}
            <div
              className="stage-bar"
              role="progressbar"
              aria-label={v.label}
              aria-valuemin={0}
              aria-valuemax={progress[s.id].total}
              aria-valuenow={progress[s.id].done}
            >
              <div className="stage-fill" style={{ width: `${(v.share * 100).toFixed(1)}%` }} />
            </div>
            <p className={`stage-status tone-${v.tone}`}>{v.status}</p>
          </div>
        );
      })}
      {doing ? (
        <p className="doing-line" aria-live="polite">
          <span className={live ? "doing-dot live" : "doing-dot"} aria-hidden="true" />
          {doingLine(doing, now)}
        </p>
      ) : null}
    </div>
  );
}
