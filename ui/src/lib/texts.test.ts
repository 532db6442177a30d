import { describe, expect, it } from "vitest";
import {
  byteSize,
  capitalise,
  clockTime,
  compactAge,
  dayGroup,
  dayLabel,
  dayMonthTime,
  dayOrTime,
  fullTimestamp,
  relativePhrase,
  shortDate,
  shortDay,
} from "./texts";

const now = new Date(2026, 2, 10, 12, 0, 0);
const ago = (ms: number) => new Date(now.getTime() - ms);
const kSecond = 1000;
const kMinute = 60 * kSecond;
const kHour = 60 * kMinute;
const kDay = 24 * kHour;

describe("relative phrase", () => {
  const cases: [number, string][] = [
    [89 * kSecond, "just now"],
    [90 * kSecond, "2 minutes ago"],
    [59 * kMinute, "59 minutes ago"],
    [60 * kMinute, "an hour ago"],
    [23 * kHour, "23 hours ago"],
    [-5 * kMinute, "just now"],
  ];
  it.each(cases)("%d ms ago reads %s", (age, want) => {
    expect(relativePhrase(ago(age), now)).toBe(want);
  });

  it("says the short date after a day, and an unknown time without an instant", () => {
    const then = ago(25 * kHour);
    expect(relativePhrase(then, now)).toBe(`on ${shortDate(then, now)}`);
    expect(relativePhrase(null, now)).toBe("at an unknown time");
    expect(relativePhrase("yesterday-ish", now)).toBe("at an unknown time");
  });
});

describe("compact age", () => {
  const cases: [number, string][] = [
    [59 * kSecond, "now"],
    [-kHour, "now"],
    [61 * kMinute, "1h"],
    [59 * kMinute + 59 * kSecond, "59m"],
    [6 * kDay + 23 * kHour, "6d"],
  ];
  it.each(cases)("%d ms reads %s", (age, want) => {
    expect(compactAge(ago(age), now)).toBe(want);
  });
  it("gives the short date from 7 days on", () => {
    expect(compactAge(ago(7 * kDay), now)).toBe(shortDate(ago(7 * kDay), now));
    expect(compactAge("garbage", now)).toBe("—");
  });
});

describe("byte size", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1_572_864, "1.5 MB"],
    [1024 ** 3 * 2.25, "2.3 GB"],
  ];
  it.each(cases)("%d bytes reads %s", (n, want) => {
    expect(byteSize(n)).toBe(want);
  });
});

describe("days", () => {
  it("groups by local calendar day", () => {
    expect(dayGroup(new Date(2026, 2, 10, 0, 1), now)).toBe("Today");
    expect(dayGroup(new Date(2026, 2, 10, 23, 59), now)).toBe("Today");
    expect(dayGroup(new Date(2026, 2, 9, 23, 59), now)).toBe("Yesterday");
    expect(dayGroup(new Date(2026, 2, 4, 8, 0), now)).toBe("This week");
    expect(dayGroup(new Date(2026, 2, 3, 8, 0), now)).not.toMatch(/This week|2026/);
    expect(dayGroup(new Date(2025, 11, 3), now)).toMatch(/2025/);
    expect(dayGroup(undefined, now)).toBe("Undated");
  });

  // A message whose Date lies ahead sits on top of a newest-first list: it keeps its own date
  // there rather than reading as today's mail.
  it("gives a later day its own date, not today's", () => {
    const cases: [Date, RegExp][] = [
      [new Date(2026, 2, 11, 16, 5), /^(?!Today$)(?!This week$).*March/],
      [new Date(2026, 2, 16), /March/],
      [new Date(2027, 0, 2), /2027/],
    ];
    for (const [at, heading] of cases) {
      expect(dayGroup(at, now)).toMatch(heading);
      expect(dayOrTime(at, now)).toBe(shortDate(at, now));
      expect(dayOrTime(at, now)).not.toBe(clockTime(at));
    }
  });

  it("labels days around today", () => {
    expect(dayLabel(new Date(2026, 2, 10, 23, 0), now)).toBe("Today");
    expect(dayLabel(new Date(2026, 2, 11, 1, 0), now)).toBe("Tomorrow");
    expect(dayLabel(new Date(2026, 2, 9, 1, 0), now)).toBe("Yesterday");
    expect(dayLabel(new Date(2026, 2, 14), now)).not.toMatch(/Today|Tomorrow|Yesterday/);
    expect(dayLabel("", now)).toBe("—");
  });

  it("shows the time today, Yesterday one day back, else the short date", () => {
    const today = new Date(2026, 2, 10, 7, 5);
    expect(dayOrTime(today, now)).toBe(clockTime(today));
    expect(clockTime(today)).toMatch(/07.05/);
    expect(dayOrTime(new Date(2026, 2, 9, 7, 5), now)).toBe("Yesterday");
    expect(dayOrTime(new Date(2026, 1, 2), now)).toBe(shortDate(new Date(2026, 1, 2), now));
  });

  it("adds the year only outside the current year", () => {
    expect(shortDate(new Date(2026, 0, 5), now)).not.toMatch(/2026/);
    expect(shortDate(new Date(2025, 0, 5), now)).toMatch(/2025/);
    expect(shortDay(new Date(2024, 0, 5), now)).toMatch(/2024/);
    expect(fullTimestamp(new Date(2025, 0, 5, 9, 3), now)).toMatch(/2025/);
    expect(dayMonthTime(new Date(2026, 0, 5, 9, 3), now)).toMatch(/09.03/);
  });

  it("gives each helper's own text for an unreadable instant", () => {
    expect(fullTimestamp("nope", now)).toBe("—");
    expect(dayOrTime("nope", now)).toBe("—");
    expect(shortDate("nope", now)).toBe("");
    expect(clockTime("nope")).toBe("—");
    expect(dayMonthTime("nope", now)).toBe("");
    expect(shortDay("", now)).toBe("");
  });
});

describe("sender and subject", () => {
  it("capitalises the first character only", () => {
    expect(capitalise("your mail")).toBe("Your mail");
    expect(capitalise("eMail")).toBe("EMail");
    expect(capitalise("")).toBe("");
  });
});
