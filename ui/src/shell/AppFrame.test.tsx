import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../bridge/mock";
import { installMock } from "../bridge/mock";
import type { SessionStatus } from "../commands/generated";
import { App } from "./App";

// Two views that exist only here: the shell learns of them through the registry alone.
vi.mock("../views/registry", async (importOriginal) => {
  const real = await importOriginal<typeof import("../views/registry")>();
  const { invoke } = await import("../bridge/bridge");
  const { useCommand } = await import("../lib/useCommand");
  type View = (typeof real.views)[number];
  const receipts: View = {
    id: "receipts",
    label: "Receipts",
    rail: {
      order: 25,
      useCount: ({ view }) => useCommand(() => invoke("chat_threads", { account: "", agentId: "" }) as Promise<unknown[]>, [view]).data?.length ?? 0,
    },
    render: () => <p>Every receipt in one place.</p>,
    palette: (shell) => [
      { id: "make:receipt", label: "Scan a receipt", group: "Make", keywords: "photo", active: false, run: () => shell.show("receipts") },
    ],
  };
  const invoices: View = {
    id: "invoices",
    label: "Invoices",
    rail: { order: 200, section: "Money" },
    render: () => <p>Every invoice in one place.</p>,
  };
  return { ...real, views: [...real.views, receipts, invoices] };
});

const signedIn: SessionStatus = {
  signedIn: true,
  account: { org: { id: "org-1", name: null }, user: { id: "u-1", name: "Ada Byron", email: "ada@example.org", emails: [] }, scopes: [], client_id: "kelm-desktop" },
  offline: false,
  wantedScopes: [],
  localOnly: false,
};

function backendWith(threads: (call: number) => unknown): MockBackend {
  let call = 0;
  return installMock()
    .on("session", () => signedIn)
    .on("index_identity", () => ({ account: "acc-1", mailAccount: "mail-1", ownerEmails: [], mailbox: null }))
    .on("weather", () => ({ state: "clear", place: null }))
    .on("update_standing", () => ({ state: "current", version: "0.22.1", current: "0.22.1", notes: null, why: null }))
    .on("list_models", () => [])
    .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
    .on("model_routes", () => [])
    .on("note_view", () => null)
    .on("gap_count", () => 0)
    .on("ledger_counts", () => ({ suggestedMine: 0 }))
    .on("mail_accounts", () => [])
    .on("chat_threads", () => threads(call++));
}

async function renderApp() {
  render(<App />);
  await act(async () => {});
  return screen.getByRole("navigation", { name: "Kelm" });
}

const railLabels = (rail: HTMLElement) => [...rail.querySelectorAll(".nav-item .nav-label")].map((e) => e.textContent);

describe("a view given only through the registry", () => {
  it("sits in the rail at its place with its count, and shows when chosen", async () => {
    const backend = backendWith(() => ["t1", "t2"]);
    const rail = await renderApp();
    // No folder and no mailbox: the set-up entry leads the rail with its two open steps.
    expect(railLabels(rail).slice(0, 4)).toEqual(["Set up", "The day", "Receipts", "Mail"]);
    await waitFor(() => expect(within(rail).getByRole("button", { name: /Receipts/ }).textContent).toBe("Receipts2"));
    fireEvent.click(within(rail).getByRole("button", { name: /Receipts/ }));
    await act(async () => {});
    expect(screen.getByText("Every receipt in one place.")).toBeTruthy();
    expect(within(rail).getByRole("button", { name: /Receipts/ }).getAttribute("aria-current")).toBe("page");
    expect(backend.callsOf("note_view").at(-1)!.args.view).toBe("receipts");
  });

  it("draws a view of its own section in a group under that heading", async () => {
    backendWith(() => []);
    const rail = await renderApp();
    const groups = [...rail.querySelectorAll(".nav-group")];
    expect(groups).toHaveLength(2);
    expect(groups[1]!.querySelector(".nav-heading")!.textContent).toBe("Money");
    expect(within(groups[1] as HTMLElement).getByRole("button", { name: "Invoices" })).toBeTruthy();
    expect(railLabels(groups[0] as HTMLElement)).not.toContain("Invoices");
  });

  it("is offered by the palette under Go to and with its own entries", async () => {
    backendWith(() => []);
    await renderApp();
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const goTo = screen.getByRole("group", { name: "Go to" });
    expect(within(goTo).getByRole("button", { name: "Invoices" })).toBeTruthy();
    const make = screen.getByRole("group", { name: "Make" });
    fireEvent.click(within(make).getByRole("button", { name: "Scan a receipt" }));
    await act(async () => {});
    expect(screen.getByText("Every receipt in one place.")).toBeTruthy();
  });

  it("keeps its count when a later read fails", async () => {
    const backend = backendWith((call) => {
      if (call === 0) return ["t1", "t2", "t3"];
      throw "the chat store is locked";
    });
    const rail = await renderApp();
    await waitFor(() => expect(within(rail).getByRole("button", { name: /Receipts/ }).textContent).toBe("Receipts3"));
    fireEvent.click(within(rail).getByRole("button", { name: "Mail" }));
    await act(async () => {});
    expect(backend.callsOf("chat_threads")).toHaveLength(2);
    expect(within(rail).getByRole("button", { name: /Receipts/ }).textContent).toBe("Receipts3");
    expect(screen.queryByText("the chat store is locked")).toBeNull();
  });
});

describe("the rail's counts", () => {
  it("are read again when the founder comes back to the page, so another tab's changes show", async () => {
    let mine = 4;
    const backend = backendWith(() => []).on("ledger_counts", () => ({ suggestedMine: mine }));
    const rail = await renderApp();
    const suggested = () => within(rail).getByRole("button", { name: /^Suggested/ }).textContent;
    await waitFor(() => expect(suggested()).toBe("Suggested4"));
    // Another tab marked one done.
    mine = 3;
    const before = backend.callsOf("ledger_counts").length;
    fireEvent.focus(window);
    await waitFor(() => expect(suggested()).toBe("Suggested3"));
    expect(backend.callsOf("ledger_counts").length).toBe(before + 1);
    mine = 2;
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    await waitFor(() => expect(suggested()).toBe("Suggested2"));
  });
});

describe("a view reached from another", () => {
  // A rail entry by its label, whatever count it shows.
  const railButton = (rail: HTMLElement, label: string) => within(rail).getByRole("button", { name: new RegExp(`^${label}( \\d+)?$`) });
  const paletteRun = (group: string, name: string) => {
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    fireEvent.click(within(screen.getByRole("group", { name: group })).getByRole("button", { name }));
  };

  it("opens the chat with its composer focused, and the new agent's form, from wherever the founder is", async () => {
    backendWith(() => []);
    const rail = await renderApp();
    fireEvent.click(railButton(rail, "Agents"));
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Chat with Kelm" }));
    await act(async () => {});
    const chat = screen.getByRole("region", { name: "Chat with Kelm" });
    await waitFor(() => expect(chat.contains(document.activeElement) && document.activeElement instanceof HTMLTextAreaElement).toBe(true));
    expect(railButton(rail, "Chat").getAttribute("aria-current")).toBe("page");

    for (const from of ["Agents", "Mail"]) {
      fireEvent.click(railButton(rail, from));
      await act(async () => {});
      paletteRun("Make", "New agent");
      await act(async () => {});
      expect(screen.queryByRole("dialog", { name: "New agent" }), `from ${from}`).toBeTruthy();
      expect(railButton(rail, "Agents").getAttribute("aria-current")).toBe("page");
      fireEvent.keyDown(screen.getByRole("dialog", { name: "New agent" }), { key: "Escape" });
      await act(async () => {});
    }
  });
});
