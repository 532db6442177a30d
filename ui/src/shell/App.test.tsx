import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend } from "../bridge/mock";
import { setTransport } from "../bridge/bridge";
import { installMock } from "../bridge/mock";
import type { SessionStatus } from "../commands/generated";
import { App } from "./App";

afterEach(() => {
  vi.useRealTimers();
});

const signedIn: SessionStatus = {
  signedIn: true,
  account: { org: { id: "org-1", name: null }, user: { id: "u-1", name: "Ada Byron", email: "ada@example.org", emails: [] }, scopes: ["kelm.email.read"], client_id: "kelm-desktop" },
  offline: false,
  wantedScopes: ["kelm.email.read"],
  localOnly: false,
};

const localOnly: SessionStatus = { signedIn: false, account: null, offline: false, wantedScopes: [], localOnly: true };

function backendWith(session: SessionStatus | (() => unknown), extra: (b: MockBackend) => void = () => {}): MockBackend {
  const backend = installMock();
  backend
    .on("session", typeof session === "function" ? session : () => session)
    .on("index_identity", () => ({ account: "acc-1", mailAccount: "mail-1", ownerEmails: [], mailbox: null }))
    .on("weather", () => ({ state: "rain", place: "Porto" }))
    .on("update_standing", () => ({ state: "current", version: "0.22.1", current: "0.22.1", notes: null, why: null }))
    .on("list_models", () => ["qwen3:8b", "llama3.1:8b"])
    .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
    .on("model_routes", () => [])
    .on("note_view", () => null)
    .on("gap_count", () => 0)
    .on("ledger_counts", () => ({ suggestedMine: 0 }))
    .on("mail_accounts", () => []);
  extra(backend);
  return backend;
}

async function renderApp() {
  const view = render(<App />);
  await act(async () => {});
  return view;
}

describe("screens", () => {
  it("shows the waiting sky until the first session read ends, then the application", async () => {
    const backend = backendWith(() => new Promise(() => {}));
    const { container } = await renderApp();
    expect(container.querySelector(".waiting")).not.toBeNull();
    expect(screen.queryByRole("navigation", { name: "Kelm" })).toBeNull();
    const call = backend.callsOf("session")[0]!;
    await act(async () => backend.answer(call.id, signedIn));
    expect(screen.getByRole("navigation", { name: "Kelm" })).toBeTruthy();
    expect(document.documentElement.getAttribute("data-weather")).toBe("rain");
  });

  it("shows the signed-out screen and a sign-in failure as text", async () => {
    backendWith(signedInAs(false), (b) =>
      b.on("sign_in", () => {
        throw "<b>the browser could not be opened</b>";
      }),
    );
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("<b>the browser could not be opened</b>"));
    expect(screen.getByRole("alert").querySelector("b")).toBeNull();
  });

  it("says a sign-in return without ok or error did not complete", async () => {
    const backend = backendWith(signedInAs(false));
    await renderApp();
    await act(async () => backend.emit("kelm://signed-in", { ok: false }));
    expect(screen.getByRole("alert").textContent).toBe("Sign-in did not complete.");
  });

  it("reads the session again on a successful sign-in and brings the application up", async () => {
    let signed = false;
    const backend = backendWith(() => (signed ? signedIn : signedInAs(false)()));
    await renderApp();
    signed = true;
    await act(async () => backend.emit("kelm://signed-in", { ok: true }));
    await waitFor(() => expect(screen.getByRole("navigation", { name: "Kelm" })).toBeTruthy());
  });

  it("shows the signed-out screen with the error when sign_out fails", async () => {
    backendWith(signedIn, (b) =>
      b.on("sign_out", () => {
        throw "the system keyring is locked";
      }),
    );
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: /Ada Byron/ }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Create account" })).toBeTruthy());
    expect(screen.getByRole("alert").textContent).toBe("the system keyring is locked");
  });
});

function signedInAs(value: boolean) {
  return () => ({ ...signedIn, signedIn: value, account: value ? signedIn.account : null });
}

describe("rail and routing", () => {
  it("notes every view change", async () => {
    const backend = backendWith(signedIn);
    await renderApp();
    expect(backend.callsOf("note_view").map((c) => c.args.view)).toEqual(["day"]);
    fireEvent.click(screen.getByRole("button", { name: "Calendar" }));
    await act(async () => {});
    expect(backend.callsOf("note_view").map((c) => c.args.view)).toEqual(["day", "calendar"]);
    expect(screen.getByRole("button", { name: "Calendar" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("heading", { level: 1, name: "The calendar" })).toBeTruthy();
    // The rail counts the starter folder and board.
    fireEvent.click(screen.getByRole("button", { name: "Artifacts 2" }));
    await act(async () => {});
    expect(backend.callsOf("note_view").map((c) => c.args.view)).toEqual(["day", "calendar", "artifacts"]);
    expect(screen.getByRole("tree", { name: "Boards and docs" })).toBeTruthy();
  });

  it("shows Questions with the open-question count and not without", async () => {
    backendWith(signedIn, (b) => b.on("gap_count", () => 3));
    await renderApp();
    const rail = screen.getByRole("navigation", { name: "Kelm" });
    await waitFor(() => expect(within(rail).getByRole("button", { name: /Questions/ }).textContent).toBe("Questions3"));
  });

  it("has no Questions entry with no open questions and no new-task button in local-only mode", async () => {
    backendWith(localOnly);
    await renderApp();
    const rail = screen.getByRole("navigation", { name: "Kelm" });
    expect(within(rail).queryByRole("button", { name: /Questions/ })).toBeNull();
    expect(screen.queryByRole("button", { name: /New task/ })).toBeNull();
  });

  it("routes notification clicks", async () => {
    const backend = backendWith(signedIn);
    await renderApp();
    await act(async () => backend.emit("kelm://notice-open", "quest:  q-17 "));
    expect(screen.getByRole("button", { name: "Quests" }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => backend.emit("kelm://notice-open", "thread:"));
    expect(screen.getByRole("button", { name: "Quests" }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => backend.emit("kelm://notice-open", "settings"));
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-pressed")).toBe("true");
    await act(async () => backend.emit("kelm://notice-open", "thread:acc|topic:budget"));
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("button", { name: "Mail" }).getAttribute("aria-pressed")).toBe("true");
  });

  it("brings a notified quest forward once, and again on a new click", async () => {
    const quest = (id: string, title: string) => ({ id, title, goal: title, folder: `/q/${id}`, status: "running", maxRuns: 20 });
    const backend = backendWith(signedIn, (b) =>
      b
        .on("quest_list", () => [quest("q-1", "Seed funds"), quest("q-17", "Office lease")])
        .on("quest_runs", () => [])
        .on("quest_outputs", () => []),
    );
    await renderApp();
    const rail = screen.getByRole("navigation", { name: "Kelm" });
    const selected = async () => {
      const list = await screen.findByRole("list", { name: "Quests" });
      await waitFor(() => expect(within(list).getAllByRole("button")).toHaveLength(2));
      return within(list)
        .getAllByRole("button")
        .filter((row) => row.getAttribute("aria-current") === "true")
        .map((row) => row.querySelector(".quest-title")?.textContent);
    };
    await act(async () => backend.emit("kelm://notice-open", "quest:  q-17 "));
    await waitFor(async () => expect(await selected()).toEqual(["Office lease"]));

    fireEvent.click(within(rail).getByRole("button", { name: "Mail" }));
    fireEvent.click(within(rail).getByRole("button", { name: "Quests" }));
    await waitFor(async () => expect(await selected()).toEqual(["Seed funds"]));

    fireEvent.click(within(rail).getByRole("button", { name: "Mail" }));
    await act(async () => backend.emit("kelm://notice-open", "quest:q-17"));
    await waitFor(async () => expect(await selected()).toEqual(["Office lease"]));
  });

  it("stops listening when the application goes away", async () => {
    const backend = backendWith(signedIn);
    const { unmount } = await renderApp();
    expect(backend.listenerCount("kelm://notice-open")).toBe(1);
    unmount();
    await act(async () => {});
    expect(backend.listenerCount("kelm://notice-open")).toBe(0);
    expect(backend.listenerCount("kelm://signed-in")).toBe(0);
    expect(backend.listenerCount("kelm://pass-ran")).toBe(0);
  });
});

describe("keyboard and palette", () => {
  it("toggles the palette with Ctrl+K and runs the chosen entry", async () => {
    const backend = backendWith(signedIn);
    await renderApp();
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const search = screen.getByRole("textbox", { name: "Search commands" });
    fireEvent.change(search, { target: { value: "chat kelm" } });
    fireEvent.click(screen.getByRole("button", { name: "Chat with Kelm Chief of staff" }));
    await act(async () => {});
    expect(screen.queryByRole("textbox", { name: "Search commands" })).toBeNull();
    expect(backend.callsOf("note_view").at(-1)!.args.view).toBe("chat");
    expect(window.localStorage.getItem("kelm.activeAgent")).toBe('"kelm"');
    fireEvent.keyDown(document, { key: "K", metaKey: true });
    fireEvent.change(screen.getByRole("textbox", { name: "Search commands" }), { target: { value: " zebra " } });
    // Nothing of the palette's own matches: what is typed is looked for in the mail.
    const entries = [...document.querySelectorAll(".palette-entry")].map((e) => e.textContent);
    expect(entries).toEqual(["Search mail for “zebra”"]);
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    expect(screen.queryByRole("textbox", { name: "Search commands" })).toBeNull();
  });

  it("finds in the mail whatever is typed: Enter on its entry searches all mail for it", async () => {
    const backend = backendWith(signedIn);
    backend.on("index_mailbox", () => []);
    await renderApp();
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const search = screen.getByRole("textbox", { name: "Search commands" });
    fireEvent.change(search, { target: { value: "Raj" } });
    expect(screen.getByRole("button", { name: "Search mail for “Raj”" })).toBeTruthy();
    fireEvent.keyDown(search, { key: "Enter" });
    await waitFor(() => expect(backend.callsOf("index_mailbox").some((c) => (c.args.filter as { query?: string }).query === "Raj")).toBe(true));
    expect(screen.queryByRole("textbox", { name: "Search commands" })).toBeNull();
    expect(backend.callsOf("note_view").at(-1)!.args.view).toBe("mail");
  });

  it("takes the focus from a text field on Escape outside any dialog, and leaves Escape to an open dialog", async () => {
    backendWith(signedIn);
    await renderApp();
    const field = document.createElement("input");
    document.body.appendChild(field);
    field.focus();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(document.activeElement).not.toBe(field);

    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const search = screen.getByRole("textbox", { name: "Search commands" });
    expect(document.activeElement).toBe(search);
    fireEvent.keyDown(search, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Search commands" })).toBeNull();
    field.remove();
  });

  it("opens empty however it was last closed, so what is typed next is all the search holds", async () => {
    backendWith(signedIn);
    await renderApp();
    const closings: [string, () => void][] = [
      ["Escape", () => fireEvent.keyDown(screen.getByRole("textbox", { name: "Search commands" }), { key: "Escape" })],
      ["Ctrl+K", () => fireEvent.keyDown(document, { key: "k", ctrlKey: true })],
    ];
    for (const [name, close] of closings) {
      fireEvent.keyDown(document, { key: "k", ctrlKey: true });
      fireEvent.change(screen.getByRole("textbox", { name: "Search commands" }), { target: { value: "zebra" } });
      close();
      expect(screen.queryByRole("textbox", { name: "Search commands" }), name).toBeNull();
      fireEvent.keyDown(document, { key: "k", ctrlKey: true });
      const search = screen.getByRole("textbox", { name: "Search commands" }) as HTMLInputElement;
      expect(search.value, name).toBe("");
      expect(screen.queryByText("Search mail for “zebra”"), name).toBeNull();
      fireEvent.keyDown(search, { key: "Escape" });
    }
  });
});

describe("account row", () => {
  it("asks to sign in again naming what the session cannot do", async () => {
    backendWith({
      ...signedIn,
      account: { ...signedIn.account!, scopes: [] },
      wantedScopes: ["kelm.email.read", "kelm.chat", "kelm.tasks.write", "kelm.sync.read"],
    });
    await renderApp();
    expect(screen.getByRole("button", { name: /Ada Byron/ }).getAttribute("title")).toBe(
      "Sign in again: Kelm cannot read your mail, talk with you and 2 more with this session",
    );
  });

  it("in local-only mode names the machine, tags it, and offers no sign-out", async () => {
    backendWith(localOnly, (b) =>
      b.on("index_identity", () => ({
        account: "acc-1",
        mailAccount: "mail-1",
        ownerEmails: [],
        mailbox: { name: null, address: "jane.mary-smith@example.org" },
      })),
    );
    await renderApp();
    const row = await screen.findByRole("button", { name: /Jane Mary Smith/ });
    fireEvent.click(row);
    expect(screen.getByText("on this machine")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
    expect(screen.getByText("Porto · rain")).toBeTruthy();
  });

  it("chooses a route for all actions and reads the route rows again", async () => {
    const backend = backendWith(signedIn, (b) =>
      b.on("set_ai_all", (args) => ({
        actions: [{ id: "chat", label: "Chat", blurb: "", allowed: [], locked: null, route: args.route, model: args.model, needsChoice: false }],
        claude: null,
        openai: null,
      })),
    );
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: /Ada Byron/ }));
    fireEvent.click(screen.getByRole("button", { name: "Claude" }));
    fireEvent.click(screen.getByRole("button", { name: "Sonnet 5.5" }));
    await waitFor(() => expect(backend.callsOf("set_ai_all")).toHaveLength(1));
    expect(backend.callsOf("set_ai_all")[0]!.args).toEqual({ route: "claude", model: "claude-sonnet-5-5" });
    await waitFor(() => expect(backend.callsOf("model_routes")).toHaveLength(2));
  });
});

describe("account menu", () => {
  it("shows the attached folder, and closes on Escape handing the focus back to the row", async () => {
    window.localStorage.setItem("kelm.workspace", JSON.stringify("/home/jane/Company"));
    const backend = backendWith(localOnly, (b) =>
      b.on("attach_workspace", (args) => ({ path: args.path, docs: 2, readable: 500, readableCapped: true, claude: true })),
    );
    await renderApp();
    expect(backend.callsOf("attach_workspace")[0]!.args.path).toBe("/home/jane/Company");
    const row = screen.getByRole("button", { name: /This machine/ });
    fireEvent.click(row);
    const menu = screen.getByRole("dialog", { name: "Account" });
    expect(menu.parentElement!.parentElement).toBe(document.body);
    expect(within(menu).getByText("Company").getAttribute("title")).toBe("/home/jane/Company");
    expect(within(menu).getByText("500+ files Kelm can read")).toBeTruthy();
    expect(within(menu).getByText("Claude is on call")).toBeTruthy();
    expect(menu.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Account" })).toBeNull();
    expect(document.activeElement).toBe(row);
    fireEvent.click(row);
    fireEvent.click(screen.getByRole("button", { name: "Detach" }));
    expect(window.localStorage.getItem("kelm.workspace")).toBe("null");
    expect(screen.getByText("Attach a folder…")).toBeTruthy();
  });

  it("shows a refused route choice", async () => {
    backendWith(localOnly, (b) =>
      b.on("set_ai_all", () => {
        throw "set_ai_all is not available yet";
      }),
    );
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: /This machine/ }));
    // Local-only mode offers no route to Kelm's servers.
    expect(screen.queryByRole("button", { name: "Kelm AI" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^Claude/ }));
    fireEvent.click(within(screen.getByRole("group", { name: "Claude models" })).getByRole("button", { name: "Default" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("set_ai_all is not available yet"));
  });
});

describe("a page without the program", () => {
  it("says it is not connected and why, with nothing to press", async () => {
    setTransport(null);
    const { container } = await renderApp();
    expect(screen.getByRole("heading", { name: "This page is not connected to Kelm." })).toBeTruthy();
    expect(screen.getByText("This address has no key to Kelm in it.")).toBeTruthy();
    expect(container.querySelectorAll("button")).toHaveLength(0);
  });
});

describe("background reads", () => {
  it("marks the model server down when list_models fails and up when it answers again", async () => {
    let answering = false;
    backendWith(signedIn, (b) =>
      b.on("list_models", () => {
        if (!answering) throw "Ollama is not running";
        return ["qwen3:8b"];
      }),
    );
    const { container } = await renderApp();
    expect(container.querySelector(".account-row .health")!.className).toBe("health health-down");
    answering = true;
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(container.querySelector(".account-row .health")!.className).toBe("health health-up");
    expect(screen.queryByText("Ollama is not running")).toBeNull();
  });

  it("takes the empty identity when index_identity fails after a pass, and the answer after the next", async () => {
    let failing = false;
    const backend = backendWith(localOnly, (b) =>
      b.on("index_identity", () => {
        if (failing) throw "cannot open index: disk full";
        return { account: "acc-1", mailAccount: "mail-1", ownerEmails: [], mailbox: { name: "Jane Smith", address: "jane@example.org" } };
      }),
    );
    await renderApp();
    expect(screen.getByRole("button", { name: /Jane Smith/ })).toBeTruthy();
    failing = true;
    await act(async () => backend.emit("kelm://pass-ran", ["mail"]));
    expect(screen.getByRole("button", { name: /This machine/ })).toBeTruthy();
    failing = false;
    await act(async () => backend.emit("kelm://pass-ran", ["mail"]));
    expect(screen.getByRole("button", { name: /Jane Smith/ })).toBeTruthy();
  });
});

describe("timers", () => {
  it("reads the weather every 30 minutes and stops every timer when the page goes away", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    const backend = backendWith(signedIn);
    const { unmount } = render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(backend.callsOf("weather")).toHaveLength(1);
    expect(backend.callsOf("update_standing")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30 * 60_000);
    });
    expect(backend.callsOf("weather")).toHaveLength(2);
    expect(backend.callsOf("update_standing")).toHaveLength(2);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("repeats the update check on focus only five minutes after the last one started", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
    const backend = backendWith(signedIn);
    render(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(backend.callsOf("update_standing")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4 * 60_000);
    });
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(backend.callsOf("update_standing")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * 60_000);
      window.dispatchEvent(new Event("focus"));
    });
    expect(backend.callsOf("update_standing")).toHaveLength(2);
  });
});
