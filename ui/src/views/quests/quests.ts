// What the Quests view reads and says: the quests of the account with their runs and what each
// made, read field by field (a record that does not read is dropped, a field that does not read
// takes its plain default), and the view's texts as plain functions so they can be checked
// against a fixed clock. Commands are thin wrappers; every run happens in the back end.

import { invoke } from "../../bridge/bridge";
import type { Baton, OutputFile, OutputKind, Quest, QuestRun } from "../../commands/generated";

export type QuestStatus = "running" | "paused" | "stuck" | "done" | "stopped";
export type RunOutcome = "continue" | "done" | "stuck" | "failed" | "stopped";

// The records as the view holds them once read: a status or an outcome it does not know reads as
// its plain default, a run's times may be missing.
export type PageQuest = Omit<Quest, "status"> & { status: QuestStatus };
export type PageQuestRun = Omit<QuestRun, "startedAt" | "finishedAt" | "outcome"> & {
  startedAt: string | null;
  finishedAt: string | null;
  outcome: RunOutcome;
};
export type PageOutput = Pick<OutputFile, "rel" | "kind"> & { action: string };

// What "Add time" gives a quest.
export const kExtraMinutes = 30;
export const kExtraRuns = 5;

export const listQuests = (account: string) => invoke("quest_list", { account });
export const questRuns = (id: string) => invoke("quest_runs", { id });
export const startQuest = (args: {
  account: string;
  goal: string;
  doneWhen: string | null;
  budgetMinutes: number | null;
  workspace: string | null;
}) => invoke("quest_start", { ...args, maxRuns: null });
export const pauseQuest = (id: string) => invoke("quest_pause", { id });
export const resumeQuest = (id: string) => invoke("quest_resume", { id });
export const extendQuest = (id: string) => invoke("quest_extend", { id, minutes: kExtraMinutes, runs: kExtraRuns });
export const stopQuest = (id: string) => invoke("quest_stop", { id });
export const questOutputs = (folder: string) => invoke("quest_outputs", { folder });
export const openOutput = (folder: string, rel: string) => invoke("open_output", { folder, rel });
export const openQuestFolder = (folder: string) => invoke("open_quest_folder", { folder });

type Fields = Record<string, unknown>;

const isObject = (value: unknown): value is Fields =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const finite = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

const kStatuses: readonly QuestStatus[] = ["running", "paused", "stuck", "done", "stopped"];
const kOutcomes: readonly RunOutcome[] = ["continue", "done", "stuck", "failed", "stopped"];
const kKinds: readonly OutputKind[] = ["site", "document", "spreadsheet", "deck", "image", "code", "other"];

function readBaton(value: unknown): Baton | null {
  if (!isObject(value)) return null;
  return {
    did: text(value.did),
    found: text(value.found),
    blocked: textOrNull(value.blocked),
    nextAction: text(value.nextAction),
    composed: value.composed === true,
  };
}

export function readQuest(value: unknown): PageQuest | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "") return null;
  const goal = text(value.goal);
  const status = kStatuses.find((s) => s === value.status) ?? "paused";
  return {
    id: value.id,
    account: text(value.account),
    title: text(value.title) || goal || "Untitled quest",
    goal,
    doneWhen: textOrNull(value.doneWhen),
    folder: text(value.folder),
    status,
    reason: textOrNull(value.reason),
    baton: readBaton(value.baton),
    runs: finite(value.runs),
    failures: finite(value.failures),
    spentMs: finite(value.spentMs),
    budgetMs: typeof value.budgetMs === "number" && Number.isFinite(value.budgetMs) ? value.budgetMs : null,
    maxRuns: finite(value.maxRuns),
    nextAt: textOrNull(value.nextAt),
    leasedUntil: textOrNull(value.leasedUntil),
    createdAt: text(value.createdAt),
    updatedAt: text(value.updatedAt),
    finishedAt: textOrNull(value.finishedAt),
    live: value.live === true,
  };
}

export function readQuests(value: unknown): PageQuest[] {
  if (!Array.isArray(value)) return [];
  return value.map(readQuest).filter((q): q is PageQuest => q !== null);
}

export function readRuns(value: unknown): PageQuestRun[] {
  if (!Array.isArray(value)) return [];
  const runs: PageQuestRun[] = [];
  for (const item of value) {
    if (!isObject(item) || typeof item.n !== "number" || !Number.isFinite(item.n)) continue;
    runs.push({
      n: item.n,
      startedAt: textOrNull(item.startedAt),
      finishedAt: textOrNull(item.finishedAt),
      ms: finite(item.ms),
      outcome: kOutcomes.find((o) => o === item.outcome) ?? "failed",
      excerpt: textOrNull(item.excerpt),
    });
  }
  return runs;
}

export function readOutputs(value: unknown): PageOutput[] {
  if (!Array.isArray(value)) return [];
  const outputs: PageOutput[] = [];
  for (const item of value) {
    if (!isObject(item) || typeof item.rel !== "string" || item.rel === "") continue;
    outputs.push({ rel: item.rel, kind: kKinds.find((k) => k === item.kind) ?? "other", action: text(item.action) });
  }
  return outputs;
}

const kStatusLabels: Record<QuestStatus, string> = {
  running: "Working",
  paused: "Paused",
  stuck: "Needs you",
  done: "Done",
  stopped: "Stopped",
};
const kOutcomeLabels: Record<RunOutcome, string> = {
  continue: "Kept going",
  done: "Finished",
  stuck: "Stopped for you",
  failed: "Failed",
  stopped: "Stopped when Kelm closed",
};
const kKindLabels: Record<OutputKind, string> = {
  site: "Site",
  document: "Document",
  spreadsheet: "Spreadsheet",
  deck: "Deck",
  image: "Image",
  code: "Code",
  other: "File",
};

export const statusLabel = (quest: PageQuest) => (quest.live ? "Working now" : kStatusLabels[quest.status]);
export const outcomeLabel = (outcome: RunOutcome) => kOutcomeLabels[outcome];
export const kindLabel = (kind: OutputKind) => kKindLabels[kind];
// Whether the founder can still steer it: done and stopped are final.
export const isOpen = (quest: PageQuest) => quest.status !== "done" && quest.status !== "stopped";

// A span of work: seconds, minutes, or hours and minutes, each to the nearest whole.
export function durationText(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const rest = minutes % 60;
  return `${Math.floor(minutes / 60)} h${rest !== 0 ? ` ${rest} min` : ""}`;
}

export function usageLine(quest: PageQuest): string {
  const time =
    quest.budgetMs !== null
      ? `${durationText(quest.spentMs)} of ${durationText(quest.budgetMs)}`
      : `${durationText(quest.spentMs)} used`;
  return `${quest.runs} of ${quest.maxRuns} runs · ${time}`;
}

// Where the quest stands, in one line: what comes next while it runs, else why it waits.
export function stateLine(quest: PageQuest): string {
  if (quest.status === "running") {
    if (quest.baton?.nextAction) return quest.baton.nextAction;
    return quest.runs === 0 ? "Starting." : "";
  }
  return quest.reason || quest.baton?.nextAction || "";
}

// An output's name and the folder it sits in: a site's index.html is named by its folder.
export function outputName(output: PageOutput): { name: string; place: string } {
  const parts = output.rel.split("/").filter((p) => p !== "");
  let named = parts.length - 1;
  if (output.kind === "site" && named > 0 && parts[named]?.toLowerCase() === "index.html") named -= 1;
  return { name: parts[named] ?? output.rel, place: parts.slice(0, named).join("/") };
}

export function openLabel(output: PageOutput): string {
  if (output.action === "reveal") return "Show in folder";
  if (output.action === "edit") return "Open in editor";
  return output.kind === "site" ? "Preview" : "Open";
}

// The time budget as typed: none when empty, a whole number of minutes above 0, else invalid.
export function readBudget(typed: string): { valid: boolean; minutes: number | null } {
  const value = typed.trim();
  if (value === "") return { valid: true, minutes: null };
  if (!/^[0-9]+$/.test(value)) return { valid: false, minutes: null };
  const minutes = Number(value);
  return minutes > 0 && Number.isSafeInteger(minutes) ? { valid: true, minutes } : { valid: false, minutes: null };
}

export function stopQuestion(quest: PageQuest): string {
  return `Stop now? ${quest.live ? "The run in progress ends here. " : ""}A stopped quest cannot be resumed.`;
}
