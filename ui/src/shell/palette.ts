// The command palette's entries, its filter and its grouping.

import type { PageAgent } from "../lib/agents";
import type { ViewId } from "./views";

export type PaletteEntry = {
  id: string;
  label: string;
  group: string;
  hint?: string;
  keywords: string;
  active: boolean;
  run: () => void;
};

export type PaletteInputs = {
  rail: { id: ViewId; label: string }[];
  view: string;
  setupRemaining: number;
  setupDismissed: boolean;
  localOnly: boolean;
  agents: PageAgent[];
  activeAgent: string;
  localModels: string[];
  selectedModel: string | null;
  show: (view: ViewId) => void;
  newTask: () => void;
  newBoard: () => void;
  newDoc: () => void;
  newAgent: () => void;
  chatWith: (agentId: string) => void;
  selectModel: (name: string) => void;
};

export function paletteEntries(p: PaletteInputs): PaletteEntry[] {
  const entries: PaletteEntry[] = p.rail.map((v) => ({
    id: `view:${v.id}`,
    label: v.label,
    group: "Go to",
    keywords: v.id,
    active: p.view === v.id,
    run: () => p.show(v.id),
  }));
  if (p.setupRemaining > 0 && p.setupDismissed) {
    entries.push({
      id: "view:setup",
      label: "Set up",
      group: "Go to",
      hint: `${p.setupRemaining} still to do`,
      keywords: "setup folder model mailbox ollama onboarding first run",
      active: p.view === "setup",
      run: () => p.show("setup"),
    });
  }
  if (!p.localOnly) {
    entries.push({ id: "make:task", label: "New task", group: "Make", keywords: "add todo owe assign deadline priority", active: false, run: p.newTask });
  }
  entries.push(
    { id: "make:board", label: "New board", group: "Make", keywords: "canvas draw whiteboard figjam sketch diagram artifact", active: false, run: p.newBoard },
    { id: "make:doc", label: "New doc", group: "Make", keywords: "document write markdown notes artifact", active: false, run: p.newDoc },
    { id: "make:agent", label: "New agent", group: "Make", keywords: "create prompt persona custom", active: false, run: p.newAgent },
  );
  for (const agent of p.agents) {
    const entry: PaletteEntry = {
      id: `chat:${agent.id}`,
      label: `Chat with ${agent.name}`,
      group: "Agents",
      keywords: `${agent.name} ask talk message`,
      active: p.view === "chat" && p.activeAgent === agent.id,
      run: () => p.chatWith(agent.id),
    };
    if (agent.role) entry.hint = agent.role;
    entries.push(entry);
  }
  for (const name of p.localModels) {
    const entry: PaletteEntry = {
      id: `model:${name}`,
      label: name,
      group: "Run on",
      keywords: "model ollama switch local",
      active: p.selectedModel === name,
      run: () => p.selectModel(name),
    };
    if (p.selectedModel === name) entry.hint = "current";
    entries.push(entry);
  }
  return entries;
}

export function filterEntries(entries: PaletteEntry[], query: string): PaletteEntry[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return entries;
  return entries.filter((e) => {
    const text = [e.label, e.group, e.hint ?? "", e.keywords].join(" ").toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

export function groupEntries(entries: PaletteEntry[]): { group: string; entries: PaletteEntry[] }[] {
  const groups: { group: string; entries: PaletteEntry[] }[] = [];
  for (const entry of entries) {
    let group = groups.find((g) => g.group === entry.group);
    if (!group) {
      group = { group: entry.group, entries: [] };
      groups.push(group);
    }
    group.entries.push(entry);
  }
  return groups;
}
