// Suggested: what the mail asks of the founder and what others owe, each with the sentence it came
// from, the founder's rulings on them, the replies Kelm prepared, and reading the mail on demand.
// Each entry opens its evidence in place of the list.

import { useCallback, useEffect, useRef, useState } from "react";
import { Channel } from "../../bridge/bridge";
import { errorText } from "../../lib/errors";
import { count } from "../../lib/texts";
import type { EntryAction } from "./EntryActions";
import { EntryActions } from "./EntryActions";
import { EvidenceView } from "./EvidenceView";
import type { JudgeTally, LedgerCounts, LedgerTally, LedgerView, Obligation, PreparedDraft, TriageStats } from "../../commands/generated";
import type { TriageEvent, Verdict } from "../../lib/ledger";
import {
  addressingTag,
  deadlineTag,
  draftTrouble,
  failedReading,
  indexTriage,
  isDecided,
  ledgerCounts,
  ledgerGuardWindow,
  ledgerPage,
  ledgerRule,
  ledgerTally,
  obligationToTask,
  passStatus,
  preparedList,
  progressLine,
  readingParts,
  readingWarnings,
  standingSentence,
  tallyLines,
  taskListTag,
  whoseMove,
} from "../../lib/ledger";
import { PreparedDrafts } from "./PreparedDrafts";

export type SuggestedInputs = {
  account: string | null;
  signedIn: boolean;
  localOnly: boolean;
  // The shell reads its task feed again after a successful "Add as task".
  onTaskAdded: () => void;
  openFilingSettings: () => void;
  // Grows when the founder comes back from elsewhere (another tab, the Integrations sheet): the
  // list is read again.
  returns?: number;
  // An ask the shell brings forward, with the sequence number of the ask: its entry is shown,
  // scrolled into view and focused.
  bringForward?: { id: string; seq: number } | null;
  // The view is done with bringForward: the entry has the focus, or the ask is in no list.
  onBrought?: () => void;
};

const kPage = 50;
const kStatusMs = 5000;

const kLenses: { view: LedgerView; label: string; count: keyof LedgerCounts }[] = [
  { view: "mine", label: "Your move", count: "suggestedMine" },
  { view: "theirs", label: "Their move", count: "suggestedTheirs" },
  { view: "all", label: "Everything", count: "suggested" },
];

const kRuled: Record<Verdict, string> = {
  done: "Marked done.",
  not_owed: "Ruled not yours. It is under “Decided”, and reopening it works.",
  open: "Reopened.",
};

const kEmpty: Record<LedgerView, string> = {
  mine: "Nothing waiting on you. What Kelm was sure of is on your task list.",
  theirs: "Nothing waiting on anyone else.",
  decided: "Nothing decided yet.",
  all: "Nothing open.",
};

// Without an account there is no task list to point to, so its sentences say what is true here.
const kNoAccount = "This install has no Kelm account, so nothing is added to a task list.";
const kEmptyLocal: Record<LedgerView, string> = { ...kEmpty, mine: "Nothing waiting on you." };

const lensCount = (counts: Partial<LedgerCounts> | null, view: LedgerView) =>
  counts?.[view === "decided" ? "decided" : (kLenses.find((l) => l.view === view)?.count ?? "suggested")] ?? 0;

const listOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

function Entry({
  o,
  signedIn,
  busy,
  act,
  open,
}: {
  o: Obligation;
  signedIn: boolean;
  busy: EntryAction | null;
  act: (o: Obligation, action: EntryAction) => void;
  open: (id: string) => void;
}) {
  const decided = isDecided(o);
  const deadline = deadlineTag(o);
  const addressing = addressingTag(o.addressed);
  const standing = standingSentence(o.standing);
  const source = o.evidenceSubject || o.chainTitle;
  return (
    <li className={`ledger-entry${decided ? " decided" : ""}`} data-id={o.id}>
      <button type="button" className="ledger-claim" onClick={() => open(o.id)}>
        <span className="ledger-action">{o.actionText}</span>
        <span className="ledger-quote">{`“${o.evidenceQuote}”`}</span>
      </button>
      <p className="ledger-tags">
        <span className={`move move-${o.ballInCourt}`}>{whoseMove(o.ballInCourt)}</span>
        {source ? <span>{source}</span> : null}
        {deadline ? <span className={deadline.trusted ? "deadline" : "deadline untrusted"}>{deadline.text}</span> : null}
        {addressing ? <span>{addressing}</span> : null}
        {standing ? <span className="standing">{standing}</span> : null}
        {o.promotedTaskId ? <span>{taskListTag(o.promotedBy)}</span> : null}
      </p>
      <EntryActions o={o} signedIn={signedIn} busy={busy} act={act} />
    </li>
  );
}

export function SuggestedView({ account, signedIn, localOnly, onTaskAdded, openFilingSettings, returns = 0, bringForward = null, onBrought }: SuggestedInputs) {
  const [lens, setLens] = useState<LedgerView>("mine");
  const [entries, setEntries] = useState<Obligation[]>([]);
  // The lens the entries are the answer of.
  const [listed, setListed] = useState<LedgerView | null>(null);
  const [counts, setCounts] = useState<Partial<LedgerCounts> | null>(null);
  const [tally, setTally] = useState<LedgerTally | null>(null);
  const [guardRows, setGuardRows] = useState<JudgeTally[]>([]);
  const [drafts, setDrafts] = useState<PreparedDraft[]>([]);
  const [undrafted, setUndrafted] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [trouble, setTrouble] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const [report, setReport] = useState<TriageStats | null>(null);
  const [paging, setPaging] = useState(false);
  const [busy, setBusy] = useState<Record<string, EntryAction>>({});
  // A second press while an entry's command runs does nothing, even before the next render.
  const running = useRef(new Set<string>());
  const [evidence, setEvidence] = useState<string | null>(null);

  const shown = useRef(true);
  const reads = useRef(0);
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const lensRef = useRef(lens);
  const pagingRef = useRef(false);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      if (statusTimer.current) clearTimeout(statusTimer.current);
    };
  }, []);

  const say = useCallback((text: string) => {
    setStatus(text);
    if (statusTimer.current) clearTimeout(statusTimer.current);
    statusTimer.current = setTimeout(() => setStatus(null), kStatusMs);
  }, []);

  // The first page is as long as what is loaded, so that a list read again after an action does
  // not shrink; a new lens starts at one page.
  const load = useCallback(
    async (view: LedgerView, fresh: boolean) => {
      if (!account) return;
      const read = ++reads.current;
      const limit = fresh ? kPage : Math.max(entriesRef.current.length, kPage);
      try {
        const [page, t, c] = await Promise.all([ledgerPage(account, view, 0, limit), ledgerTally(account), ledgerCounts(account)]);
        if (!shown.current || read !== reads.current) return;
        setEntries(listOf<Obligation>(page));
        setListed(view);
        setTally(t);
        setCounts(c);
        setTrouble(null);
        setLoaded(true);
        ledgerGuardWindow(account)
          .then((rows) => shown.current && read === reads.current && setGuardRows(listOf(rows)))
          .catch(() => shown.current && read === reads.current && setGuardRows([]));
        preparedList()
          .then((rows) => shown.current && read === reads.current && setDrafts(listOf(rows)))
          .catch(() => shown.current && read === reads.current && setDrafts([]));
        passStatus()
          .then((rows) => shown.current && read === reads.current && setUndrafted(draftTrouble(rows)))
          .catch(() => shown.current && read === reads.current && setUndrafted(null));
      } catch (e) {
        if (shown.current && read === reads.current) setTrouble(errorText(e));
      }
    },
    [account],
  );

  useEffect(() => {
    lensRef.current = lens;
    void load(lens, true);
  }, [account, lens, load]);

  const reload = useCallback(() => load(lensRef.current, false), [load]);

  const lastReturns = useRef(returns);
  useEffect(() => {
    if (lastReturns.current === returns) return;
    lastReturns.current = returns;
    void reload();
  }, [returns, reload]);

  const act = useCallback(
    async (o: Obligation, action: EntryAction) => {
      if (running.current.has(o.id)) return;
      running.current.add(o.id);
      setBusy((b) => ({ ...b, [o.id]: action }));
      try {
        if (action === "add") {
          await obligationToTask(o.id);
          await reload();
          say("Added as a task. It is on your task list now.");
          onTaskAdded();
        } else {
          await ledgerRule(o.id, action);
          await reload();
          say(kRuled[action]);
        }
      } catch (e) {
        if (shown.current) setTrouble(errorText(e));
      } finally {
        running.current.delete(o.id);
        if (shown.current)
          setBusy((b) => {
            const next = { ...b };
            delete next[o.id];
            return next;
          });
      }
    },
    [reload, say, onTaskAdded],
  );

  const read = () => {
    if (progress !== null) return;
    setProgress("reading your conversations…");
    // The model's own sentence for the last conversation it could not read: the reason a failed
    // reading gives beside its counts.
    let modelSaid: string | null = null;
    const channel = new Channel<TriageEvent>((event) => {
      if (event.kind === "trouble" && event.message) modelSaid = event.message;
      const line = progressLine(event);
      if (line !== null && shown.current) setProgress(line);
    });
    indexTriage(channel)
      .then((stats) => {
        if (!shown.current) return;
        setReport(stats);
        void reload();
      })
      .catch((e: unknown) => {
        if (!shown.current) return;
        setReport(null);
        setTrouble(failedReading(errorText(e), modelSaid));
      })
      .finally(() => shown.current && setProgress(null));
  };

  const lensTotal = lensCount(counts, lens);
  const more = useCallback(async () => {
    if (!account || pagingRef.current) return;
    pagingRef.current = true;
    setPaging(true);
    const view = lensRef.current;
    try {
      const page = listOf<Obligation>(await ledgerPage(account, view, entriesRef.current.length, kPage));
      if (!shown.current || view !== lensRef.current) return;
      setEntries((old) => {
        const have = new Set(old.map((o) => o.id));
        return [...old, ...page.filter((o) => !have.has(o.id))];
      });
    } catch (e) {
      if (shown.current) setTrouble(errorText(e));
    } finally {
      pagingRef.current = false;
      if (shown.current) setPaging(false);
    }
  }, [account]);

  // The next page comes by itself once the footer scrolls into view.
  const footer = useRef<HTMLDivElement>(null);
  const hasMore = loaded && entries.length < lensTotal;
  useEffect(() => {
    const node = footer.current;
    if (!hasMore || !node || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) void more();
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [hasMore, more]);

  // The ask brought forward is looked for in the founder's own lens first, then among every open
  // ask, page after page; its entry then takes the focus.
  const [wanted, setWanted] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);
  const broughtSeq = bringForward?.seq ?? null;
  useEffect(() => {
    if (!bringForward) return;
    setEvidence(null);
    setWanted(bringForward.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [broughtSeq]);
  useEffect(() => {
    if (wanted === null || listed !== lens) return;
    const done = () => {
      setWanted(null);
      onBrought?.();
    };
    const entry = [...(list.current?.querySelectorAll<HTMLElement>(".ledger-entry") ?? [])].find((e) => e.dataset.id === wanted);
    if (entry) {
      const claim = entry.querySelector<HTMLElement>(".ledger-claim");
      // jsdom, which runs the page tests, has no scrolling.
      claim?.scrollIntoView?.({ block: "center" });
      claim?.focus();
      done();
    } else if (lens !== "all") {
      setLens("all");
    } else if (paging) {
      // The next page is on its way.
    } else if (hasMore && trouble === null) {
      void more();
    } else {
      // In no list (settled meanwhile), or a page could not be read: the list stays as it is.
      done();
    }
  }, [wanted, listed, lens, entries, hasMore, paging, trouble, more, onBrought]);

  if (!account) {
    return (
      <section className="suggested-view">
        <p className="quiet">
          {localOnly
            ? "Connect a mailbox and Kelm will read your conversations for what they ask of you, on this computer, with the model on this computer."
            : "Sign in and Kelm will read your conversations for what they ask of you, on this computer, from the mail it already holds."}
        </p>
      </section>
    );
  }

  if (evidence !== null) {
    return (
      <EvidenceView
        id={evidence}
        back={() => setEvidence(null)}
        busy={busy[evidence] ?? null}
        act={act}
        signedIn={signedIn}
      />
    );
  }

  const kelmAdded = counts?.kelmAdded ?? 0;
  const hidden = counts?.hidden ?? 0;
  const lines = tallyLines(tally, guardRows);
  return (
    <section className="suggested-view" aria-labelledby="suggested-head">
      <header className="view-head suggested-head">
        <div>
          <h1 id="suggested-head">Suggested</h1>
          <p>
            {`${
              localOnly
                ? `Kelm reads your mail on this computer and lists what it asks of you here, each with the sentence it came from. Mark one done, or say it isn’t yours. ${kNoAccount}`
                : "Kelm reads your mail on this computer. When it is sure something is yours to do, because someone you write to asked you directly, it puts it on your task list with the email it came from. What it isn’t sure of waits here: add it as a task, mark it done, or say it isn’t yours."
            } “Their move” is what others owe you.`}
          </p>
          {kelmAdded > 0 ? (
            <p>{`Kelm has put ${count(kelmAdded)} ask${kelmAdded === 1 ? "" : "s"} from your mail on your task list. Each shows the email it came from, and you can undo it from the task.`}</p>
          ) : null}
        </div>
        <div className="reading">
          <button type="button" disabled={progress !== null} onClick={read}>
            {progress ?? "Read my conversations"}
          </button>
          {progress === null && report ? (
            <div className="reading-report">
              <p className="quiet">{readingParts(report).join(" · ")}</p>
              {readingWarnings(report).map((line) => (
                <p key={line} className="error">
                  {line}
                </p>
              ))}
            </div>
          ) : null}
        </div>
      </header>
      {trouble ? (
        <p className="error" role="alert">
          {trouble}
        </p>
      ) : null}
      <PreparedDrafts drafts={drafts} reload={reload} openEvidence={setEvidence} />
      {drafts.length === 0 && undrafted ? <p className="error draft-trouble">{undrafted}</p> : null}
      <div className="ledger-lenses">
        <div className="pills" role="group" aria-label="Which suggestions">
          {kLenses.map((l) => (
            <button type="button" key={l.view} aria-pressed={lens === l.view} onClick={() => setLens(l.view)}>
              {l.label} <span className="nav-count">{count(counts?.[l.count] ?? 0)}</span>
            </button>
          ))}
          <button
            type="button"
            className="decided-toggle"
            aria-pressed={lens === "decided"}
            onClick={() => setLens(lens === "decided" ? "mine" : "decided")}
          >
            Decided <span className="nav-count">{count(counts?.decided ?? 0)}</span>
          </button>
        </div>
        {hidden > 0 ? (
          <p className="quiet">
            {`${count(hidden)} not shown, by your choices.`}{" "}
            <button type="button" className="link" onClick={openFilingSettings}>
              Change what Kelm files
            </button>
          </p>
        ) : null}
      </div>
      <p className="ledger-status" role="status" aria-live="polite">
        {status ?? ""}
      </p>
      {loaded && entries.length === 0 ? (
        <p className="quiet">
          {(counts?.total ?? 0) > 0
            ? (localOnly ? kEmptyLocal : kEmpty)[lens]
            : "Nothing read yet. Kelm reads the conversations that have new traffic and enough written in them to be worth reading, and it needs the message bodies, which arrive with a sync."}
        </p>
      ) : null}
      <ul className="ledger-entries" ref={list}>
        {entries.map((o) => (
          <Entry key={o.id} o={o} signedIn={signedIn} busy={busy[o.id] ?? null} act={act} open={setEvidence} />
        ))}
      </ul>
      {hasMore ? (
        <div className="ledger-more" ref={footer}>
          <span className="quiet">{`Showing ${count(entries.length)} of ${count(lensTotal)}.`}</span>
          <button type="button" disabled={paging} onClick={() => void more()}>
            {paging ? "Loading…" : `Show ${Math.min(kPage, lensTotal - entries.length)} more`}
          </button>
        </div>
      ) : null}
      {lines.length > 0 ? (
        <footer className="ledger-tally quiet">
          {lines.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </footer>
      ) : null}
    </section>
  );
}
