import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import type { Session } from "../../commands/shell";
import type { CloudTask, PageTask } from "../../lib/tasks";
import { App } from "../../shell/App";
import { advanced, byListOrder, deadlineTag } from "./order";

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

const signedIn: Session = {
  signedIn: true,
  account: { org: { id: "org-1" }, user: { name: "Ada", email: "ada@example.org", emails: [] }, scopes: ["kelm.tasks.read"] },
  offline: false,
  wantedScopes: [],
  localOnly: false,
};

const cloud = (over: Partial<CloudTask>): CloudTask => ({
  id: "t1",
  title: "Send the deck",
  status: "todo",
  priority: 2,
  created_at: "2026-03-01T09:00:00.000Z",
  updated_at: "v1",
  ...over,
});

describe("the tasks view", () => {
  it("lists the feed by state, advances a task from its mark and adds one from the form", async () => {
    const mock = installMock()
      .on("session", () => signedIn)
      .on("index_identity", () => ({ account: "org-1", mailAccount: null, ownerEmails: [], mailbox: null }))
      .on("weather", () => ({ state: "clear", place: null }))
      .on("list_models", () => [])
      .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
      .on("model_routes", () => [])
      .on("agents_list", () => [])
      .on("tasks", () => ({ tasks: [cloud({}), cloud({ id: "t2", title: "Pay the lawyer", status: "done", updated_at: "w1" })], next_cursor: null }))
      .on("task_runs", () => [])
      .on("task_holders", () => [])
      .on("task_delegate", () => null)
      .on("patch_task", (args) => cloud({ status: (args.patch as { status: string }).status, updated_at: "v2" }))
      .on("create_task", (args) => cloud({ ...(args.task as object), status: "todo", updated_at: "c1" }));
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Tasks" }));
    const open = await screen.findByRole("button", { name: "Send the deck. Open. Click to advance." });
    expect(within(screen.getByRole("group", { name: "Filter by state" })).getByRole("button", { name: "Done 1" })).toBeTruthy();
    fireEvent.click(open);
    await screen.findByRole("button", { name: "Send the deck. Doing. Click to advance." });
    expect(mock.callsOf("patch_task")[0]!.args).toEqual({ id: "t1", patch: { status: "in_progress" }, ifMatch: "v1" });

    fireEvent.click(screen.getByRole("button", { name: /New task/ }));
    const form = screen.getByRole("dialog", { name: "New task" });
    const add = within(form).getByRole("button", { name: "Add task" }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(within(form).getByLabelText("Title"), { target: { value: "Call Ben" } });
    fireEvent.click(within(within(form).getByRole("group", { name: "Priority" })).getByRole("button", { name: "High" }));
    fireEvent.click(add);
    await waitFor(() => expect(screen.getByRole("button", { name: "Call Ben. Open. Click to advance." })).toBeTruthy());
    expect(mock.callsOf("create_task")[0]!.args.task).toMatchObject({ title: "Call Ben", priority: 1 });
    await act(async () => {});
  });
});
