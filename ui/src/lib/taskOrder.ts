// The order of tasks in a list, their deadline tags and the labels of states and priorities.

import type { PageTask, Priority, TaskState } from "./tasks";
import { localDay } from "./texts";

export const kStates: readonly TaskState[] = ["open", "doing", "done", "dismissed"];
export const kStateLabels: Record<TaskState, string> = { open: "Open", doing: "Doing", done: "Done", dismissed: "Dismissed" };
export const kPriorities: readonly Priority[] = ["low", "normal", "high"];
export const kPriorityLabels: Record<Priority, string> = { low: "Low", normal: "Normal", high: "High" };

const rank = <T,>(list: readonly T[], v: T) => list.indexOf(v);
const kPriorityRank: readonly Priority[] = ["high", "normal", "low"];

export function byListOrder(a: PageTask, b: PageTask): number {
  return (
    rank(kStates, a.state) - rank(kStates, b.state) ||
    rank(kPriorityRank, a.priority) - rank(kPriorityRank, b.priority) ||
    (a.deadline === null ? 1 : 0) - (b.deadline === null ? 1 : 0) ||
    (a.deadline !== null && b.deadline !== null ? (a.deadline < b.deadline ? -1 : a.deadline > b.deadline ? 1 : 0) : 0) ||
    (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0)
  );
}

export const isClosed = (t: PageTask) => t.state === "done" || t.state === "dismissed";


export function addDays(day: string, n: number): string {
  const [y, m, d] = day.split("-").map(Number);
  return localDay(new Date(y!, m! - 1, d! + n));
}

function daysBetween(from: string, to: string): number {
  const [fy, fm, fd] = from.split("-").map(Number);
  const [ty, tm, td] = to.split("-").map(Number);
  return Math.round((Date.UTC(ty!, tm! - 1, td!) - Date.UTC(fy!, fm! - 1, fd!)) / 86_400_000);
}

export type DeadlineTag = { text: string; tone: "overdue" | "soon" | "later" };

export function deadlineTag(task: PageTask, today: string): DeadlineTag | null {
  if (task.deadline === null || isClosed(task)) return null;
  const n = daysBetween(today, task.deadline);
  if (n < -1) return { text: `${-n}d over`, tone: "overdue" };
  if (n === -1) return { text: "yesterday", tone: "overdue" };
  if (n === 0) return { text: "today", tone: "overdue" };
  if (n === 1) return { text: "tomorrow", tone: "soon" };
  if (n < 7) return { text: `${n}d`, tone: "soon" };
  if (n < 30) return { text: `${Math.round(n / 7)}w`, tone: "later" };
  return { text: `${Math.round(n / 30)}mo`, tone: "later" };
}

// The state a row's mark moves a task on to.
export function advanced(state: TaskState): TaskState {
  return state === "open" ? "doing" : state === "doing" ? "done" : "open";
}
