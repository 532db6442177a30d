// Memory: what the founder has told Kelm about themselves, and the phases of their work with the
// founder's rulings on them. The page infers nothing: every change is a command, and the lists
// are read again after it.

import { useRef, useState } from "react";
import { useCommand } from "../../lib/useCommand";
import type { Era, EraAction, EraConversation, ErasAsOf, MemoryDetail, MemoryEntry } from "./memory";
import {
  conversationCount,
  conversationSpan,
  dateWord,
  eraGroups,
  eraRange,
  eraRule,
  eraWhy,
  erasAsOf,
  erasList,
  erasSources,
  memoryForget,
  memoryGroups,
  memoryList,
  memoryRead,
  rulingFailure,
  truthWord,
} from "./memory";

// A list whose read failed shows as empty; undefined until the first read settled.
function listOf<T>(state: { data: T[] | undefined; error: unknown }): T[] | undefined {
  if (state.error) return [];
  return state.data === undefined ? undefined : Array.isArray(state.data) ? state.data : [];
}

function FounderMemory() {
  const list = useCommand(memoryList, []);
  const entries = listOf<MemoryEntry>(list);
  const [open, setOpen] = useState<{ id: string; details: MemoryDetail[] } | null>(null);
  const reading = useRef(0);

  const toggle = (entry: MemoryEntry) => {
    const mine = ++reading.current;
    if (open?.id === entry.id) {
      setOpen(null);
      return;
    }
    setOpen({ id: entry.id, details: [] });
    memoryRead(entry.path).then(
      (answer) => {
        if (mine !== reading.current) return;
        setOpen({ id: entry.id, details: Array.isArray(answer?.details) ? answer.details : [] });
      },
      () => {},
    );
  };
  const forget = (entry: MemoryEntry) => {
    memoryForget(entry.id).then(
      () => {
        reading.current += 1;
        setOpen(null);
        list.reload();
      },
      () => {},
    );
  };

  return (
    <section className="memory-founder" aria-labelledby="memory-founder-head">
      <h2 id="memory-founder-head">What Kelm knows about you</h2>
      {entries === undefined ? null : entries.length === 0 ? (
        <p className="quiet">
          Nothing yet. Tell Kelm something about yourself, your people or how you like things done, in Chat, and it will
          keep it — in your words, and only what you state.
        </p>
      ) : (
        <>
          <p className="quiet">Only what you have told it. You can delete anything here, and it will be gone.</p>
          {memoryGroups(entries).map((group) => (
            <div key={group.namespace} className="memory-group">
              <h3>{group.namespace}</h3>
              <ul className="memory-entries">
                {group.entries.map((entry) => (
                  <li key={entry.id} className="memory-entry">
                    <div className="memory-row">
                      <button
                        type="button"
                        className="memory-open"
                        aria-expanded={open?.id === entry.id}
                        onClick={() => toggle(entry)}
                      >
                        <span>{entry.summary}</span>
                        <span className="quiet">{dateWord(entry.updatedAt)}</span>
                      </button>
                      <button type="button" title="Delete this from this machine" onClick={() => forget(entry)}>
                        Forget
                      </button>
                    </div>
                    {entry.quote ? <p className="memory-quote quiet">{`Your words: “${entry.quote}”`}</p> : null}
                    {open !== null && open.id === entry.id && open.details.length > 0 ? (
                      <ul className="memory-details">
                        {open.details.map((d, i) => (
                          <li key={i}>
                            {d.detail}
                            {d.quote ? <span className="quiet">{` “${d.quote}”`}</span> : null}
                          </li>
                        ))}
                      </ul>
                    ) : null}
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </>
      )}
    </section>
  );
}

function EraActions({ era, onRule, busy }: { era: Era; onRule: (action: EraAction, note: string | null) => Promise<boolean>; busy: boolean }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(era.title);
  if (renaming) {
    return (
      <form
        className="inline-form era-rename"
        onSubmit={(e) => {
          e.preventDefault();
          void onRule("rename", name).then((ok) => ok && setRenaming(false));
        }}
      >
        <input aria-label="New name" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        <button type="submit" className="primary" disabled={busy}>
          Save
        </button>
        <button
          type="button"
          onClick={() => {
            setRenaming(false);
            setName(era.title);
          }}
        >
          Cancel
        </button>
      </form>
    );
  }
  return (
    <div className="inline-form era-actions">
      {era.truth !== "confirmed" ? (
        <button type="button" disabled={busy} onClick={() => void onRule("confirm", null)}>
          Confirm
        </button>
      ) : null}
      <button
        type="button"
        disabled={busy}
        onClick={() => {
          setName(era.title);
          setRenaming(true);
        }}
      >
        Rename
      </button>
      {era.endedAt ? (
        <button type="button" disabled={busy} onClick={() => void onRule("reopen", null)}>
          Reopen
        </button>
      ) : (
        <button type="button" disabled={busy} onClick={() => void onRule("end", null)}>
          It has ended
        </button>
      )}
      <button type="button" disabled={busy} onClick={() => void onRule("reject", null)}>
        Not right
      </button>
    </div>
  );
}

function DayQuestion() {
  const [day, setDay] = useState("");
  const [answer, setAnswer] = useState<ErasAsOf | null>(null);
  const asking = useRef(0);
  const choose = (value: string) => {
    setDay(value);
    const mine = ++asking.current;
    setAnswer(null);
    if (!/^\d{4}-\d{2}-\d{2}$/.test(value)) return;
    erasAsOf(value).then(
      (a) => mine === asking.current && setAnswer({ applied: a?.applied ?? [], uncertain: a?.uncertain ?? [] }),
      () => {},
    );
  };
  return (
    <div className="era-day">
      <label>
        What was happening on
        <input type="date" value={day} onChange={(e) => choose(e.target.value)} />
      </label>
      {answer ? (
        <div className="era-day-answer" role="status">
          {answer.applied.length === 0 ? (
            <p>Nothing the mail can place on that day.</p>
          ) : (
            <ul>
              {answer.applied.map((era) => (
                <li key={era.id}>
                  {era.title} <span className="quiet">{eraRange(era)}</span>
                </li>
              ))}
            </ul>
          )}
          {answer.uncertain.length > 0 ? (
            <p className="quiet">{`Can’t place, because a date is unknown: ${answer.uncertain.map((e) => e.title).join(", ")}`}</p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function Eras() {
  const list = useCommand(erasList, []);
  const eras = listOf<Era>(list);
  const [open, setOpen] = useState<{ id: string; conversations: EraConversation[] } | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reading = useRef(0);

  const toggle = (era: Era) => {
    const mine = ++reading.current;
    if (open?.id === era.id) {
      setOpen(null);
      return;
    }
    setOpen({ id: era.id, conversations: [] });
    erasSources(era.id).then(
      (answer) => mine === reading.current && setOpen({ id: era.id, conversations: Array.isArray(answer) ? answer : [] }),
      () => {},
    );
  };
  const rule = async (era: Era, action: EraAction, note: string | null): Promise<boolean> => {
    setBusy(true);
    setFailure(null);
    try {
      await eraRule(era.id, action, note);
      list.reload();
      return true;
    } catch (error) {
      setFailure(rulingFailure(error));
      return false;
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="memory-eras" aria-labelledby="memory-eras-head">
      <h2 id="memory-eras-head">Phases of your work</h2>
      <p className="quiet">
        Kelm groups your conversations into phases. The dates come from your mail; the names are Kelm’s guess until you
        confirm them.
      </p>
      {eras === undefined ? null : eras.length === 0 ? (
        <p className="quiet">
          Nothing yet. As conversations are summarised, Kelm places them into phases about once an hour, on this computer.
        </p>
      ) : (
        <>
          {failure ? (
            <p className="error" role="alert">
              {failure}
            </p>
          ) : null}
          {eraGroups(eras).map((group) => (
            <div key={group.heading} className="era-group">
              <h3>{group.heading}</h3>
              <ul className="eras">
                {group.eras.map((era) => (
                  <li key={era.id} className="era">
                    <button type="button" className="era-open" aria-expanded={open?.id === era.id} onClick={() => toggle(era)}>
                      <span className="era-title">{era.title}</span>
                      <span className="quiet">{eraRange(era)}</span>
                    </button>
                    <p className="quiet era-line">
                      {[era.subject, conversationCount(era.conversations), truthWord(era)].filter(Boolean).join(" · ")}
                    </p>
                    {open?.id === era.id ? (
                      <div className="era-body">
                        <p>{eraWhy(era)}</p>
                        {era.summary ? <p>{era.summary}</p> : null}
                        {open.conversations.length > 0 ? (
                          <ul className="era-conversations">
                            {open.conversations.map((c) => (
                              <li key={c.chainId}>
                                {c.title || "(no subject)"} <span className="quiet">{conversationSpan(c)}</span>
                              </li>
                            ))}
                          </ul>
                        ) : null}
                        <EraActions era={era} busy={busy} onRule={(action, note) => rule(era, action, note)} />
                      </div>
                    ) : null}
                  </li>
                ))}
              </ul>
            </div>
          ))}
          <DayQuestion />
        </>
      )}
    </section>
  );
}

export function MemoryView({ openDataSettings }: { openDataSettings: () => void }) {
  return (
    <div className="memory-view">
      <header className="view-head">
        <div>
          <h1>Memory</h1>
          <p className="quiet">
            What Kelm has learned about you and your work, from your conversations and from what you tell it. Correct
            anything that is wrong, and forget anything you would rather it did not know.
          </p>
        </div>
      </header>
      <FounderMemory />
      <Eras />
      <p className="quiet">
        Your mail on this computer, what Kelm sends, and how to delete either are in{" "}
        <a
          href="#"
          onClick={(e) => {
            e.preventDefault();
            openDataSettings();
          }}
        >
          Settings › Your data
        </a>
        .
      </p>
    </div>
  );
}
