// The command palette's entries, its filter and its grouping. Besides "Go to" for every rail
// entry and "Run on" for the local models, the entries are the views' own.

import type { PaletteEntry, ShellContext, ViewDefinition } from "../views/view";
import type { RailEntry } from "./rail";

export type PaletteInputs = {
  views: readonly ViewDefinition[];
  shell: ShellContext;
  rail: readonly RailEntry[];
  // Each view's rail count by view id.
  counts: ReadonlyMap<string, number>;
  localModels: string[];
  selectedModel: string | null;
  selectModel: (name: string) => void;
};

// The groups in the order they are offered; a group no one lists here comes after them.
const kGroupOrder = ["Go to", "Make", "Agents", "Run on"];

function groupRank(group: string): number {
  const rank = kGroupOrder.indexOf(group);
  return rank < 0 ? kGroupOrder.length : rank;
}

export function paletteEntries(p: PaletteInputs): PaletteEntry[] {
  const { shell } = p;
  const entries: PaletteEntry[] = p.rail.map((v) => ({
    id: `view:${v.id}`,
    label: v.label,
    group: "Go to",
    keywords: v.id,
    active: shell.view === v.id,
    run: () => shell.show(v.id),
  }));
  for (const view of p.views) entries.push(...(view.palette?.(shell, p.counts.get(view.id) ?? 0) ?? []));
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
  // Stable: within a group the entries keep the order of the rail and of the registry.
  return entries.sort((a, b) => groupRank(a.group) - groupRank(b.group));
}

// What the palette finds beyond its entries, so that any text typed finds something: the mail
// that holds it. None for an empty query.
export function mailSearchEntry(query: string, search: (text: string) => void): PaletteEntry | null {
  const text = query.trim();
  if (text === "") return null;
  return { id: "search:mail", label: `Search mail for “${text}”`, group: "Search", keywords: "", active: false, run: () => search(text) };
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
