// Calendar: the founder's coming events from the account service, grouped by day and read page by
// page. It has no local source; it reads on mount, on Refresh and on "Try again" only.

import { useEffect, useRef, useState } from "react";
import { scopeOf, useCloudList } from "../../lib/cloud";
import { SourceNotice } from "../../lib/SourceNotice";
import { count } from "../../lib/texts";
import type { CalendarEvent } from "../../commands/generated";
import { calendarPage, countLine, dayGroups, eventWhen, participantsLine, whereLine, windowLine } from "./calendar";

export type CalendarInputs = { scopes: string[] | null; localOnly: boolean; signIn: () => void };

const kArgs = { limit: 50 };

function EventRow({ event }: { event: CalendarEvent }) {
  const title = event.title?.trim();
  const where = whereLine(event);
  const people = participantsLine(event.participants);
  const tentative = event.status === "tentative";
  return (
    <li className={`calendar-event${tentative ? " tentative" : ""}`}>
      <span className="calendar-when">{eventWhen(event)}</span>
      <div className="calendar-what">
        <p className={title ? "calendar-title" : "calendar-title quiet"}>
          {title || "Untitled"}
          {tentative ? <span className="tag">tentative</span> : null}
        </p>
        {where ? <p className="quiet">{where}</p> : null}
        {people ? (
          <p className="quiet" title={people.all}>
            {people.text}
          </p>
        ) : null}
      </div>
    </li>
  );
}

export function CalendarView({ scopes, localOnly, signIn }: CalendarInputs) {
  const list = useCloudList("calendar", localOnly ? [] : scopes, scopeOf.calendar, calendarPage, kArgs);
  const groups = dayGroups(list.items);
  // Refresh says for a while what it found: the events it had not loaded before, or that it looked.
  const [refreshNote, setRefreshNote] = useState<string | null>(null);
  const before = useRef<Set<string> | null>(null);
  useEffect(() => {
    if (list.loading || before.current === null) return;
    const known = before.current;
    before.current = null;
    const grown = list.items.filter((e) => !known.has(e.id)).length;
    setRefreshNote(grown > 0 ? `${count(grown)} new` : "checked just now");
  }, [list.loading, list.items]);
  useEffect(() => {
    if (!refreshNote) return;
    const timer = window.setTimeout(() => setRefreshNote(null), 5000);
    return () => window.clearTimeout(timer);
  }, [refreshNote]);
  const refresh = () => {
    before.current = new Set(list.items.map((e) => e.id));
    setRefreshNote(null);
    list.reload();
  };
  const refreshing = before.current !== null && list.loading;
  const windowText = list.items.length > 0 ? windowLine(list.meta?.from) : "";

  return (
    <section className="calendar-view" aria-label="Calendar">
      <header className="view-head">
        <div>
          <h1>The calendar</h1>
          <p className="quiet" aria-live="polite">
            {countLine(list.loading, list.items.length, groups.length)}
          </p>
        </div>
        {list.permitted === true && !localOnly ? (
          <button type="button" onClick={refresh} disabled={list.loading}>
            {refreshing ? "Refreshing…" : (refreshNote ?? "Refresh")}
          </button>
        ) : null}
      </header>
      <SourceNotice
        subject="your calendar"
        permitted={list.permitted}
        localOnly={localOnly}
        error={list.error}
        empty={!list.loading && list.items.length === 0}
        emptyLine="Nothing on the calendar Kelm can see."
        onSignIn={signIn}
        onRetry={list.reload}
      />
      {groups.map((group, i) => (
        <section key={`${group.heading}-${i}`} className="calendar-day" aria-label={group.heading}>
          <h2 className="calendar-day-head">
            {group.heading} <span className="nav-count">{group.events.length}</span>
          </h2>
          <ul className="calendar-events">
            {group.events.map((e) => (
              <EventRow key={e.id} event={e} />
            ))}
          </ul>
        </section>
      ))}
      {list.hasMore ? (
        <button type="button" className="calendar-more" disabled={list.paging} onClick={list.loadMore}>
          {list.paging ? "Reading…" : "Further ahead"}
        </button>
      ) : null}
      {windowText ? <p className="quiet">{windowText}</p> : null}
    </section>
  );
}
