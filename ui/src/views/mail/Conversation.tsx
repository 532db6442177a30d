// One conversation of the Mail view: its messages oldest first with their bodies, what Kelm
// understood of it (with deleting it from this computer), and the person on the other side.

import type { ReactNode } from "react";
import { useEffect, useMemo, useRef, useState } from "react";
import { CodeMarks } from "../../lib/CodeMarks";
import { errorText } from "../../lib/errors";
import { Modal } from "../../lib/Modal";
import { fullTimestamp, shortDate } from "../../lib/texts";
import type { Chain, ContactDetail, IndexedMessage, MailboxRow } from "../../commands/generated";
import { openExternal, readEmail } from "../../commands/shell";
import { forgetChain, readChain, readChainOf, readContact } from "./commands";
import { MessageFrame } from "../../parts/MessageFrame";
import type { DetailOrError } from "../../parts/messageBody";
import { bodyState } from "../../parts/messageBody";
import {
  chainLine,
  conversationMessages,
  headerLine,
  kelmReads,
  messageFacts,
  missingBodyNote,
  otherPerson,
  pendingLine,
  plural,
  purgedLine,
  recentEmptyLine,
  recentMail,
} from "./conversation";
import { shownSender } from "./logic";

type Props = {
  messages: MailboxRow[];
  all: MailboxRow[];
  owner: string[];
  localOnly: boolean;
  backLabel: string;
  progress: ReactNode;
  onBack: () => void;
  onForgotten: () => void;
};

type Lookup =
  | { state: "unasked" }
  | { state: "none" }
  | { state: "loading"; id: string }
  | { state: "known"; id: string; contact: ContactDetail }
  | { state: "unreachable" };

export function Conversation({ messages: loaded, all, owner, localOnly, backLabel, progress, onBack, onForgotten }: Props) {
  const [details, setDetails] = useState<Record<string, DetailOrError>>({});
  const [chain, setChain] = useState<Chain | null>(null);
  const [chainMessages, setChainMessages] = useState<IndexedMessage[] | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [lookup, setLookup] = useState<Lookup>({ state: "unasked" });
  const back = useRef<HTMLButtonElement>(null);
  // Never empty: the Mail view opens a conversation only with a loaded row of its thread. The list
  // may hold only part of the conversation (a mailbox, a page, a search): its chain gives the rest.
  const loadedNewest = loaded[loaded.length - 1]!;
  const messages = useMemo(() => conversationMessages(loaded, chainMessages, details), [loaded, chainMessages, details]);
  const newest = messages[messages.length - 1]!;
  const threadId = loadedNewest.thread_id;

  useEffect(() => {
    back.current?.focus();
  }, [threadId]);

  // Bodies: every message at once; an answer for a message already filled is ignored.
  const ids = messages.map((m) => m.id).join("\n");
  useEffect(() => {
    let live = true;
    for (const m of messages) {
      if (details[m.id]) continue;
      readEmail(m.id).then(
        (detail) => live && setDetails((d) => (d[m.id] ? d : { ...d, [m.id]: { detail } })),
        (error: unknown) => live && setDetails((d) => (d[m.id] ? d : { ...d, [m.id]: { error: errorText(error) } })),
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ids]);

  useEffect(() => {
    let live = true;
    setChain(null);
    readChainOf(loadedNewest.id).then(
      (answer) => live && setChain(answer && typeof answer === "object" ? answer : null),
      () => live && setChain(null),
    );
    return () => {
      live = false;
    };
  }, [loadedNewest.id]);

  // A failed read leaves the loaded rows alone.
  const chainId = chain?.id ?? null;
  useEffect(() => {
    if (!chainId) return;
    let live = true;
    readChain(chainId).then(
      (answer) => live && setChainMessages(answer && Array.isArray(answer.messages) ? answer.messages : null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [chainId]);

  const person = otherPerson(messages, owner);
  const personDetail = details[person.id];
  const contactId =
    personDetail && "detail" in personDetail && "contact_id" in personDetail.detail.from
      ? (personDetail.detail.from.contact_id ?? null)
      : undefined;

  useEffect(() => {
    if (contactId === undefined) {
      setLookup({ state: "unasked" });
      return;
    }
    if (contactId === null) {
      setLookup({ state: "none" });
      return;
    }
    let live = true;
    setLookup({ state: "loading", id: contactId });
    readContact(contactId).then(
      (contact) => live && setLookup({ state: "known", id: contactId, contact }),
      () => live && setLookup({ state: "unreachable" }),
    );
    return () => {
      live = false;
    };
  }, [contactId]);

  const remove = () => {
    if (!chain || deleting) return;
    setDeleting(true);
    setDeleteError(null);
    forgetChain(chain.id).then(
      () => {
        setDeleting(false);
        setConfirming(false);
        onForgotten();
      },
      (error: unknown) => {
        setDeleting(false);
        setDeleteError(errorText(error));
      },
    );
  };

  const states = messages.map((m) => bodyState(details[m.id]));
  const note = missingBodyNote(states);
  const subject = newest.subject?.trim();
  const contact = lookup.state === "known" ? lookup.contact : null;
  const personShown = shownSender(person.from);
  const name = contact?.name?.trim() || personShown.text;
  const reads = kelmReads(messages);
  const recent = recentMail(all, person.from.email, threadId, messages);
  const roleLine = contact ? [contact.role, contact.company].filter((v) => v && v.trim()).join(" at ") : "";

  return (
    <div className="conversation">
      <article className="conversation-main" aria-label="Conversation">
        <button type="button" ref={back} className="back" onClick={onBack}>
          {`← ${backLabel}`}
        </button>
        <h1 className="conversation-subject">{subject ? subject : <span className="quiet">No subject</span>}</h1>
        <p className="conversation-people quiet">{headerLine(messages)}</p>
        {chain ? (
          <section className="chain-summary" aria-label="What Kelm understood">
            <h2>What Kelm understood</h2>
            {chain.summary ? (
              <p className="chain-summary-text">
                <CodeMarks text={chain.summary} />
              </p>
            ) : (
              <p className="quiet">Not summarised yet.</p>
            )}
            {chain.summary && chain.pendingMessages > 0 ? <p className="quiet">{pendingLine(chain.pendingMessages)}</p> : null}
            <p className="quiet">
              {chainLine(chain.messageCount, chain.summaryModel)}{" "}
              <button type="button" className="link" onClick={() => { setDeleteError(null); setConfirming(true); }}>
                Delete it from this computer
              </button>
            </p>
            {deleteError ? (
              <p className="error" role="alert">
                {deleteError}
              </p>
            ) : null}
            <Modal
              open={confirming}
              onClose={() => setConfirming(false)}
              size="sm"
              title="Delete this conversation from this computer?"
              footer={
                <>
                  <button type="button" onClick={() => setConfirming(false)}>
                    Keep it
                  </button>
                  <button type="button" className="primary" disabled={deleting} onClick={remove}>
                    Delete it
                  </button>
                </>
              }
            >
              <p>{`“${chain.title?.trim() || "(no subject)"}”: ${plural(chain.messageCount, "message")} and Kelm’s summary of them.`}</p>
              <p>Messages newer than 30 days can be read again from Kelm. Anything older exists nowhere else, and this deletes it permanently.</p>
              {deleteError ? (
                <p className="error" role="alert">
                  {deleteError}
                </p>
              ) : null}
            </Modal>
          </section>
        ) : null}
        <ol className="turns">
          {messages.map((m, i) => {
            const state = states[i] ?? bodyState(undefined);
            const sender = shownSender(m.from);
            return (
              <li key={m.id} className={m.is_read ? "turn" : "turn unread"} data-message={m.id}>
                <div className="turn-head">
                  <strong>{sender.text}</strong>
                  {sender.name && !sender.forged ? <span className="quiet"> {sender.address}</span> : null}
                  <span className="quiet turn-time"> {fullTimestamp(m.received_at)}</span>
                </div>
                {state.kind === "text" && state.html ? (
                  <MessageFrame messageId={m.id} html={state.html} sender={m.from.email} />
                ) : state.kind === "text" ? (
                  <p className="turn-text">{state.text}</p>
                ) : state.kind === "purged" ? (
                  <p className="quiet">{purgedLine(state.at)}</p>
                ) : state.kind === "setAside" ? (
                  <p className="quiet set-aside">{state.line}</p>
                ) : state.kind === "loading" ? (
                  <p className="turn-waiting quiet">{m.snippet?.trim() ?? ""}</p>
                ) : state.kind === "error" ? (
                  <p className="error">{state.message}</p>
                ) : (
                  <p className="quiet">Kelm never stored the text of this message.</p>
                )}
                {messageFacts(m).length > 0 ? (
                  <p className="turn-facts">
                    {messageFacts(m).map((f) => (
                      <span className="tag" key={f}>
                        {f}
                      </span>
                    ))}
                  </p>
                ) : null}
              </li>
            );
          })}
        </ol>
        {note ? <p className="quiet missing-note">{note}</p> : null}
      </article>
      <aside className="conversation-side" aria-label="Who this is">
        <section className="sender-panel" aria-label={`About ${name}`}>
          <h2>{name}</h2>
          {personShown.name && (contact?.name?.trim() || !personShown.forged) ? <p className="quiet">{personShown.address}</p> : null}
          {reads.length > 0 ? (
            <div>
              <h3>{reads.length === 1 ? "Kelm’s read" : "Kelm’s reads"}</h3>
              <ul>
                {reads.map((r, i) => (
                  <li key={i}>
                    {r.by ? <span className="quiet">{`${r.by} · `}</span> : null}
                    <CodeMarks text={r.text} />
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {contact ? (
            <div>
              {roleLine ? <p>{roleLine}</p> : null}
              {contact.headline ? <p className="quiet">{contact.headline}</p> : null}
              {contact.tags && contact.tags.length > 0 ? <p>{contact.tags.map((t) => <span className="tag" key={t}>{t}</span>)}</p> : null}
              {contact.notes ? (
                <>
                  <h3>Your note</h3>
                  <p>{contact.notes}</p>
                </>
              ) : null}
              {contact.linkedin_url ? (
                <button type="button" onClick={() => openExternal(contact.linkedin_url!).catch(() => {})}>
                  LinkedIn
                </button>
              ) : null}
            </div>
          ) : null}
          <h3>
            Recent mail{recent.total > 0 ? <span className="nav-count"> {recent.total}</span> : null}
          </h3>
          {recent.others.length > 0 ? (
            <ul className="recent-mail">
              {recent.others.map((r) => (
                <li key={r.id}>
                  {r.subject?.trim() || "No subject"} <span className="quiet">{shortDate(r.received_at)}</span>
                </li>
              ))}
            </ul>
          ) : (
            <p className="quiet">{recentEmptyLine(recent)}</p>
          )}
          {lookup.state === "loading" ? <p className="quiet">Looking them up…</p> : null}
          {lookup.state === "unreachable" ? (
            <p className="quiet">
              {localOnly
                ? "Kelm's contact book lives in a Kelm account, which this install does not have. What is known about them here is the mail on this machine, below."
                : "Kelm has a record for them and this machine could not reach it. Signed out, offline, or this session was signed in before it could read your contacts."}
            </p>
          ) : null}
          {lookup.state === "none" ? (
            <p className="quiet">Nobody in your contacts writes from this address. Kelm adds people as it sees them, so this may simply be the first time.</p>
          ) : null}
          <p className="quiet">
            A note you can write for Kelm to use when reading their mail is not here yet — the analyzer does not read one today, so a box that saved it would change nothing.
          </p>
        </section>
        {progress}
      </aside>
    </div>
  );
}
