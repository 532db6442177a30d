// The day: the morning brief (or, without an account, a top half written from the local index)
// and the day line under it: drafts ready for review, asks that are the founder's move and the
// latest conversations, closed by how much of the mail Kelm has read.

import { Fragment, useState } from "react";
import type { Brief, Chain, IndexStats, LedgerCounts, Obligation, PassStatus, PreparedDraft } from "../../commands/generated";
import { invoke } from "../../bridge/bridge";
import { useEvent } from "../../bridge/useEvent";
import { permitted, scopeOf } from "../../lib/cloud";
import { runPassNow } from "../../settings/commands";
import { SourceNotice } from "../../lib/SourceNotice";
import { clockTime, dayOrTime } from "../../lib/texts";
import { useCommand } from "../../lib/useCommand";
import {
  acceptBrief,
  boldRuns,
  briefTrouble,
  closingStrip,
  coverageNote,
  daySummary,
  localTop,
  messageCount,
  shorten,
  spine,
  suggestionCount,
  whoseMove,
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

function DayLine({ account, triageRun, prepareRun, triage, show }: {
  account: string | null;
  triageRun: string | null;
  prepareRun: string | null;
  triage: PassStatus | undefined;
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
  const stats = useCommand(settle(() => invoke("index_stats"), objectOr<IndexStats>), inputs);
  const items = spine(drafts.data ?? [], asks.data ?? [], chains.data ?? []);
  const strip = closingStrip(stats.data ?? null, triage);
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
      <p className="day-strip quiet">
        {`${strip.lead} Kelm has read `}
        <strong>{strip.read}</strong>
        {strip.tail}
      </p>
    </section>
  );
}

function LocalTop({ account, triageRun, reader, show }: { account: string | null; triageRun: string | null; reader: boolean | null; show: (view: string) => void }) {
  const read = useCommand(
    () =>
      Promise.all([invoke("index_stats"), account ? invoke("ledger_counts", { account }) : Promise.resolve(null)]).then(
        ([stats, counts]) => ({ stats: objectOr<IndexStats>(stats), counts: objectOr<LedgerCounts>(counts) }),
        () => ({ stats: null, counts: null }),
      ),
    [account, triageRun],
  );
  const loading = read.data === undefined;
  const top = localTop(loading, read.data?.stats ?? null, read.data?.counts ?? null, reader);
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

function BriefDisplay({ brief, show }: { brief: Brief; show: (view: string) => void }) {
  const note = coverageNote(brief.coverage);
  return (
    <>
      <h1>{brief.headline ? <Marked text={brief.headline} strongClass="accent" /> : null}</h1>
      <p className="brief-content">
        <Marked text={brief.content} />
      </p>
      {brief.is_today ? (
        <p className="quiet brief-mark">{`Written ${clockTime(brief.generated_at)} this morning`}</p>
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
      </div>
    </>
  );
}

export function DayView({ scopes, localOnly, account, reader = null, signIn, show }: DayInputs) {
  const allowed = permitted(scopes, scopeOf.brief);
  const brief = useCommand(() => invoke("brief"), [allowed]);
  const accepted = acceptBrief(brief.data);
  const passRead = useCommand(() => invoke("pass_status"), []);
  const passes: PassStatus[] = Array.isArray(passRead.data) ? passRead.data : [];
  useEvent("kelm://pass-ran", passRead.reload);
  const triage = passes.find((p) => p.key === "triage");
  const prepare = passes.find((p) => p.key === "prepare");
  const triageRun = triage?.lastRunAt ?? null;
  const prepareRun = prepare?.lastRunAt ?? null;
  const noBrief = accepted ? null : briefTrouble(passes.find((p) => p.key === "brief"));
  const [retrying, setRetrying] = useState(false);
  const retry = () => {
    setRetrying(true);
    runPassNow("brief")
      .catch(() => {})
      .finally(() => {
        setRetrying(false);
        brief.reload();
        passRead.reload();
      });
  };
  const dayLine = <DayLine account={account} triageRun={triageRun} prepareRun={prepareRun} triage={triage} show={show} />;

  let top;
  if (accepted) {
    top = <BriefDisplay brief={accepted} show={show} />;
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
    top = <LocalTop account={account} triageRun={triageRun} reader={reader} show={show} />;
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
              <button type="button" disabled={retrying} onClick={retry}>
                {retrying ? "Writing the brief…" : "Write the brief now"}
              </button>
            </div>
          </div>
        ) : null}
      </div>
      {dayLine}
    </section>
  );
}
