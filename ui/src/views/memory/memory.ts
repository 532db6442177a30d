// What the Memory view reads and says: the founder's stated memory grouped by namespace, the
// phases of their work with their ranges and rulings, and the day question. Commands are thin
// wrappers; the texts are plain functions so they can be checked against a fixed clock.

import { invoke } from "../../bridge/bridge";
import { sentenceOf } from "../../lib/errors";
import type { Instant } from "../../lib/texts";
import { parseInstant, shortDay } from "../../lib/texts";

import type { Era, EraConversation, MemoryEntry } from "../../commands/generated";

export type { Era, EraConversation, ErasAsOf, MemoryDetail, MemoryEntry } from "../../commands/generated";
export type EraAction = "confirm" | "rename" | "end" | "reopen" | "reject";

export const memoryList = () => invoke("memory_list");
export const memoryRead = (path: string) => invoke("memory_read", { path });
export const memoryForget = (id: string) => invoke("memory_forget", { id });
export const erasList = () => invoke("eras_list");
export const erasSources = (id: string) => invoke("eras_sources", { id });
export const eraRule = (id: string, action: EraAction, note: string | null) => invoke("era_rule", { id, action, note });
export const erasAsOf = (at: string) => invoke("eras_as_of", { at });

export const kNamespaces = ["you", "people", "areas", "preferences"] as const;

// One group per namespace in the fixed order, each in the order of the list, empty ones left out.
export function memoryGroups(entries: MemoryEntry[]): { namespace: string; entries: MemoryEntry[] }[] {
  return kNamespaces
    .map((namespace) => ({ namespace, entries: entries.filter((e) => e.namespace === namespace) }))
    .filter((g) => g.entries.length > 0);
}

// A date word: day and short month (with the year when not this one), "unknown" when unreadable.
export function dateWord(value: Instant, now = new Date()): string {
  return parseInstant(value) ? shortDay(value, now) : "unknown";
}

// Where the mail places an era in time.
export function eraRange(era: Era, now = new Date()): string {
  if (!era.startedAt && !era.latestAt && !era.endedAt) return "dates unknown";
  const start = era.startedAt ? dateWord(era.startedAt, now) : "start unknown";
  if (era.endedAt) return `${start} – ${dateWord(era.endedAt, now)}`;
  if (era.status === "current") return era.startedAt ? `since ${start}` : "dates unknown";
  return `${start} – ${dateWord(era.latestAt, now)}`;
}

const kEraGroups: { status: string; heading: string }[] = [
  { status: "current", heading: "Now" },
  { status: "historical", heading: "Before" },
  { status: "unknown", heading: "Dates unknown" },
];

export function eraGroups(eras: Era[]): { heading: string; eras: Era[] }[] {
  return kEraGroups
    .map(({ status, heading }) => ({ heading, eras: eras.filter((e) => e.status === status) }))
    .filter((g) => g.eras.length > 0);
}

export const conversationCount = (n: number) => (n === 1 ? "1 conversation" : `${n} conversations`);
export const truthWord = (era: Era) => (era.truth === "confirmed" ? "Confirmed by you" : "Kelm’s guess");

const kStatusWord: Record<string, string> = { current: "Current", historical: "Past", unknown: "Undated" };
export const eraWhy = (era: Era) => `${kStatusWord[era.status] ?? "Undated"}: ${era.why}.`;

// The first and last message dates of a conversation: one date when both are the same day.
export function conversationSpan(c: EraConversation, now = new Date()): string {
  if (!parseInstant(c.firstMessageAt) && !parseInstant(c.lastMessageAt)) return "date unknown";
  const first = dateWord(c.firstMessageAt, now);
  const last = dateWord(c.lastMessageAt, now);
  return first === last ? first : `${first} – ${last}`;
}

// What a failed ruling shows: the back end's sentence, else a plain one.
export const rulingFailure = (error: unknown) => sentenceOf(error) ?? "That did not save. Nothing changed.";
