// The calendar's records as the account service sends them, and what the Calendar view says of
// them: day headings, times, attendees and the window the service read.

import type { AttendeeRecord, CalendarEvent, CalendarPage } from "../../commands/generated";
import type { Instant } from "../../lib/texts";
import { clockTime, dayLabel, parseInstant, shortDate } from "../../lib/texts";

export function calendarPage(reply: CalendarPage | null) {
  const r: Partial<CalendarPage> = reply ?? {};
  return { items: Array.isArray(r.events) ? r.events : [], next: r.next_cursor ?? null, meta: r.window ?? null };
}

// What the view reads of an attendee and of an event: a record may lack any of its keys.
export type AttendeeSeen = string | Partial<AttendeeRecord>;
export type EventSeen = Partial<Omit<CalendarEvent, "organizer" | "participants">> & {
  organizer?: AttendeeSeen | null;
  participants?: AttendeeSeen[] | null;
};

export function attendeeName(a: AttendeeSeen | null | undefined): string {
  if (typeof a === "string") return a;
  return a?.name?.trim() || a?.email || "Unknown";
}

// Consecutive events under one heading while their day reads the same.
export function dayGroups<E extends EventSeen>(events: E[], now = new Date()): { heading: string; events: E[] }[] {
  const groups: { heading: string; events: E[] }[] = [];
  for (const event of events) {
    const heading = dayLabel(event.start_at, now);
    const last = groups[groups.length - 1];
    if (last && last.heading === heading) last.events.push(event);
    else groups.push({ heading, events: [event] });
  }
  return groups;
}

export const eventWhen = (e: EventSeen) => (e.is_all_day ? "All day" : `${clockTime(e.start_at)} – ${clockTime(e.end_at)}`);

export function whereLine(e: EventSeen): string {
  const location = e.location?.trim() ?? "";
  const organizer = e.organizer ? attendeeName(e.organizer) : "";
  return [location, organizer].filter((part) => part !== "").join(" · ");
}

export function participantsLine(list: AttendeeSeen[] | null | undefined): { text: string; all: string } | null {
  if (!Array.isArray(list) || list.length === 0) return null;
  const names = list.map(attendeeName);
  const more = names.length > 2 ? ` +${names.length - 2}` : "";
  return { text: names.slice(0, 2).join(", ") + more, all: names.join("\n") };
}

export function countLine(loading: boolean, events: number, days: number): string {
  if (loading) return "Reading…";
  const line = `${events} ${events === 1 ? "event" : "events"}`;
  return days > 0 ? `${line} · ${days} ${days === 1 ? "day" : "days"}` : line;
}

export function windowLine(from: Instant, now = new Date()): string {
  const date = parseInstant(from);
  if (!date) return "";
  if (date.getUTCHours() === 0 && date.getUTCMinutes() === 0) return `Everything from the start of ${shortDate(date, now)}, UTC`;
  return `Everything from ${shortDate(date, now)}`;
}
