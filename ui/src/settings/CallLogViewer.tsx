// The call log viewer: the recorded outbound calls of one kind, newest first, grouped by day, with
// the detail of the selected one. Polls every 5 s while open; bodies are shown as text only.

import { useCallback, useState } from "react";
import { Modal } from "../lib/Modal";
import { parseInstant } from "../lib/texts";
import type { DebugCall } from "../commands/generated";
import { durationText, groupByDay, readDebugCalls } from "./calls";
import { useNewest, usePoll } from "./poll";

type Props = { kind: "http" | "ai"; open: boolean; onClose: () => void };

const time = (at: string, seconds = true) => {
  const d = parseInstant(at);
  return d
    ? d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", ...(seconds ? { second: "2-digit" } : {}) })
    : at;
};

const fullTime = (at: string) => {
  const d = parseInstant(at);
  return d
    ? d.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit" })
    : at;
};

function Detail({ call }: { call: DebugCall }) {
  const http = call.kind === "http";
  const mark = call.ok ? "✓" : "✕";
  return (
    <div className="call-detail">
      <p className="kicker">{http ? "API request" : "AI call"}</p>
      <h3>{http ? `${call.method ?? ""} ${call.path ?? ""}` : (call.model ?? "")}</h3>
      <dl>
        <dt>Status</dt>
        <dd>{`${mark} ${call.status !== null ? call.status : call.ok ? "ok" : "failed"}`}</dd>
        {http && call.host ? (
          <>
            <dt>Host</dt>
            <dd>{call.host}</dd>
          </>
        ) : null}
        {!http && call.route ? (
          <>
            <dt>Runs on</dt>
            <dd>{call.route}</dd>
          </>
        ) : null}
        <dt>Time</dt>
        <dd>{fullTime(call.at)}</dd>
        <dt>Duration</dt>
        <dd>{durationText(call.duration_ms)}</dd>
      </dl>
      {call.redacted ? (
        <p className="quiet">
          Redacted — this call carried your Kelm account's data. Its body was withheld when the call was recorded and never
          reached disk.
        </p>
      ) : null}
      {call.error ? (
        <>
          <h4>Error</h4>
          <pre>{call.error}</pre>
        </>
      ) : null}
      {call.sent ? (
        <>
          <h4>{http ? "Request" : "Sent to the model"}</h4>
          <pre>{call.sent}</pre>
        </>
      ) : null}
      {call.response ? (
        <>
          <h4>Response</h4>
          <pre>{call.response}</pre>
        </>
      ) : null}
      {!http ? <p className="quiet">System prompt withheld by construction — it has no way into this log.</p> : null}
    </div>
  );
}

export function CallLogViewer({ kind, open, onClose }: Props) {
  const [calls, setCalls] = useState<DebugCall[]>([]);
  const [updated, setUpdated] = useState<Date | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const read = useNewest();
  const load = useCallback(() => {
    const mine = read.next();
    readDebugCalls(kind).then(
      (list) => {
        if (!read.isNewest(mine)) return;
        setCalls(Array.isArray(list) ? list : []);
        setUpdated(new Date());
      },
      () => read.isNewest(mine) && setCalls([]),
    );
  }, [kind, read]);
  usePoll(load, 5000, open);

  const http = kind === "http";
  const selectedId = selected ?? (calls[0] ? String(calls[0].id) : null);
  const current = calls.find((c) => String(c.id) === selectedId) ?? null;
  return (
    <Modal
      open={open}
      onClose={onClose}
      size="lg"
      title={http ? "Logs Terminal" : "AI Logs"}
      description={
        http
          ? "Every call this app made off this machine. Kelm API bodies are withheld at write."
          : "Every model turn — local, your Claude, and Kelm AI. System prompts are withheld at write."
      }
      className="call-log"
    >
      <div className="call-log-head">
        <span className="quiet">
          {updated ? `Updated ${updated.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" })}` : "Loading…"}
        </span>
        <button type="button" onClick={load}>
          Refresh
        </button>
      </div>
      <div className="call-log-body">
        <div className="call-list" role="list" aria-label={http ? "Calls" : "AI calls"}>
          {calls.length === 0 ? (
            <p className="quiet">
              {"Nothing yet. "}
              {http ? "Calls appear as the app makes them." : "Model turns appear as they run."}
            </p>
          ) : (
            groupByDay(calls).map((g, i) => (
              <div key={`${g.day}-${i}`} role="listitem">
                <h4 className="nav-heading">{g.day}</h4>
                {g.calls.map((c) => (
                  <button
                    type="button"
                    key={String(c.id)}
                    className={`call-row${c.ok ? "" : " failed"}`}
                    aria-pressed={String(c.id) === selectedId}
                    onClick={() => setSelected(String(c.id))}
                  >
                    <span aria-hidden="true">{c.ok ? "✓" : "✕"}</span>
                    {http ? (
                      <span className="call-what">
                        {c.status !== null ? `${c.status} ` : ""}
                        <strong>{c.method ?? ""}</strong> {c.path ?? ""}
                      </span>
                    ) : (
                      <span className="call-what">
                        {c.model ?? ""}
                        {c.route ? (
                          <>
                            {" "}
                            <strong>{c.route}</strong>
                          </>
                        ) : null}
                      </span>
                    )}
                    <span className="call-time">{time(c.at)}</span>
                  </button>
                ))}
              </div>
            ))
          )}
        </div>
        <div className="call-pane">
          {current ? <Detail call={current} /> : <p className="quiet">Select a call to see its detail.</p>}
        </div>
      </div>
    </Modal>
  );
}
