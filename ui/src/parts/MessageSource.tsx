// One stored message by its id, in a large dialog: what a task's origin or a chat answer's source
// shows when the founder asks to see the message itself. The body shows as the conversation shows
// it: HTML in the sealed frame, plain text as text, and a sentence when there is no text.

import { useEffect, useState } from "react";
import type { EmailDetail } from "../commands/generated";
import { readEmail } from "../commands/shell";
import { errorText } from "../lib/errors";
import { Modal } from "../lib/Modal";
import { fullTimestamp } from "../lib/texts";
import type { DetailOrError } from "./messageBody";
import { bodyState } from "./messageBody";
import { MessageFrame } from "./MessageFrame";

type Props = {
  messageId: string;
  // The dialog's title, the caller's words for what is shown ("Email from Dana · Budget").
  label: string;
  onClose: () => void;
};

export function sourceDescription(detail: EmailDetail): string {
  const name = detail.from?.name?.trim();
  return `${name ? name : (detail.from?.email ?? "")} · ${fullTimestamp(detail.received_at)}`;
}

export function MessageSourceDialog({ messageId, label, onClose }: Props) {
  const [entry, setEntry] = useState<DetailOrError | undefined>(undefined);

  // Once per message while the dialog is open; an answer after closing is dropped.
  useEffect(() => {
    let live = true;
    setEntry(undefined);
    readEmail(messageId).then(
      (detail) => live && setEntry({ detail }),
      (error: unknown) => live && setEntry({ error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [messageId]);

  const state = bodyState(entry);
  const detail = entry && "detail" in entry ? entry.detail : null;
  const footer = (
    <button type="button" onClick={onClose}>
      Close
    </button>
  );
  return (
    <Modal open onClose={onClose} size="lg" title={label} description={detail ? sourceDescription(detail) : undefined} footer={footer} className="message-source">
      {state.kind === "loading" ? (
        <p className="quiet" role="status">
          Fetching it…
        </p>
      ) : state.kind === "error" ? (
        <p className="error" role="alert">
          {state.message}
        </p>
      ) : state.kind === "text" ? (
        state.html !== null && detail ? (
          <MessageFrame messageId={messageId} html={state.html} sender={detail.from?.email ?? ""} />
        ) : (
          <div className="turn-text">{state.text}</div>
        )
      ) : state.kind === "purged" ? (
        <p className="quiet">Kelm no longer keeps this message. It read it before its text was removed, and the rest of it stays.</p>
      ) : state.kind === "setAside" ? (
        <p className="quiet">{state.line}</p>
      ) : (
        <p className="quiet">Kelm never stored the text of this message.</p>
      )}
    </Modal>
  );
}

