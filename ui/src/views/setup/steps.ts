// What the set-up view and the page shell work out from the set-up facts: each step's state, how
// many remain, whether the rail offers the view and whether the shell opens it by itself, and the
// local model reader's status line and button.

import type { AiConfig, InstallProgress, LocalModelStatus, RouteStatus } from "../../commands/generated";
import { readerReady } from "../../lib/models";

// Each fact is null while it is not known.
export type SetupFacts = {
  folder: boolean | null;
  routes: RouteStatus[] | null;
  mailboxes: number | null;
  reader: LocalModelStatus | null;
};

export type StepState = "unknown" | "done" | "open";
export type StepId = "folder" | "destination" | "mail" | "reader";
export const kStepOrder: readonly StepId[] = ["folder", "destination", "mail", "reader"];

export function stepStates(facts: SetupFacts): Record<StepId, StepState> {
  const state = (known: boolean, done: boolean): StepState => (!known ? "unknown" : done ? "done" : "open");
  return {
    folder: state(facts.folder !== null, facts.folder === true),
    destination: state(facts.routes !== null, facts.routes?.some((r) => r.ready) ?? false),
    mail: state(facts.mailboxes !== null, (facts.mailboxes ?? 0) > 0),
    reader: state(facts.reader !== null, readerReady(facts.reader)),
  };
}

export function stillToDo(facts: SetupFacts): number {
  return Object.values(stepStates(facts)).filter((s) => s === "open").length;
}

export function allKnown(facts: SetupFacts): boolean {
  return Object.values(stepStates(facts)).every((s) => s !== "unknown");
}

// The first open step, whose button is the primary action.
export function leadStep(facts: SetupFacts): StepId | null {
  const states = stepStates(facts);
  return kStepOrder.find((id) => states[id] === "open") ?? null;
}

// Whether the shell switches to the view by itself now. It gets one chance per page life: the
// chance is used the first time everything is known with something open, from whatever view.
export function autoOpen(
  facts: SetupFacts,
  inside: boolean,
  dismissed: boolean,
  view: string,
): "wait" | "open" | "spent" {
  if (!inside || dismissed || !allKnown(facts) || stillToDo(facts) === 0) return "wait";
  return view === "day" ? "open" : "spent";
}

const kRouteLabels: Record<string, string> = {
  local: "Your Machine",
  claude: "Claude",
  openai: "OpenAI",
  kelm: "Kelm Cloud",
};

export function routeLabel(route: string | null | undefined): string {
  return (route && kRouteLabels[route]) || "App default";
}

const kPhaseTexts: Record<string, string> = {
  downloading: "Downloading Ollama",
  verifying: "Checking Ollama’s signature",
  installing: "Installing Ollama",
  starting: "Turning Ollama on",
  pulling: "Downloading the model Kelm reads with",
};

export function phaseText(phase: string): string {
  return kPhaseTexts[phase] ?? phase;
}

// The work's share done as a whole percentage, or null when no fraction is known.
export function workPercent(work: InstallProgress): number | null {
  if (work.done === null || work.done === undefined || !work.total || work.total <= 0) return null;
  return Math.floor(Math.min(1, work.done / work.total) * 100);
}

// Which of the status lines applies, first match wins.
export type ReaderLine = "checking" | "work" | "ready" | "remote" | "on" | "off" | "absent";

export function readerLine(status: LocalModelStatus | null): ReaderLine {
  if (status === null) return "checking";
  if (status.work) return "work";
  if (readerReady(status)) return "ready";
  if (status.remote) return "remote";
  if (status.installed && status.running) return "on";
  if (status.installed) return "off";
  return "absent";
}

export type ReaderButton = { label: string; action: "setup" | "get" } | null;

export function readerButton(status: LocalModelStatus | null): ReaderButton {
  if (status === null || status.work || readerReady(status) || status.remote) return null;
  if (status.installed && status.running) return { label: "Download the model", action: "setup" };
  if (status.installed) return { label: "Turn Ollama on", action: "setup" };
  if (status.canInstall) return { label: "Install Ollama", action: "setup" };
  return { label: "Get Ollama…", action: "get" };
}

export { nextPoll } from "../../lib/models";

export function headline(open: number): { lead: string } {
  if (open === 0) return { lead: "Kelm is " };
  return { lead: `${open === 1 ? "One thing" : `${open} things`} and Kelm is ` };
}

// What quests need: the command-line agent of the provider they run on, present and chosen over
// the provider's API key. Null while the AI configuration is not known.
export type QuestAgent = {
  agent: string;
  provider: string;
  state: "ready" | "missing" | "api";
  install: string;
  other: string;
};

export function questAgent(config: AiConfig | null): QuestAgent | null {
  const quests = config?.actions.find((a) => a.id === "quests");
  if (!config || !quests) return null;
  const claude = quests.route !== "openai";
  const status = claude ? config.claude : config.openai;
  const state = status.flavour === "api" ? "api" : status.cliPath ? "ready" : "missing";
  return {
    agent: claude ? "Claude CLI" : "Codex CLI",
    provider: claude ? "Claude" : "OpenAI",
    state,
    install: claude ? "npm i -g @anthropic-ai/claude-code" : "npm i -g @openai/codex",
    other: claude ? "OpenAI" : "Claude",
  };
}
