// "Ready for you": the replies Kelm drafted for asks waiting on the founder. Nothing is sent from
// here: a draft is edited, copied into the founder's own mail, or dismissed.

import { useState } from "react";
import type { PreparedDraft } from "../../commands/generated";
import { sentenceOf } from "../../lib/errors";
import { preparedDismiss, preparedEdit } from "../../lib/ledger";

const failureText = (e: unknown) => sentenceOf(e) ?? "That did not work. Try again.";

function Draft({ draft, reload, openEvidence }: { draft: PreparedDraft; reload: () => Promise<void>; openEvidence: (id: string) => void }) {
  // A draft whose text is not written yet (or was dropped) is an empty reply, not a missing one.
  const body = draft.body ?? "";
  const [text, setText] = useState(body);
  const [running, setRunning] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  // A body stored anew replaces whatever was typed over the old one. This is settled while
  // rendering rather than in an effect, so a keystroke that lands before an effect runs is not
  // thrown away by it.
  const [shownBody, setShownBody] = useState(body);
  if (shownBody !== body) {
    setShownBody(body);
    setText(body);
  }
  const to = draft.toEmail || "the sender";
  const rows = Math.min(12, text.split("\n").length + 1);
  const run = (work: () => Promise<unknown>, done: string) => {
    setRunning(true);
    setStatus(null);
    work()
      .then(() => setStatus(done))
      .catch((e: unknown) => setStatus(failureText(e)))
      .finally(() => setRunning(false));
  };
  return (
    <li className="prepared-draft">
      <p>
        <strong>{`To ${to}`}</strong>
        {draft.subject ? ` · ${draft.subject}` : ""}
      </p>
      {draft.state === "invalidated" && draft.reason ? <p className="quiet">{draft.reason}</p> : null}
      {draft.reviewNote ? <p className="quiet">{draft.reviewNote}</p> : null}
      <textarea aria-label={`Reply to ${to}`} rows={rows} value={text} onChange={(e) => setText(e.target.value)} />
      <div className="ledger-actions">
        {text !== body ? (
          <button
            type="button"
            className="primary"
            disabled={running}
            onClick={() =>
              run(async () => {
                await preparedEdit(draft.obligationId, draft.subject ?? "", text);
                await reload();
              }, "Saved. Kelm will not rewrite it.")
            }
          >
            Save my edit
          </button>
        ) : (
          <button
            type="button"
            disabled={running || text.trim() === ""}
            onClick={() => run(() => navigator.clipboard.writeText(text), "Copied. Paste it into your reply.")}
          >
            Copy the reply
          </button>
        )}
        <button type="button" onClick={() => openEvidence(draft.obligationId)}>
          See the conversation
        </button>
        <button
          type="button"
          disabled={running}
          onClick={() =>
            run(async () => {
              await preparedDismiss(draft.obligationId);
              await reload();
            }, "Dismissed.")
          }
        >
          Dismiss
        </button>
      </div>
      <p className="quiet" role="status" aria-live="polite">
        {status ?? ""}
      </p>
    </li>
  );
}

export function PreparedDrafts({
  drafts,
  reload,
  openEvidence,
}: {
  drafts: PreparedDraft[];
  reload: () => Promise<void>;
  openEvidence: (id: string) => void;
}) {
  if (drafts.length === 0) return null;
  return (
    <section className="prepared" aria-labelledby="prepared-head">
      <h2 id="prepared-head">Ready for you</h2>
      <p className="quiet">Replies Kelm drafted for what is waiting on you. Nothing is sent: edit one, copy it into your mail, and send it yourself.</p>
      <ul className="prepared-drafts">
        {drafts.map((d) => (
          <Draft key={d.obligationId} draft={d} reload={reload} openEvidence={openEvidence} />
        ))}
      </ul>
    </section>
  );
}
