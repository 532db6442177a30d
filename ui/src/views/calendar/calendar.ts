// The calendar's records as the account service sends them, and what the Calendar view says of
// them: day headings, times, attendees and the window the service read.

import type { Instant } from "../../lib/texts";
import { clockTime, dayLabel, parseInstant, shortDate } from "../../lib/texts";

export type Attendee = string | { name?: string | null; email?: string | null };
export type CalendarEvent = {
  id: string;
  title?: string | null;
  location?: string | null;
  start_at?: string | null;
  end_at?: string | null;
  is_all_day?: boolean;
  status?: string | null;
  organizer?: Attendee | null;
  participants?: Attendee[] | null;
};
export type CalendarWindow = { from?: string | null; to?: string | null };

export function calendarPage(reply: unknown) {
  const r = (reply ?? {}) as { events?: CalendarEvent[]; next_cursor?: string | null; window?: CalendarWindow | null };
  return { items: Array.isArray(r.events) ? r.events : [], next: r.next_cursor ?? null, meta: r.window ?? null };
}

export function attendeeName(a: Attendee | null | undefined): string {
  if (typeof a === "string") return a;
  return a?.name?.trim() || a?.email || "Unknown";
}

// Consecutive events under one heading while their day reads the same.
export function dayGroups(events: CalendarEvent[], now = new Date()): { heading: string; events: CalendarEvent[] }[] {
  const groups: { heading: string; events: CalendarEvent[] }[] = [];
  for (const event of events) {
    const heading = dayLabel(event.start_at, now);
    const last = groups[groups.length - 1];
    if (last && last.heading === heading) last.events.push(event);
    else groups.push({ heading, events: [event] });
  }
  return groups;
}

export const eventWhen = (e: CalendarEvent) => (e.is_all_day ? "All day" : `${clockTime(e.start_at)} – ${clockTime(e.end_at)}`);

export function whereLine(e: CalendarEvent): string {
  const location = e.location?.trim() ?? "";
  const organizer = e.organizer ? attendeeName(e.organizer) : "";
  return [location, organizer].filter((part) => part !== "").join(" · ");
}

export function participantsLine(list: Attendee[] | null | undefined): { text: string; all: string } | null {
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
