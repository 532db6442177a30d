// The answer of mail_progress checked field by field: the one record every view takes its counts
// of what Kelm has downloaded, read and summarised from, so that no two of them disagree.

import type { AccountProgress, MailProgress } from "../commands/generated";

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
export const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
export const textOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

function acceptStage(v: unknown): MailProgress | null {
  if (!isObject(v)) return null;
  if (!finite(v.done) || !finite(v.total) || !finite(v.lastHour) || !textOrNull(v.lastAt)) return null;
  const firstInHour = textOrNull(v.firstInHour) ? v.firstInHour : null;
  return { done: v.done, total: v.total, lastHour: v.lastHour, lastAt: v.lastAt, firstInHour };
}

// The record only in its whole form; anything else counts as absent.
export function acceptProgress(v: unknown): AccountProgress | null {
  if (!isObject(v)) return null;
  if (!textOrNull(v.account) || !textOrNull(v.address)) return null;
  const downloaded = acceptStage(v.downloaded);
  const read = acceptStage(v.read);
  const summarised = acceptStage(v.summarised);
  if (!downloaded || !read || !summarised) return null;
  if (!finite(v.withText) || !finite(v.withSummary) || typeof v.measuredAt !== "string") return null;
  return {
    account: v.account,
    address: v.address,
    downloaded,
    read,
    summarised,
    withText: v.withText,
    withSummary: v.withSummary,
    measuredAt: v.measuredAt,
    waitingForUnlock: v.waitingForUnlock === true,
    totalFromServer: v.totalFromServer === true,
  };
}

