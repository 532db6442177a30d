// The rail of views: which entries it holds with their counts, how they are grouped, and which
// one is marked. All of it comes from the view definitions (views/registry.ts).

import type { NavGroup } from "../lib/NavList";
import type { RailPlace, ShellContext, ViewDefinition } from "../views/view";

export type RailEntry = { id: string; label: string; count: number; section: string | null };

// Each view's rail count by view id. The count sources are hooks called in the registry's order;
// the registry does not change while the page runs, so that order is the same on every render.
export function useRailCounts(views: readonly ViewDefinition[], shell: ShellContext): ReadonlyMap<string, number> {
  const counts = new Map<string, number>();
  for (const view of views) {
    const useCount = view.rail?.useCount;
    if (useCount) counts.set(view.id, useCount(shell));
  }
  return counts;
}

type RailView = ViewDefinition & { rail: RailPlace };

// The entries the rail shows now, in rail order.
export function railEntries(
  views: readonly ViewDefinition[],
  counts: ReadonlyMap<string, number>,
  shell: ShellContext,
): RailEntry[] {
  return views
    .filter((v): v is RailView => v.rail !== undefined)
    .map((view) => ({ view, count: counts.get(view.id) ?? 0 }))
    .filter(({ view, count }) => view.rail.shown?.(count, shell) ?? true)
    .sort((a, b) => a.view.rail.order - b.view.rail.order)
    .map(({ view, count }) => ({ id: view.id, label: view.label, count, section: view.rail.section ?? null }));
}

// The entries by section, each group where its first entry comes.
export function railGroups(entries: readonly RailEntry[]): NavGroup[] {
  const groups: { heading: string | null; items: RailEntry[] }[] = [];
  for (const entry of entries) {
    let group = groups.find((g) => g.heading === entry.section);
    if (!group) {
      group = { heading: entry.section, items: [] };
      groups.push(group);
    }
    group.items.push(entry);
  }
  return groups.map((g) => ({ heading: g.heading, items: g.items.map(({ id, label, count }) => ({ id, label, count })) }));
}

// The rail entry marked for the current view: its own, or the one a view without an entry names.
export function railCurrent(views: readonly ViewDefinition[], view: string): string {
  return views.find((v) => v.id === view)?.marks ?? view;
}
