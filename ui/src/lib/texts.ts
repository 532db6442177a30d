// Dates, times, ages and sizes as the founder reads them, in the system's locale. Days compare by
// local calendar day. An instant that does not parse gives each helper's fixed text, never an
// error. `now` is a parameter so the texts can be checked against a fixed clock.

export type Instant = string | number | Date | null | undefined;

export function parseInstant(value: Instant): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const date = value instanceof Date ? new Date(value.getTime()) : new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

// The local calendar day of a date, as "YYYY-MM-DD".
export function localDay(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

// Whole days from `now`'s local day to the instant's (negative in the past). Rounded, so a day
// with a daylight-saving change still counts as one.
export function dayDifference(date: Date, now: Date): number {
  return Math.round((localMidnight(date) - localMidnight(now)) / 86_400_000);
}

// One formatter per set of options: making one costs far more than using it, and a long mail list
// asks for thousands.
const formatters = new Map<string, Intl.DateTimeFormat>();

function format(date: Date, options: Intl.DateTimeFormatOptions): string {
  const key = JSON.stringify(options);
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, formatter);
  }
  return formatter.format(date);
}

function withYear(date: Date, now: Date, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormatOptions {
  return date.getFullYear() === now.getFullYear() ? options : { ...options, year: "numeric" };
}

const kTime: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };

export function fullTimestamp(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "—";
  return format(date, withYear(date, now, { weekday: "short", day: "numeric", month: "short", ...kTime }));
}

export function shortDate(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "";
  return format(date, withYear(date, now, { month: "short", day: "numeric" }));
}

export function clockTime(value: Instant): string {
  const date = parseInstant(value);
  if (!date) return "—";
  return format(date, kTime);
}

export function dayOrTime(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "—";
  const days = dayDifference(date, now);
  // A later day is its own date: a message dated ahead is not shown as arriving today.
  if (days === 0) return format(date, kTime);
  if (days === -1) return "Yesterday";
  return shortDate(date, now);
}

export function dayGroup(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "Undated";
  const days = dayDifference(date, now);
  if (days === 0) return "Today";
  if (days === -1) return "Yesterday";
  if (days < 0 && days > -7) return "This week";
  return format(date, withYear(date, now, { month: "long" }));
}

export function relativePhrase(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "at an unknown time";
  const seconds = Math.max(0, Math.round((now.getTime() - date.getTime()) / 1000));
  if (seconds < 90) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} minutes ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours === 1 ? "an hour ago" : `${hours} hours ago`;
  return `on ${shortDate(date, now)}`;
}

export function compactAge(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "—";
  const seconds = Math.max(0, (now.getTime() - date.getTime()) / 1000);
  if (seconds < 60) return "now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)}d`;
  return shortDate(date, now);
}

export function dayLabel(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "—";
  const days = dayDifference(date, now);
  if (days === 0) return "Today";
  if (days === 1) return "Tomorrow";
  if (days === -1) return "Yesterday";
  return format(date, { weekday: "short", month: "short", day: "numeric" });
}

export function dayMonthTime(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "";
  return format(date, withYear(date, now, { day: "numeric", month: "short", ...kTime }));
}

export function shortDay(value: Instant, now = new Date()): string {
  const date = parseInstant(value);
  if (!date) return "";
  return format(date, withYear(date, now, { day: "numeric", month: "short" }));
}

export function byteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${Math.round(n / 1024)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(1)} GB`;
}

// Made once, like the date formatters: the progress panel and the mailbox counts ask for dozens
// of numbers on every answer.
let numbers: Intl.NumberFormat | null = null;

export function count(n: number): string {
  numbers ??= new Intl.NumberFormat();
  return numbers.format(n);
}

// Upper-cases the first character only.
export function capitalise(text: string): string {
  return text.length === 0 ? text : text.charAt(0).toUpperCase() + text.slice(1);
}

// A folder's last path component, for a chip whose tooltip is the whole path.
export function folderName(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.at(-1) ?? path;
}

// The text without the run of `mark` it ends in, by one walk back from its end: the pattern /\.+$/
// would try every run of marks inside the text and read each to its end.
export function withoutTrailing(text: string, mark: string): string {
  let end = text.length;
  while (end > 0 && text[end - 1] === mark) end -= 1;
  return text.slice(0, end);
}
