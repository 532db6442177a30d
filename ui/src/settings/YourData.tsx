// The Your data section: what this computer keeps (the index's totals), reading the account's
// mail into it, summarising, deleting the local mail, and the activity record Kelm keeps of what
// it did. It exists only while shown, so everything it reads it reads on mount; anything that
// settles after it went away is dropped.

import { useCallback, useEffect, useId, useState } from "react";
import type { AnyChannel } from "../bridge/bridge";
import { Channel } from "../bridge/bridge";
import { useEvent } from "../bridge/useEvent";
import { errorText } from "../lib/errors";
import { Modal } from "../lib/Modal";
import { byteSize, count, parseInstant } from "../lib/texts";
import { useShown } from "../lib/useShown";
import type { Fact, FactSummary, IndexStats } from "./data";
import {
  chainsBehind,
  deleteSentence,
  deletedNote,
  duration,
  factLabel,
  summaryTimes,
  forgetDebugCalls,
  forgetFacts,
  indexForget,
  indexSummarise,
  indexSync,
  lastMailTrouble,
  readFacts,
  readFactSummary,
  readIndexChains,
  readIndexStats,
  readMailboxes,
  readOtelState,
  statsOf,
  summariseNote,
  summariseProgress,
  syncNote,
  syncProgress,
  tokensText,
} from "./data";

function Figure({ value, label, title }: { value: string; label: string; title?: string }) {
  return (
    <div className="data-figure" title={title}>
      <strong>{value}</strong>
      <span className="quiet">{label}</span>
    </div>
  );
}

const factInstant = (at: string) => {
  const date = parseInstant(at);
  if (!date) return at;
  return new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(date);
};

function ActivityRecord({ localOnly }: { localOnly: boolean }) {
  const shown = useShown();
  const [record, setRecord] = useState<{ facts: Fact[]; summary: FactSummary[]; endpoint: string | null } | null>(null);
  const [lens, setLens] = useState<"week" | "lines">("week");
  const load = useCallback(() => {
    Promise.all([readFacts(), readFactSummary(), readOtelState()]).then(
      ([facts, summary, otel]) =>
        shown.current &&
        setRecord({
          facts: Array.isArray(facts) ? facts : [],
          summary: Array.isArray(summary) ? summary : [],
          endpoint: typeof otel?.endpoint === "string" ? otel.endpoint : null,
        }),
      () => shown.current && setRecord({ facts: [], summary: [], endpoint: null }),
    );
  }, [shown]);
  useEffect(load, [load]);
  if (record === null) return null;
  const empty = record.facts.length === 0 && record.summary.length === 0;
  return (
    <section className="activity-record" aria-labelledby="activity-head">
      <h3 id="activity-head">What Kelm has been doing</h3>
      <p className="quiet">
        {"Counts and timings. There is no field in this record that can hold a subject, a sender, or anything you wrote. "}
        {/* Local-only mode sends nothing to any collector, whatever address the build names. */}
        {record.endpoint && !localOnly ? `Marked lines have gone to ${record.endpoint}.` : "This build reports nothing."}
      </p>
      <p className="quiet">
        Settings → Debug keeps a closer record, and a franker one: the last 24 hours of Kelm’s network calls and model turns, the
        prompt sent and the reply included. It never leaves this machine, it is erased on its own once it passes a day, and you
        can end it now.
      </p>
      <div className="inline-form">
        <button type="button" onClick={() => void forgetFacts().catch(() => {}).then(load)}>
          Erase this record
        </button>
        <button type="button" onClick={() => void forgetDebugCalls().catch(() => {})}>
          Erase the debug log
        </button>
      </div>
      {empty ? (
        <p className="quiet">
          Nothing recorded yet. Kelm keeps a note of what it did and what broke — counts and timings, never anything from your
          mail — and sends it on so the product can be fixed.
        </p>
      ) : (
        <>
          <div className="pills" role="group" aria-label="Which lines">
            <button type="button" aria-pressed={lens === "week"} onClick={() => setLens("week")}>
              Last 7 days
            </button>
            <button type="button" aria-pressed={lens === "lines"} onClick={() => setLens("lines")}>
              {`Every line ${count(record.facts.length)}`}
            </button>
          </div>
          {lens === "week" ? (
            <div className="activity-table">
              <table>
                <thead>
                  <tr>
                    <th>what</th>
                    <th>times</th>
                    <th>counted</th>
                    <th>typical</th>
                    <th>slowest</th>
                  </tr>
                </thead>
                <tbody>
                  {record.summary.map((s, i) => (
                    <tr key={i}>
                      <td>{factLabel(s.event, s.name)}</td>
                      <td>{count(s.times)}</td>
                      <td>{s.counted ? count(s.counted) : ""}</td>
                      <td>{summaryTimes(s)[0]}</td>
                      <td>{summaryTimes(s)[1]}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          ) : (
            <ul className="activity-lines">
              {record.facts.map((f, i) => {
                const tokens = tokensText(f);
                return (
                  <li key={i}>
                    <span className="quiet">{factInstant(f.at)}</span> <span>{factLabel(f.event, f.name)}</span>
                    {f.n !== null ? <span>{` ${count(f.n)}`}</span> : null}
                    {tokens ? <span title="prompt tokens read / tokens written">{` ${tokens}`}</span> : null}
                    {f.ms !== null && f.ms > 0 ? <span className="quiet">{` ${duration(f.ms)}`}</span> : null}
                    {f.exported ? (
                      <span className="quiet" title="sent to your collector">
                        {" sent"}
                      </span>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

export function YourData({ account, signedIn, localOnly = false }: { account: string | null; signedIn: boolean; localOnly?: boolean }) {
  const shown = useShown();
  const [stats, setStats] = useState<IndexStats | null>(null);
  const [behind, setBehind] = useState(0);
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [trouble, setTrouble] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [mailboxes, setMailboxes] = useState<{ lastSyncAt: string | null }[]>([]);
  const whyOff = useId();

  const reload = useCallback(() => {
    // Without the list, every failure recorded stands.
    readMailboxes().then(
      (list) => shown.current && setMailboxes(Array.isArray(list) ? list : []),
      () => shown.current && setMailboxes([]),
    );
    Promise.allSettled([readIndexStats(), readIndexChains()]).then(([s, c]) => {
      if (!shown.current) return;
      if (s.status === "fulfilled") setStats(statsOf(s.value));
      if (c.status === "fulfilled") setBehind(chainsBehind(c.value));
      const failed = [s, c].find((r) => r.status === "rejected");
      setTrouble(failed ? errorText((failed as PromiseRejectedResult).reason) : null);
    });
  }, [shown]);
  useEffect(reload, [reload]);
  useEvent("kelm://index-synced", reload);

  // One action at a time: the busy line is its lock. Progress is read through its own channel.
  const act = <T,>(
    first: string,
    progress: (m: unknown) => { busy?: string; trouble?: string },
    work: (channel: AnyChannel) => Promise<T>,
    done: (answer: T) => string,
  ) => {
    if (busy !== null) return;
    setBusy(first);
    setNote(null);
    setTrouble(null);
    const channel = new Channel<unknown>((m) => {
      if (!shown.current) return;
      const step = progress(m);
      if (step.busy) setBusy(step.busy);
      if (step.trouble) setTrouble(step.trouble);
    });
    work(channel)
      .then(
        (answer) => {
          if (!shown.current) return;
          setNote(done(answer));
          reload();
        },
        (e: unknown) => shown.current && setTrouble(errorText(e)),
      )
      .finally(() => shown.current && setBusy(null));
  };
  const forget = (scope: string | null) => {
    if (busy !== null) return;
    setBusy("deleting…");
    indexForget(scope)
      .then(
        (n) => {
          if (!shown.current) return;
          setNote(deletedNote(n));
          setConfirming(false);
          reload();
        },
        (e: unknown) => shown.current && setTrouble(errorText(e)),
      )
      .finally(() => shown.current && setBusy(null));
  };

  const running = busy !== null;
  const noAccountMail = !signedIn || localOnly;
  const noMessages = stats === null || !(stats.messages > 0);
  const lastTrouble = !trouble && !running ? lastMailTrouble(stats, mailboxes) : null;
  const figure = (n: number | undefined) => (stats === null || typeof n !== "number" ? "—" : count(n));
  return (
    <>
      <p>
        {localOnly
          ? "This computer keeps everything Kelm reads, on your disk, until you delete it here."
          : "Kelm’s servers delete message text after 30 days. This computer keeps everything, on your disk, until you delete it here."}
      </p>
      <div className="data-figures">
        <Figure value={figure(stats?.messages)} label="messages" />
        <Figure value={figure(stats?.bodiesOnlyHere)} label="only here" title="Message text Kelm has already deleted and this computer still holds" />
        <Figure value={figure(stats?.chains)} label="conversations" />
        <Figure
          value={figure(stats?.summarisedChains)}
          label="summarised"
          {...(behind > 0 ? { title: `${behind} behind their latest messages` } : {})}
        />
        <Figure value={stats === null ? "—" : byteSize(stats.bytes)} label="on disk" />
      </div>
      {busy ? <p role="status">{busy}</p> : null}
      {note ? <p className="quiet">{note}</p> : null}
      {trouble ? (
        <p className="error" role="alert">
          {trouble}
        </p>
      ) : null}
      {lastTrouble ? <p className="error">{`Last attempt to read your mail failed: ${lastTrouble}`}</p> : null}
      {/* Catch up and Read everything read the account's mailbox: without one they say why
          they are off, and the buttons point at the sentence. */}
      {noAccountMail ? (
        <p className="quiet" id={whyOff}>
          {localOnly
            ? "Catch up and Read everything read the mail of a Kelm account, and this Kelm runs without one. The mailboxes connected in Integrations › Mail are read on their own, every few minutes."
            : "Sign in to read your mail into this computer. Everything already here stays readable without a connection."}
        </p>
      ) : null}
      <div className="inline-form">
        <button
          type="button"
          disabled={noAccountMail || running}
          aria-describedby={noAccountMail ? whyOff : undefined}
          onClick={() => act("catching up…", syncProgress, (ch) => indexSync(false, ch), syncNote)}
        >
          Catch up
        </button>
        <button
          type="button"
          disabled={noAccountMail || running}
          aria-describedby={noAccountMail ? whyOff : undefined}
          onClick={() => act("reading the whole mailbox…", syncProgress, (ch) => indexSync(true, ch), syncNote)}
        >
          Read everything
        </button>
        <button
          type="button"
          disabled={running || noMessages}
          onClick={() => act("reading conversations…", summariseProgress, indexSummarise, summariseNote)}
        >
          {behind > 0 ? `Summarise (${behind})` : "Summarise"}
        </button>
        <button type="button" className="danger data-delete" disabled={running || noMessages} onClick={() => setConfirming(true)}>
          Delete everything
        </button>
      </div>
      <Modal
        open={confirming}
        onClose={() => setConfirming(false)}
        title="Delete everything?"
        size="sm"
        footer={
          <>
            {account ? (
              <button type="button" className="quiet-button" disabled={running} onClick={() => forget(account)}>
                Delete only this account’s mail
              </button>
            ) : null}
            <button type="button" onClick={() => setConfirming(false)}>
              Keep it
            </button>
            <button type="button" className="danger" disabled={running} onClick={() => forget(null)}>
              Delete everything
            </button>
          </>
        }
      >
        <p>{deleteSentence(stats)}</p>
        <p>
          {localOnly
            ? "Kelm keeps no other copy: what your mailbox still holds can be read from it again, and anything else is deleted permanently."
            : "Messages newer than 30 days can be read again from Kelm. Anything older exists nowhere else, and this deletes it permanently."}
        </p>
        {confirming && trouble ? <p className="error">{trouble}</p> : null}
      </Modal>
      <ActivityRecord localOnly={localOnly} />
    </>
  );
}
