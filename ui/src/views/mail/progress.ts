// How far Kelm has got with the connected mailbox, and what the background work is doing: the
// answers of mail_progress and kelm_doing checked field by field, and the texts of each stage.

import type { AccountProgress, Activity, ActivityPass, DoingLine, DoingReport, MailProgress } from "../../commands/generated";
import { finite, isObject, textOrNull } from "../../lib/progress";
import { count, parseInstant, dayDifference } from "../../lib/texts";

export function normaliseDoing(v: unknown): DoingReport {
  if (!isObject(v)) return { doing: [], running: [], lastModel: null };
  const doing: Activity[] = [];
  for (const e of Array.isArray(v.doing) ? v.doing : []) {
    if (!isObject(e)) continue;
    if (typeof e.pass !== "string" || typeof e.what !== "string" || typeof e.since !== "string") continue;
    if (!textOrNull(e.subject ?? null) || !textOrNull(e.model ?? null)) continue;
    const step =
      Array.isArray(e.step) && e.step.length === 2 && finite(e.step[0]) && finite(e.step[1])
        ? ([e.step[0], e.step[1]] as [number, number])
        : null;
    // The pass is one of the back end's words, as the rest of its answer is its record.
    doing.push({ pass: e.pass as ActivityPass, what: e.what, since: e.since, subject: (e.subject ?? null) as string | null, model: (e.model ?? null) as string | null, step });
  }
  const running: DoingLine[] = [];
  for (const e of Array.isArray(v.running) ? v.running : []) {
    if (!isObject(e)) continue;
    if (typeof e.key !== "string" || typeof e.says !== "string" || typeof e.since !== "string") continue;
    running.push({ key: e.key, says: e.says, since: e.since });
  }
  const lm = v.lastModel;
  const lastModel =
    Array.isArray(lm) && lm.length === 2 && typeof lm[0] === "string" && typeof lm[1] === "string"
      ? ([lm[0], lm[1]] as [string, string])
      : null;
  return { doing, running, lastModel };
}

export type StageId = "downloaded" | "read" | "summarised";
export type StageTone = "done" | "paused" | "moving";

export const stages: { id: StageId; label: string; stallMinutes: number }[] = [
  { id: "downloaded", label: "Downloaded", stallMinutes: 25 },
  { id: "read", label: "Read by Kelm", stallMinutes: 45 },
  { id: "summarised", label: "Summarised", stallMinutes: 45 },
];

export function explanation(id: StageId, p: AccountProgress): string {
  switch (id) {
    case "downloaded": {
      const n = p.downloaded.done - p.withText;
      const listing = p.totalFromServer
        ? "Subjects and senders arrive first, a batch at a time; the total is what the mail server says the mailbox holds"
        : "Subjects and senders arrive first, a batch at a time, so the total grows until the whole mailbox is listed";
      const lead = `Message text on this machine. ${listing}; the text follows, newest first, 200 messages a mailbox at a time. Kelm fetches every half minute while there is more, and every ten minutes once it has caught up.`;
      return n > 0 ? `${lead} ${count(n)} had no text left to fetch.` : lead;
    }
    case "read":
      return "Conversations with a message from a person, or an alert that needs a decision, once their text is here. Marketing and notifications are sorted without being read.";
    case "summarised":
      return `Every conversation with text gets a summary, or is marked too short to need one. ${count(p.withSummary)} have one. The pace counts summaries written, so the time left is the longest it should take.`;
  }
}

export function timeLeft(remaining: number, lastHour: number): string | null {
  if (lastHour <= 0) return null;
  const hours = remaining / lastHour;
  if (hours < 1) return "under an hour left";
  if (hours < 36) {
    const n = Math.round(hours);
    return n === 1 ? "about an hour left" : `about ${n} hours left`;
  }
  return `about ${Math.round(hours / 24)} days left`;
}

// The pace an hour, from what was seen: work that began less than an hour ago did its last
// hour's count in the time since its first, so that count over a whole hour would say it goes
// slower than it does. Under five minutes seen is taken as five, so one quick item promises little.
export function hourlyPace(stage: Pick<MailProgress, "lastHour" | "firstInHour">, measuredAt: string): number {
  const first = stage.firstInHour ? parseInstant(stage.firstInHour) : null;
  const measured = parseInstant(measuredAt);
  if (!first || !measured) return stage.lastHour;
  const minutes = (measured.getTime() - first.getTime()) / 60_000;
  if (!(minutes < 60)) return stage.lastHour;
  return (stage.lastHour * 60) / Math.max(5, minutes);
}

function pausedWhen(lastAt: string, now: Date): string {
  const date = parseInstant(lastAt);
  if (!date) return "an unknown time";
  const time: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };
  if (dayDifference(date, now) === 0) return new Intl.DateTimeFormat(undefined, time).format(date);
  return new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short", ...time }).format(date);
}

export type StageView = { id: StageId; label: string; count: string; share: number; status: string; tone: StageTone };

export function stageView(id: StageId, p: AccountProgress, now = new Date()): StageView {
  const meta = stages.find((s) => s.id === id)!;
  const s = p[id];
  const remaining = Math.max(0, s.total - s.done);
  const share = s.total === 0 ? 0 : Math.min(1, s.done / s.total);
  const base = { id, label: meta.label, count: `${count(s.done)} of ${count(s.total)}`, share };
  if (s.total === 0) return { ...base, status: "nothing to do yet", tone: "done" };
  if (remaining === 0) return { ...base, status: "caught up", tone: "done" };
  if (id === "downloaded" && p.waitingForUnlock) return { ...base, status: "waiting for the system keyring to be unlocked", tone: "paused" };
  if (s.lastAt === null) return { ...base, status: "not started yet", tone: "paused" };
  const at = parseInstant(s.lastAt);
  if (!at || now.getTime() - at.getTime() > meta.stallMinutes * 60_000) {
    return { ...base, status: `paused since ${pausedWhen(s.lastAt, now)}`, tone: "paused" };
  }
  let status = `${count(s.lastHour)} in the last hour`;
  const left = timeLeft(remaining, hourlyPace(s, p.measuredAt));
  if (left) status += ` · ${left}`;
  return { ...base, status, tone: "moving" };
}

export function age(since: string, now = new Date()): string | null {
  const date = parseInstant(since);
  if (!date) return null;
  const seconds = Math.max(0, Math.round((now.getTime() - date.getTime()) / 1000));
  if (seconds < 90) return `${seconds}s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 90) return `${minutes} min`;
  return `${Math.round(minutes / 60)} h`;
}

function lastAnswered(report: DoingReport, withinMinutes: number, now: Date): string {
  if (!report.lastModel) return "";
  const [label, at] = report.lastModel;
  const date = parseInstant(at);
  if (!date || now.getTime() - date.getTime() > withinMinutes * 60_000) return "";
  const a = age(at, now);
  return a === null ? "" : ` · ${label} last answered ${a} ago`;
}

export function doingLine(report: DoingReport, now = new Date()): string {
  const first = report.doing[0];
  if (first) {
    let line = first.what;
    if (first.subject !== null) line += first.pass === "mail" ? ` · ${first.subject}` : ` “${first.subject}”`;
    if (first.model) line += ` with ${first.model}`;
    const a = age(first.since, now);
    if (a !== null) line += ` · ${a}`;
    if (first.step) line += ` · ${first.step[0]} of ${first.step[1]}`;
    return line;
  }
  const running = report.running[0];
  if (running) {
    const a = age(running.since, now);
    return `${running.says}${a !== null ? ` · started ${a} ago` : ""}${lastAnswered(report, 2, now)}`;
  }
  return `Nothing running right now${lastAnswered(report, 60, now)}`;
}

export function progressTitle(p: AccountProgress): string {
  return `What Kelm has done with ${p.address ?? "your mailbox"}`;
}
