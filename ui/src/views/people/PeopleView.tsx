// People: the founder's contacts from the account service, as an orbit (distance is the strength
// of the relationship, drift how long it has been quiet) or an alphabetical index, with the
// dossier of the person selected. The whole list is read page after page as soon as it may be.

import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../../bridge/bridge";
import type { ContactDetail } from "../../commands/generated";
import { scopeOf, useCloudList } from "../../lib/cloud";
import { SourceNotice } from "../../lib/SourceNotice";
import { Orbit } from "./Orbit";
import type { Band, Lens, Person } from "./people";
import {
  bandCounts,
  contactsPage,
  countLine,
  indexName,
  isQuiet,
  kBandChoices,
  kLetters,
  lastTouch,
  letterGroups,
  meetings,
  roleLine,
  shownSet,
  storeLens,
  storedLens,
  toPerson,
  visible,
} from "./people";

export type PeopleInputs = { scopes: string[] | null; localOnly: boolean; signIn: () => void };

const kArgs = { limit: 100 };

// What the dossier reads of a contact's detail.
type Detail = Partial<Pick<ContactDetail, "stats" | "notes">>;

function Dossier({ person, allowed }: { person: Person | null; allowed: boolean }) {
  const [detail, setDetail] = useState<Detail | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const id = person?.id ?? null;
  useEffect(() => {
    setDetail(null);
    setFailure(null);
    if (id === null || !allowed) return;
    let current = true;
    invoke("contact", { id }).then(
      (answer) => {
        if (!current) return;
        const a = (answer ?? {}) as { contact?: Detail } & Detail;
        setDetail(a.contact ?? a);
      },
      (e: unknown) => {
        if (!current) return;
        const message = typeof e === "string" ? e : typeof (e as { message?: unknown })?.message === "string" ? (e as { message: string }).message : "";
        setFailure(message.trim() !== "" ? message : "Kelm could not open this person.");
      },
    );
    return () => {
      current = false;
    };
  }, [id, allowed]);

  if (!person) {
    return (
      <aside className="dossier">
        <h3>No one selected</h3>
        <p className="quiet">Distance from the centre is how close the relationship is. Drift outward is how long it has been quiet. Pick anyone to read the thread.</p>
      </aside>
    );
  }
  const touches = detail?.stats?.email_count;
  return (
    <aside className="dossier" aria-label={`About ${person.name}`}>
      <p className="eyebrow">The thread</p>
      <h3>{person.name}</h3>
      {roleLine(person) ? <p className="quiet">{roleLine(person)}</p> : null}
      <dl className="dossier-facts">
        <dt>Last touch</dt>
        <dd>{`${lastTouch(person.daysAgo)}${isQuiet(person) ? " · quiet" : ""}`}</dd>
        <dt>Source</dt>
        <dd>{person.source}</dd>
        <dt>Touches</dt>
        <dd>{typeof touches === "number" ? touches : "—"}</dd>
        <dt>Enrichment</dt>
        <dd>{person.enrichmentStatus}</dd>
      </dl>
      {detail?.notes && detail.notes.trim() !== "" ? <p className="dossier-notes">{detail.notes}</p> : null}
      {failure ? <p className="error">{failure}</p> : null}
      <button type="button">Draft a note</button>
    </aside>
  );
}

function PeopleIndex({ people, onSelect, selected }: { people: Person[]; onSelect: (id: string) => void; selected: string | null }) {
  const groups = useMemo(() => letterGroups(people), [people]);
  const list = useRef<HTMLDivElement>(null);
  const [lit, setLit] = useState<string | null>(null);
  useEffect(() => {
    if (!lit) return;
    const timer = window.setTimeout(() => setLit(null), 1500);
    return () => window.clearTimeout(timer);
  }, [lit]);
  const jump = (letter: string) => {
    const group = list.current?.querySelector<HTMLElement>(`[data-letter="${letter}"]`);
    const scroller = group?.closest(".content") ?? document.scrollingElement;
    if (group && scroller) {
      const top = group.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop - 12;
      scroller.scrollTo({ top: Math.max(0, top), behavior: "smooth" });
    }
    setLit(letter);
  };
  const starts = new Set(groups.map((g) => g.letter));
  return (
    <div className="people-index">
      <h2>The index</h2>
      <nav className="jump-bar" aria-label="Jump to letter">
        {kLetters.map((letter) => (
          <button key={letter} type="button" aria-label={`Jump to ${letter}`} disabled={!starts.has(letter)} onClick={() => jump(letter)}>
            {letter}
          </button>
        ))}
      </nav>
      <div ref={list}>
        {groups.map((g) => (
          <section key={g.letter} data-letter={g.letter} className={g.letter === lit ? "index-group lit" : "index-group"}>
            <h3>{g.letter}</h3>
            <ul>
              {g.people.map((p) => (
                <li key={p.id}>
                  <button type="button" className="index-entry" aria-pressed={p.id === selected} onClick={() => onSelect(p.id)}>
                    <span className="index-line">
                      <span className="index-name">{indexName(p.name)}</span>
                      <span className="leader" aria-hidden="true" />
                      <span className={isQuiet(p) && p.strength !== "weak" ? "index-count quiet-count" : "index-count"}>
                        {p.strength === "new" ? "new" : (p.interactions ?? "")}
                      </span>
                    </span>
                    {roleLine(p) ? <span className="quiet index-role">{roleLine(p)}</span> : null}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
      <p className="quiet">
        Counts are how many times you have spoken. A count in the time accent has gone quiet for its strength; “new” means Kelm has
        seen them once.
      </p>
    </div>
  );
}

export function PeopleView({ scopes, localOnly, signIn }: PeopleInputs) {
  const list = useCloudList("contacts", localOnly ? [] : scopes, scopeOf.contacts, contactsPage, kArgs);
  // Every page at once: the filters and counts are over the whole list.
  useEffect(() => {
    if (list.hasMore && !list.loading && !list.paging && !list.error) list.loadMore();
  }, [list.hasMore, list.loading, list.paging, list.error, list.loadMore]);

  const [lens, setLens] = useState<Lens>(storedLens);
  const [query, setQuery] = useState("");
  const [band, setBand] = useState<Band>("all");
  const [showAutomated, setShowAutomated] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);
  const choose = (next: Lens) => {
    setLens(next);
    storeLens(next);
  };

  const people = useMemo(() => {
    const now = new Date();
    return list.items.map((c) => toPerson(c, now));
  }, [list.items]);
  const shown = useMemo(() => shownSet(people, showAutomated), [people, showAutomated]);
  const seen = useMemo(() => visible(people, showAutomated, band, query), [people, showAutomated, band, query]);
  const links = useMemo(() => meetings(seen), [seen]);
  const counts = bandCounts(shown);
  const automated = people.filter((p) => p.kind === "automated").length;
  const chosen = seen.find((p) => p.id === selected) ?? null;

  let body;
  if (list.loading && people.length === 0) body = <p className="quiet">Reading the people you know…</p>;
  else if (people.length === 0) body = null;
  else if (seen.length === 0) {
    body = (
      <p className="quiet">
        {query.trim() !== "" ? `Nobody here matches “${query}”.` : "Nobody at this range. Everyone Kelm has seen is behind one of the other bands."}
      </p>
    );
  } else if (lens === "orbit") {
    body = (
      <div className="orbit-lens">
        <div className="orbit-column">
          <h2>The orbit</h2>
          <p className="quiet">Distance = relationship · Drift = silence</p>
          <Orbit people={seen} links={links} selected={selected} onSelect={setSelected} />
          <ul className="orbit-legend quiet">
            <li>Inner ring — strong</li>
            <li>Outer ring — new</li>
            <li>Halo — gone quiet</li>
            <li>Line — they have met</li>
          </ul>
        </div>
        <Dossier person={chosen} allowed={list.permitted === true} />
      </div>
    );
  } else {
    body = (
      <div className="orbit-lens">
        <PeopleIndex people={seen} onSelect={setSelected} selected={selected} />
        <Dossier person={chosen} allowed={list.permitted === true} />
      </div>
    );
  }

  return (
    <section className="people-view" aria-label="People">
      <header className="view-head people-head">
        <div className="pills" role="tablist" aria-label="Contacts view">
          <button type="button" role="tab" aria-selected={lens === "orbit"} onClick={() => choose("orbit")}>
            01 · Orbit
          </button>
          <button type="button" role="tab" aria-selected={lens === "index"} onClick={() => choose("index")}>
            02 · The Index
          </button>
        </div>
        <input type="search" placeholder="Search people…" aria-label="Search contacts" value={query} onChange={(e) => setQuery(e.target.value)} />
        <p className="quiet">{countLine(seen)}</p>
      </header>
      <div className="people-bands">
        <div className="pills" role="group" aria-label="Bands">
          {kBandChoices.map((c) => (
            <button key={c.band} type="button" aria-pressed={band === c.band} onClick={() => setBand(c.band)}>
              {c.label} <span className="nav-count">{counts[c.band]}</span>
            </button>
          ))}
        </div>
        <p className="quiet">
          {`${automated} automated${showAutomated ? " shown" : ""} · `}
          <button type="button" className="link-button" onClick={() => setShowAutomated((s) => !s)}>
            {showAutomated ? "hide them" : "show automated"}
          </button>
        </p>
      </div>
      <SourceNotice
        subject="the people you know"
        permitted={list.permitted}
        localOnly={localOnly}
        error={list.error}
        empty={!list.loading && !list.paging && people.length === 0}
        emptyLine="Kelm has not met anyone yet. People appear as your mail does."
        onSignIn={signIn}
        onRetry={list.reload}
      />
      {body}
    </section>
  );
}
