import { describe, expect, it } from "vitest";
import type { PageTask } from "./tasks";
import { advanced, byListOrder, deadlineTag } from "./taskOrder";

const page = (over: Partial<PageTask>): PageTask => ({
  id: "t",
  title: "T",
  description: "",
  state: "open",
  assignee: { kind: "me" },
  priority: "normal",
  deadline: null,
  createdAt: "2026-03-01T00:00:00.000Z",
  source: null,
  doneAt: null,
  run: null,
  ...over,
});

describe("task order and tags", () => {
  it("orders by state, priority, deadline (earlier first, none last), then newest", () => {
    const tasks = [
      page({ id: "done", state: "done", priority: "high" }),
      page({ id: "low", priority: "low" }),
      page({ id: "none", createdAt: "2026-03-03T00:00:00.000Z" }),
      page({ id: "late", deadline: "2026-04-01" }),
      page({ id: "soon", deadline: "2026-03-02" }),
      page({ id: "high", priority: "high" }),
      page({ id: "older" }),
    ];
    expect([...tasks].sort(byListOrder).map((t) => t.id)).toEqual(["high", "soon", "late", "none", "older", "low", "done"]);
  });

  it("tags deadlines by days from today, and closed tasks not at all", () => {
    const cases: [string, string | null][] = [
      ["2026-03-07", "3d over"],
      ["2026-03-09", "yesterday"],
      ["2026-03-10", "today"],
      ["2026-03-11", "tomorrow"],
      ["2026-03-16", "6d"],
      ["2026-03-20", "1w"],
      ["2026-04-09", "1mo"],
    ];
    for (const [day, want] of cases) expect(deadlineTag(page({ deadline: day }), "2026-03-10")?.text ?? null).toBe(want);
    expect(deadlineTag(page({ deadline: "2026-03-09", state: "done" }), "2026-03-10")).toBeNull();
    expect(["open", "doing", "done", "dismissed"].map((s) => advanced(s as PageTask["state"]))).toEqual(["doing", "done", "open", "open"]);
  });
});
