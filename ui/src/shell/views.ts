// The views of the page in rail order. A view whose module has not been written yet draws a
// plain line saying so.

export type ViewId =
  | "setup"
  | "day"
  | "mail"
  | "calendar"
  | "tasks"
  | "suggested"
  | "quests"
  | "chat"
  | "contacts"
  | "artifacts"
  | "agents"
  | "gaps"
  | "memory";

export type ViewRow = { id: ViewId; label: string };

export const railViews: ViewRow[] = [
  { id: "setup", label: "Set up" },
  { id: "day", label: "The day" },
  { id: "mail", label: "Mail" },
  { id: "calendar", label: "Calendar" },
  { id: "tasks", label: "Tasks" },
  { id: "suggested", label: "Suggested" },
  { id: "quests", label: "Quests" },
  { id: "chat", label: "Chat" },
  { id: "contacts", label: "People" },
  { id: "artifacts", label: "Artifacts" },
  { id: "agents", label: "Agents" },
  { id: "gaps", label: "Questions" },
  { id: "memory", label: "Memory" },
];

export type RailCounts = {
  setupSteps: number;
  setupDismissed: boolean;
  openTasks: number;
  suggested: number;
  artifacts: number;
  agents: number;
  openQuestions: number;
};

// The rail's entries with their counts; "Set up" and "Questions" only while they have something.
export function railEntries(c: RailCounts): { id: ViewId; label: string; count: number }[] {
  const counts: Partial<Record<ViewId, number>> = {
    setup: c.setupSteps,
    tasks: c.openTasks,
    suggested: c.suggested,
    artifacts: c.artifacts,
    agents: c.agents,
    gaps: c.openQuestions,
  };
  return railViews
    .filter((v) => {
      if (v.id === "setup") return c.setupSteps > 0 && !c.setupDismissed;
      if (v.id === "gaps") return c.openQuestions > 0;
      return true;
    })
    .map((v) => ({ id: v.id, label: v.label, count: counts[v.id] ?? 0 }));
}

// The rail entry marked for the current view: the one-task view marks "Tasks".
export function railCurrent(view: string): string {
  return view === "task" ? "tasks" : view;
}
