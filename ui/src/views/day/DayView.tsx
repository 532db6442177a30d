// The day: the morning brief (or, without an account, a top half written from the local index)
// and the day line under it: drafts ready for review, asks that are the founder's move and the
// latest conversations, closed by how much of the mail Kelm has read.

import type { ReactNode } from "react";
import { Fragment, useState } from "react";
import type { BackgroundReading, Brief, Chain, IndexStats, LedgerCounts, MailAccount, Obligation, PassStatus, PreparedDraft } from "../../commands/generated";
import { invoke } from "../../bridge/bridge";
import { runPassNow } from "../../commands/shell";
import { useEvent } from "../../bridge/useEvent";
import { permitted, scopeOf } from "../../lib/cloud";
import { SourceNotice } from "../../lib/SourceNotice";
import { dayOrTime } from "../../lib/texts";
import { useCommand } from "../../lib/useCommand";
import { acceptProgress } from "../../lib/progress";
import { errorText } from "../../lib/errors";
import type { ReadCounts } from "./day";
import {
  acceptBrief,
  boldRuns,
  briefTrouble,
  closingStrip,
  coverageNote,
  daySummary,
  localTop,
  messageCount,
  outgrownNote,
  readCounts,
  shorten,
  spine,
  suggestionCount,
  whoseMove,
  writeAgainNote,
  writtenMark,
} from "./day";

export type DayInputs = {
  scopes: string[] | null;
  localOnly: boolean;
  account: string | null;
  // Whether a local model is ready to read the mail; null while the shell does not know yet.
  reader?: boolean | null;
  signIn: () => void;
  // Shows a view; with an ask's id, Suggested with that ask brought forward.
  show: (view: string, ask?: string) => void;
  // Counts the founder's returns to the page (a sheet closed, the window focused): each one reads
  // the day again.
  returns?: number;
};

const listOr = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const objectOr = <T,>(value: unknown): T | null => (typeof value === "object" && value !== null && !Array.isArray(value) ? (value as T) : null);

// A read whose failure or odd answer counts as nothing; it never throws.
const settle = <T,>(read: () => Promise<unknown>, as: (v: unknown) => T) => () => read().then(as, () => as(undefined));

function Marked({ text, strongClass }: { text: string; strongClass?: string }) {
  return (
    <>
      {boldRuns(text).map((run, i) =>
        run.bold ? (
          <strong key={i} className={strongClass}>
            {run.text}
          </strong>
        ) : (
          <Fragment key={i}>{run.text}</Fragment>
        ),
      )}
    </>
  );
}

// How much of the mail Kelm has read: the index's conversations, and each connected mailbox's
// reading as the mail view's progress panel counts it, summed (the namespace's alone when no
// mailbox is connected here). Never fails: a failed read counts as nothing.
function readReading(): Promise<ReadCounts> {
  const stats = invoke("index_stats").then(objectOr<IndexStats>, () => null);
  const progress = invoke("mail_accounts").then(
    (accounts) => {
      const ids = listOr<MailAccount>(accounts).map((a) => a.id);
      const progressOf = (id: string | null) => invoke("mail_progress", id === null ? {} : { account: id }).then(acceptProgress, () => null);
      return Promise.all((ids.length > 0 ? ids : [null]).map(progressOf));
    },
    () => [],
  );
  return Promise.all([stats, progress]).then(([s, p]) => readCounts(s, p));
}

function DayLine({ account, triageRun, prepareRun, triage, reading, show }: {
  account: string | null;
  triageRun: string | null;
  prepareRun: string | null;
  triage: PassStatus | undefined;
  reading: ReadCounts | null;
  show: (view: string, ask?: string) => void;
}) {
  const inputs = [account, triageRun, prepareRun];
  const drafts = useCommand(settle(() => invoke("prepared_list"), listOr<PreparedDraft>), inputs);
  const asks = useCommand(
    settle(() => (account ? invoke("ledger_list", { account, includeSettled: false, limit: 50 }) : Promise.resolve([])), listOr<Obligation>),
    inputs,
  );
  // Only conversations Kelm reads for asks: marketing, notifications and spam never lead the day.
  const chains = useCommand(settle(() => invoke("index_chains", { limit: 40, fromPeople: true }), listOr<Chain>), inputs);
  const items = spine(drafts.data ?? [], asks.data ?? [], chains.data ?? []);
  // Said once the counts are read: a strip of zeros while they load would not be true.
  const strip = reading ? closingStrip(reading, triage) : null;
  return (
    <section className="day-line" aria-label="The day line">
      <ol className="spine">
        {items.map((item) => {
          if (item.kind === "draft") {
            const d = item.draft;
            return (
              <li key={`d-${d.obligationId}`} className="spine-item">
                <span className="spine-mark">ready</span>
                <div className="spine-body">
                  <p className="spine-title">{`Reply to ${d.toEmail || "the sender"}`}</p>
                  {d.subject ? <p>{d.subject}</p> : null}
                  <p className="quiet">{d.state === "invalidated" ? "Your edit is kept; the conversation moved since." : "Kelm drafted the reply. Read it before it goes."}</p>
                </div>
                <button type="button" onClick={() => show("suggested")}>
                  Review
                </button>
              </li>
            );
          }
          if (item.kind === "ask") {
            const o = item.ask;
            return (
              <li key={`a-${o.id}`} className="spine-item">
                <span className="spine-mark">asked</span>
                <div className="spine-body">
                  <p className="spine-title">{o.actionText}</p>
                  <p className="quiet">{`“${shorten(o.evidenceQuote ?? "", 150)}”`}</p>
                  <p className="quiet">{`${whoseMove(o.ballInCourt)}${o.dueRaw ? ` · ${o.dueRaw}` : ""}`}</p>
                </div>
                <button type="button" onClick={() => show("suggested", o.id)}>
                  Open
                </button>
              </li>
            );
          }
          const c = item.chain;
          return (
            <li key={`c-${c.id}`} className="spine-item">
              <span className="spine-mark">{dayOrTime(c.lastMessageAt)}</span>
              <div className="spine-body">
                <p className="spine-title">{c.title || "(no subject)"}</p>
                <p className="quiet">{c.summary ? shorten(daySummary(c.summary, c.id, asks.data ?? []), 160) : messageCount(c.messageCount)}</p>
              </div>
              <button type="button" onClick={() => show("mail")}>
                Read
              </button>
            </li>
          );
        })}
      </ol>
      {strip ? (
        <p className="day-strip quiet">
          {`${strip.lead} Kelm has read `}
          <strong>{strip.read}</strong>
          {strip.tail}
        </p>
      ) : null}
    </section>
  );
}

// The states of background reading in which nothing is read, whatever waits.
const kHeldStates = new Set(["paused", "lowBattery", "batteryWaits"]);

function LocalTop({ account, triageRun, triage, reading, reader, show, returns }: {
  account: string | null;
  returns: number;
  triageRun: string | null;
  triage: PassStatus | undefined;
  reading: ReadCounts | undefined;
  reader: boolean | null;
  show: (view: string) => void;
}) {
  const read = useCommand(
    () =>
      Promise.all([
        (account ? invoke("ledger_counts", { account }) : Promise.resolve(null)).then(objectOr<LedgerCounts>, () => null),
        invoke("background_reading").then(objectOr<BackgroundReading>, () => null),
      ]).then(([counts, background]) => ({ counts, background })),
    [account, triageRun, returns],
  );
  const loading = read.data === undefined || reading === undefined;
  const background = read.data?.background ?? null;
  const held = background && kHeldStates.has(background.state) ? background.says : null;
  const top = localTop(loading, reading ?? null, read.data?.counts ?? null, reader, { failed: triage?.lastOk === false, held });
  const suggestions = suggestionCount(read.data?.counts ?? null);
  return (
    <>
      <h1>
        {top.heading}
        {top.accent ? (
          <>
            {" "}
            <span className="accent">{top.accent}</span>
          </>
        ) : null}
      </h1>
      <p>
        {top.line}
        {top.nothingLeaves ? (
          <>
            {" "}
            <strong>Nothing leaves it.</strong>
          </>
        ) : null}
      </p>
      {top.needs ? <p className="day-needs">{top.needs}</p> : null}
      {top.setAside ? <p className="day-set-aside quiet">{top.setAside}</p> : null}
      <div className="inline-form">
        {top.setUp ? (
          <button type="button" className="primary" onClick={() => show("setup")}>
            Set up
          </button>
        ) : null}
        {suggestions > 0 ? (
          <button type="button" className="primary" onClick={() => show("suggested")}>
            See suggestions
          </button>
        ) : null}
        <button type="button" onClick={() => show("mail")}>
          Read the mail
        </button>
      </div>
    </>
  );
}

function BriefDisplay({ brief, show, writeAgain }: { brief: Brief; show: (view: string) => void; writeAgain: ReactNode }) {
  const note = coverageNote(brief.coverage);
  return (
    <>
      <h1>{brief.headline ? <Marked text={brief.headline} strongClass="accent" /> : null}</h1>
      <p className="brief-content">
        <Marked text={brief.content} />
      </p>
      {brief.is_today ? (
        <p className="quiet brief-mark">{writtenMark(brief.generated_at)}</p>
      ) : (
        <p className="quiet brief-mark stale">{`Kelm hasn’t written today’s yet — this is the brief for ${brief.for_date}`}</p>
      )}
      {note ? <p className="brief-coverage">{note}</p> : null}
      <div className="inline-form">
        <button type="button" onClick={() => show("mail")}>
          Read the mail
        </button>
        <button type="button" onClick={() => show("calendar")}>
          See the day
        </button>
        {writeAgain}
      </div>
    </>
  );
}

export function DayView({ scopes, localOnly, account, reader = null, signIn, show, returns = 0 }: DayInputs) {
  const allowed = permitted(scopes, scopeOf.brief);
  const brief = useCommand(() => invoke("brief"), [allowed, returns]);
  const accepted = acceptBrief(brief.data);
  const passRead = useCommand(() => invoke("pass_status"), [returns]);
  const passes: PassStatus[] = Array.isArray(passRead.data) ? passRead.data : [];
  // Whether today's brief still holds moves with the reading it depended on: it is asked again
  // when the mail was read, conversations were read or the brief was written.
  useEvent("kelm://pass-ran", (event) => {
    passRead.reload();
    const key = Array.isArray(event.payload) ? event.payload[0] : null;
    if (key === "mail" || key === "triage" || key === "brief") brief.reload();
  });
  const triage = passes.find((p) => p.key === "triage");
  const prepare = passes.find((p) => p.key === "prepare");
  const triageRun = triage?.lastRunAt ?? null;
  const prepareRun = prepare?.lastRunAt ?? null;
  // A brief whose reading has moved on since is not the day's: the day's own top stands instead.
  const outgrown = accepted ? outgrownNote(accepted) : null;
  const shownBrief = outgrown ? null : accepted;
  const noBrief = shownBrief ? null : briefTrouble(passes.find((p) => p.key === "brief"));
  const mailRun = passes.find((p) => p.key === "mail")?.lastRunAt ?? null;
  const reading = useCommand(readReading, [account, triageRun, mailRun, returns]);
  const [retrying, setRetrying] = useState(false);
  // What the last write the founder asked for said when it wrote nothing: another computer holds
  // the day's brief, or the write failed.
  const [writeNote, setWriteNote] = useState<string | null>(null);
  const retry = () => {
    setRetrying(true);
    setWriteNote(null);
    runPassNow("brief")
      .then(
        (said) => setWriteNote(writeAgainNote(said)),
        (e: unknown) => setWriteNote(errorText(e)),
      )
      .finally(() => {
        setRetrying(false);
        brief.reload();
        passRead.reload();
      });
  };
  const dayLine = <DayLine account={account} triageRun={triageRun} prepareRun={prepareRun} triage={triage} reading={reading.data ?? null} show={show} />;
  const writeButton = (label: string) => (
    <>
      <button type="button" disabled={retrying} onClick={retry}>
        {retrying ? "Writing the brief…" : label}
      </button>
      {writeNote ? (
        <span className="quiet brief-write-note" role="status">
          {writeNote}
        </span>
      ) : null}
    </>
  );
  const localTopHalf = <LocalTop account={account} triageRun={triageRun} triage={triage} reading={reading.data} reader={reader} show={show} returns={returns} />;

  let top;
  if (shownBrief) {
    top = <BriefDisplay brief={shownBrief} show={show} writeAgain={writeButton("Write the brief again")} />;
  } else if (outgrown) {
    top = localTopHalf;
  } else if (allowed === true) {
    top = (
      <>
        <h1>{brief.loading ? "Reading…" : "Nothing yet this morning."}</h1>
        <SourceNotice
          subject="your brief"
          permitted
          localOnly={false}
          error={brief.error}
          empty={!brief.loading && !brief.error}
          emptyLine="Kelm writes the brief early. There isn’t one within the last seven days."
          onSignIn={signIn}
          onRetry={brief.reload}
        />
      </>
    );
  } else if (localOnly) {
    top = localTopHalf;
  } else {
    top = (
      <>
        <h1>{allowed === null ? "Reading…" : "Your brief isn’t reachable yet."}</h1>
        <SourceNotice
          subject="your brief"
          permitted={allowed}
          localOnly={false}
          error={null}
          empty={false}
          emptyLine=""
          onSignIn={signIn}
          onRetry={brief.reload}
        />
      </>
    );
  }
  return (
    <section className="day-view" aria-label="The day">
      <div className="day-top">
        {top}
        {noBrief ? (
          <div className="day-brief-trouble" role="status">
            <p>{noBrief.says}</p>
            <div className="inline-form">
              {noBrief.setUp ? (
                <button type="button" className="primary" onClick={() => show("setup")}>
                  Set up
                </button>
              ) : null}
              {writeButton("Write the brief now")}
            </div>
          </div>
        ) : outgrown ? (
          <div className="day-brief-outgrown" role="status">
            <p>{outgrown}</p>
            <div className="inline-form">{writeButton("Write the brief again")}</div>
          </div>
        ) : null}
      </div>
      {dayLine}
    </section>
  );
}
