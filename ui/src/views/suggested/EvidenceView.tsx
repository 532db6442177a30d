// Everything behind one obligation: the sentence it came from, checked again against the message
// this computer holds; the conversation; every decision; how the conversation was read; and its
// identity. Its wording teaches the ledger's rules: a person's ruling wins, a deadline is resolved
// only from one named date, and only erasing a conversation deletes an obligation.

import type { ReactNode } from "react";
import { useCallback, useEffect, useRef, useState } from "react";
import { CodeMarks } from "../../lib/CodeMarks";
import { errorText } from "../../lib/errors";
import { Modal } from "../../lib/Modal";
import { capitalise, dayMonthTime } from "../../lib/texts";
import type { Chain, Decision, IndexedMessage, LedgerEvidence, Obligation } from "../../commands/generated";
import { deadlineWords, decisionLines, findQuote, ledgerEvidence, senderOf, standingSentence, whoseMove } from "../../lib/ledger";
import type { EntryAction } from "./EntryActions";
import { EntryActions } from "./EntryActions";

type Props = {
  id: string;
  back: () => void;
  busy: EntryAction | null;
  act: (o: Obligation, action: EntryAction) => Promise<void>;
  signedIn: boolean;
};

export const instant = (value: string | null | undefined) => (value ? dayMonthTime(value) : "");

export const messageText = (m: IndexedMessage) => m.body || m.snippet || "";

// The text with the quote's span marked, or the text alone when the quote is not in it.
export function Highlighted({ text, quote }: { text: string; quote: string }) {
  const span = findQuote(text, quote);
  if (!span) return <>{text}</>;
  return (
    <>
      {text.slice(0, span.start)}
      <mark>{text.slice(span.start, span.end)}</mark>
      {text.slice(span.end)}
    </>
  );
}

function deadlineFact(o: Obligation): string {
  if (!o.dueRaw) {
    // The model that read the ask may leave its deadline out even where the quote itself names
    // one; the row then has none, and the page says so rather than that nobody wrote one.
    const said = deadlineWords(o.evidenceQuote);
    return said === null
      ? "Nobody in the conversation wrote a deadline."
      : `Kelm holds no deadline for this, though its quote says “${said}”: the read that found it named none Kelm could keep.`;
  }
  if (!o.dueAt) return `“${o.dueRaw}” — which names no single date, so Kelm resolved none rather than guessing one.`;
  if (o.dueTrust === "too_old") {
    return `“${o.dueRaw}” resolved to ${instant(o.dueAt)}, which is too old to trust as a deadline: a date that far behind says it was read wrong, not that you are late. Kelm is not treating it as one.`;
  }
  return `“${o.dueRaw}” — one date, so Kelm resolved it: ${instant(o.dueAt)}.`;
}

const kAsked: Record<string, string> = {
  directly: "You were named on the message this came from.",
  copied: "You were copied on it, not asked.",
  no: "You were not among its recipients.",
};

// Only a row whose log holds nothing but Kelm's findings is one nobody ruled on; a row Kelm found
// again after it had been closed is held open by Kelm's own ruling.
function standingFact(o: Obligation, decisions: readonly { kind: string }[]): string {
  const sentence = standingSentence(o.standing);
  if (sentence) return `${capitalise(sentence)}.`;
  if (decisions.every((d) => d.kind === "finding")) return "Nobody has ruled on this. It is a candidate Kelm found, and that is all.";
  return "Kelm holds this open: it found the ask again after it had been closed.";
}

function taskFact(o: Obligation): string {
  const by = o.promotedBy;
  const who =
    by === "kelm"
      ? "Kelm added it, sure enough of it to file it itself,"
      : by === "kelm_link"
        ? "It was already on your list, and Kelm linked the two"
        : "You added it";
  const after =
    by === "kelm" || by === "kelm_link"
      ? "Open the task to undo it; the ask comes back here and Kelm will not file it again."
      : "Only the title and the deadline went to your task list; the quote and the conversation stay on this computer.";
  return `${who} ${instant(o.promotedAt)}: task ${o.promotedTaskId}. ${after}`;
}

function Panel({ title, aside, open = true, children }: { title: string; aside?: string; open?: boolean; children: ReactNode }) {
  return (
    <details className="evidence-panel" open={open}>
      <summary>
        {title}
        {aside !== undefined ? <span className="nav-count">{aside}</span> : null}
      </summary>
      {children}
    </details>
  );
}

// The last time Kelm's own reading ruled on the row (a finding, or reading it as done or no longer
// owed); null when only people and housekeeping did.
export function lastReadAt(decisions: readonly Decision[]): string | null {
  let at: string | null = null;
  for (const d of decisions) if (d.source !== "person" && !d.housekeeping && (at === null || d.at > at)) at = d.at;
  return at;
}

export function readSentences(chain: Chain, messages: IndexedMessage[], decisions: readonly Decision[] = []): string[] {
  const lines: string[] = [];
  const model = chain.extractedModel && chain.extractedModel !== "(starved)" ? `, using ${chain.extractedModel}` : "";
  // A conversation that gains a message it never had loses the stamp of its last read, so that it
  // is read again; the row's own decisions still say when Kelm read it.
  const found = chain.extractedAt ? null : lastReadAt(decisions);
  if (found !== null) lines.push(`Kelm read this conversation on ${instant(found)}; the record of that read is gone, so Kelm will read it again.`);
  else lines.push(`${chain.extractedAt ? `Kelm last read this conversation on ${instant(chain.extractedAt)}` : "Kelm has no record of reading this conversation"}${model}.`);
  if (chain.extractedThroughAt) {
    const through = chain.extractedThroughAt;
    const later = messages.filter((m) => m.receivedAt > through).length;
    const rest =
      later === 0
        ? " — the whole conversation as it stands."
        : ` — ${later} message${later === 1 ? " has" : "s have"} arrived since, and this row does not account for ${later === 1 ? "it" : "them"}.`;
    lines.push(`It was shown everything up to ${instant(through)}${rest}`);
  } else {
    lines.push("No watermark, so there is no record of how much of it was in front of the model.");
  }
  return lines;
}

function MessageDialog({ m, quote, onClose }: { m: IndexedMessage; quote: string; onClose: () => void }) {
  const text = messageText(m).trim();
  return (
    <Modal open onClose={onClose} size="lg" title={m.subject || "(no subject)"} description={`${senderOf(m)} · ${instant(m.receivedAt)}`}>
      {text !== "" ? (
        <p className="evidence-text">
          <Highlighted text={text} quote={quote} />
        </p>
      ) : (
        <p className="quiet">
          {`This machine holds no text for this message — only its subject and who sent it.${
            m.hasBody ? " It was stored once and has since been emptied." : " Its body has not been fetched yet, or the provider had none to give."
          }`}
        </p>
      )}
    </Modal>
  );
}

export function EvidenceView({ id, back, busy, act, signedIn }: Props) {
  const [record, setRecord] = useState<LedgerEvidence | null | undefined>(undefined);
  const [failure, setFailure] = useState<string | null>(null);
  const [opened, setOpened] = useState<IndexedMessage | null>(null);
  const shown = useRef(true);
  const reads = useRef(0);

  const read = useCallback(() => {
    const mine = ++reads.current;
    ledgerEvidence(id)
      .then((r) => {
        if (!shown.current || mine !== reads.current) return;
        setFailure(null);
        setRecord(r ?? null);
      })
      .catch((e: unknown) => shown.current && mine === reads.current && setFailure(errorText(e)));
  }, [id]);

  useEffect(() => {
    shown.current = true;
    read();
    return () => {
      shown.current = false;
    };
  }, [read]);

  const rule = (o: Obligation, action: EntryAction) => {
    void act(o, action).then(read);
  };

  const o = record?.entry ?? null;
  const head = (
    <header className="evidence-head">
      <button type="button" className="link" onClick={back}>
        ← Suggested
      </button>
      <h1 id="evidence-head">{o ? o.actionText : "Evidence"}</h1>
      <p className="quiet">Everything behind this: the sentence it was taken from, the conversation it sits in, and every decision anyone has made about it.</p>
    </header>
  );
  if (failure !== null || record === undefined || record === null || !o) {
    return (
      <section className="evidence-view" aria-labelledby="evidence-head">
        {head}
        {failure !== null ? (
          <p className="error" role="alert">
            {failure}
          </p>
        ) : record === null ? (
          <p>This obligation is no longer in the ledger. Erasing a conversation takes its obligations with it — nothing else here deletes one.</p>
        ) : null}
      </section>
    );
  }

  const messages = record.messages ?? [];
  const source = messages.find((m) => m.id === o.evidenceMessageId) ?? null;
  const sourceText = source ? messageText(source) : "";
  const check =
    source === null || sourceText === ""
      ? "This machine holds no text for that message, so the quote cannot be re-checked here. It was checked before the row was written."
      : findQuote(sourceText, o.evidenceQuote)
        ? "Found, word for word, in the message below — the same check that let this row exist, run again just now."
        : "Not found in the copy this machine holds. The row was written only because it matched at the time, so the message has changed underneath it, or it was re-fetched in a different form.";
  const chain = record.chain;
  const decisions = decisionLines(record.decisions ?? [], o.evidenceQuote);
  const through = chain?.extractedThroughAt ?? null;
  const facts: [string, ReactNode][] = [
    [
      "Whose move",
      <>
        {whoseMove(o.ballInCourt)}
        <span className="aside">Taken from who the ask names, falling back to who has written since it. Never asked of a model.</span>
      </>,
    ],
    ["Owed by", o.owedBy],
    ["Deadline", deadlineFact(o)],
    [
      "Were you asked",
      kAsked[o.addressed] ??
        "Kelm has never fetched this message's recipients, so it does not know whether you were asked or copied. That is a gap in what is known, not a finding that you were left off.",
    ],
    ["Standing", standingFact(o, decisions)],
  ];
  if (o.promotedTaskId) facts.push(["On your task list", taskFact(o)]);
  facts.push(["Seen", `First ${instant(o.firstSeenAt)}${o.lastSeenAt !== o.firstSeenAt ? `, last ${instant(o.lastSeenAt)}` : ""}`]);

  return (
    <section className="evidence-view" aria-labelledby="evidence-head">
      {head}
      <div className="evidence-columns">
        <div className="evidence-claim">
          <EntryActions o={o} signedIn={signedIn} busy={busy} act={rule} />
          <dl className="evidence-facts">
            {facts.map(([term, value]) => (
              <div key={term}>
                <dt>{term}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        </div>
        <div className="evidence-source">
          <h2>The sentence this came from</h2>
          <blockquote>{o.evidenceQuote}</blockquote>
          <p className="quiet evidence-check">{check}</p>
          {source ? (
            <article className="evidence-message">
              <p className="quiet">
                {[senderOf(source), instant(source.receivedAt), source.subject].filter(Boolean).join(" · ")}
              </p>
              {sourceText !== "" ? (
                <p className="evidence-text">
                  <Highlighted text={sourceText} quote={o.evidenceQuote} />
                </p>
              ) : (
                <p className="quiet">Kelm's servers purged this body and it arrived here after they did, so only the subject line remains.</p>
              )}
            </article>
          ) : (
            <p className="quiet">{`The message this quote came from is not in the conversation as this machine now holds it — id ${o.evidenceMessageId}.`}</p>
          )}
          <h2>{`The conversation${chain?.title ? `: ${chain.title}` : ""}`}</h2>
          {messages.length === 0 ? (
            <p className="quiet">This machine holds no messages for that conversation any more.</p>
          ) : (
            <ul className="evidence-messages">
              {messages.map((m) => (
                <li key={m.id}>
                  <button type="button" className={m.id === o.evidenceMessageId ? "source" : undefined} onClick={() => setOpened(m)}>
                    <span className="sender">{senderOf(m)}</span>
                    <span className="subject">{m.subject || m.snippet || "(no subject)"}</span>
                    <span className="quiet">{instant(m.receivedAt)}</span>
                    {m.id === o.evidenceMessageId ? <span className="tag">the source</span> : null}
                    {through !== null && m.receivedAt > through ? <span className="tag">after Kelm last read this</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="evidence-history">
          <Panel title="Every decision" aside={String(decisions.length)}>
            {decisions.length === 0 ? (
              <p className="quiet">Nothing has been decided about this, not even by Kelm. That is a real state, and it is different from open.</p>
            ) : (
              <ol className="evidence-decisions">
                {decisions.map((d, i) => (
                  <li key={i} className={`decision-${d.kind}`}>
                    <span className="quiet">{instant(d.at)}</span> {d.sentence}
                    {d.note ? <span className="decision-note">{d.note}</span> : null}
                  </li>
                ))}
              </ol>
            )}
          </Panel>
          <Panel title="The read that found it">
            {chain === null ? (
              <p className="quiet">The conversation has been erased, so how it was read is gone with it.</p>
            ) : (
              <>
                {readSentences(chain, messages, record.decisions ?? []).map((line) => (
                  <p key={line}>{line}</p>
                ))}
                {chain.summary ? (
                  <>
                    <p>It also had this summary of the conversation:</p>
                    <p className="evidence-summary">
                      <CodeMarks text={chain.summary} />
                    </p>
                  </>
                ) : null}
              </>
            )}
          </Panel>
          <Panel title="Identity" open={false}>
            <p>
              <code>{o.id}</code>
            </p>
            <p>
              A hash of the conversation and this action, with spacing and case flattened — never of the quote. Models do not reproduce a span byte for byte even at temperature 0, so hashing the quote made every re-run mint a new row for an obligation that already existed.
            </p>
            <p>{`The model rated its own claim ${(o.confidence ?? 0).toFixed(2)}. Kelm keeps that number off the list on purpose: a model grading itself is the weakest signal in this pipeline, and the checks that let this row through are deterministic ones.`}</p>
          </Panel>
        </div>
      </div>
      {opened ? <MessageDialog m={opened} quote={o.evidenceQuote} onClose={() => setOpened(null)} /> : null}
    </section>
  );
}
