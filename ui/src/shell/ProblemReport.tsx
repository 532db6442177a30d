// The problem report: a floating button on every screen that opens a dialog to describe what went
// wrong, optionally with a digest of recent calls, and send it; when the service refuses it, the
// report can be copied as plain text instead. The dialog keeps its text, tick and state while
// closed, for as long as the page lives.

import { useState } from "react";
import { errorText } from "../lib/errors";
import { Modal } from "../lib/Modal";
import type { ReportOutcome } from "../commands/generated";
import { kReportChars, packDigest, plainReport, readDebugCalls, sendReport } from "../settings/calls";

type State = "idle" | "sending" | "sent" | "copied" | "failed";

async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  // Pages served over plain HTTP from another host have no clipboard interface.
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw "The clipboard refused the report.";
}

export function ProblemReport() {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  const [attach, setAttach] = useState(false);
  const [state, setState] = useState<State>("idle");
  const [error, setError] = useState<string | null>(null);
  const [answer, setAnswer] = useState<ReportOutcome | null>(null);

  const send = async () => {
    if (state === "sending" || text.trim() === "") return;
    setState("sending");
    setError(null);
    try {
      let digest: string | null = null;
      if (attach) {
        const [http, ai] = await Promise.all([readDebugCalls("http"), readDebugCalls("ai")]);
        digest = packDigest(http, ai);
      }
      const got = await sendReport(text, digest);
      setAnswer(got);
      if (got.why === null) {
        setState("sent");
        setText("");
      } else {
        setState("failed");
        setError(got.why);
      }
    } catch (e) {
      setState("failed");
      setError(errorText(e));
      setAnswer(null);
    }
  };

  const copy = () => {
    if (!answer) return;
    copyText(plainReport(answer.report)).then(
      () => setState("copied"),
      (e: unknown) => setError(errorText(e)),
    );
  };

  let status = null;
  if (state === "sent") status = <p role="status">{answer?.id ? `Sent. Its id is ${answer.id}.` : "Sent."}</p>;
  else if (state === "copied") status = <p role="status">Copied to your clipboard.</p>;
  else if (state === "failed" && error) status = <p className="error" role="status">{error}</p>;

  return (
    <>
      <button
        type="button"
        className="report-button"
        aria-label="Report a problem"
        title="Report a problem"
        onClick={() => setOpen(true)}
      >
        <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
          <path d="M4 4h16v12H9l-5 4z" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" />
          <path d="M12 7v5M12 14v.5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
      </button>
      <Modal
        open={open}
        onClose={() => setOpen(false)}
        size="md"
        title="Report a problem"
        description="Say what went wrong; it goes to the people who build Kelm. If the send fails, the report can be copied and pasted anywhere instead."
        footer={
          <>
            <div className="report-status">{status}</div>
            {state === "failed" && answer ? (
              <button type="button" onClick={copy}>
                Copy the report
              </button>
            ) : null}
            <button type="button" className="primary" disabled={text.trim() === "" || state === "sending"} onClick={() => void send()}>
              {state === "sending" ? "Sending…" : "Send"}
            </button>
          </>
        }
      >
        <textarea
          data-autofocus
          className="report-text"
          rows={5}
          maxLength={kReportChars}
          aria-label="What went wrong"
          placeholder="What happened, and what you expected instead"
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            if (state !== "sending") {
              setState("idle");
              setError(null);
              setAnswer(null);
            }
          }}
        />
        <label className="check">
          <input type="checkbox" checked={attach} onChange={(e) => setAttach(e.target.checked)} />
          <span>
            Attach recent activity from the debug log. This includes text from your recent AI turns —{" "}
            <em>which can include excerpts of your mail</em>.
          </span>
        </label>
      </Modal>
    </>
  );
}
