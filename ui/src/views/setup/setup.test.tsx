import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installMock } from "../../bridge/mock";
import type { AiConfig, MailAccount, SessionStatus } from "../../commands/generated";
import { App } from "../../shell/App";
import type { SetupInputs } from "./SetupView";
import { SetupView } from "./SetupView";
import type { LocalModelStatus } from "../../commands/generated";
import type { QuestAgent, SetupFacts } from "./steps";
import { autoOpen, nextPoll, questAgent, readerButton, stepStates, stillToDo, workPercent } from "./steps";

const status = (over: Partial<LocalModelStatus> = {}): LocalModelStatus => ({
  installed: true,
  running: true,
  model: null,
  canInstall: true,
  remote: false,
  work: null,
  error: null,
  ...over,
});

const ready = [{ route: "local" as const, ready: true, why: null, models: [] }];
const known: SetupFacts = { folder: false, routes: ready, mailboxes: 0, reader: status() };

describe("set-up steps", () => {
  it("count only open steps: a folder still being checked is neither open nor done", () => {
    const checking = { ...known, folder: null };
    expect(stepStates(checking).folder).toBe("unknown");
    expect(stillToDo(checking)).toBe(2);
    expect(stillToDo(known)).toBe(3);
    expect(stillToDo({ folder: true, routes: ready, mailboxes: 2, reader: status({ model: "llama3.1:8b" }) })).toBe(0);
  });

  it("a route list with no ready row is open, an empty one unknown", () => {
    expect(stepStates({ ...known, routes: [{ route: "local", ready: false, why: "off", models: [] }] }).destination).toBe("open");
    expect(stepStates({ ...known, routes: null }).destination).toBe("unknown");
  });

  it("open the view by itself only from the day view, once everything is known", () => {
    const cases: { facts: SetupFacts; inside: boolean; dismissed: boolean; view: string; want: string }[] = [
      { facts: known, inside: true, dismissed: false, view: "day", want: "open" },
      { facts: known, inside: true, dismissed: false, view: "mail", want: "spent" },
      { facts: { ...known, folder: null }, inside: true, dismissed: false, view: "day", want: "wait" },
      { facts: known, inside: true, dismissed: true, view: "day", want: "wait" },
      { facts: known, inside: false, dismissed: false, view: "day", want: "wait" },
    ];
    for (const c of cases) expect(autoOpen(c.facts, c.inside, c.dismissed, c.view)).toBe(c.want);
  });

  it("offer the reader's button by its state", () => {
    expect(readerButton(status())?.label).toBe("Download the model");
    expect(readerButton(status({ running: false }))?.label).toBe("Turn Ollama on");
    expect(readerButton(status({ installed: false, running: false }))?.label).toBe("Install Ollama");
    expect(readerButton(status({ installed: false, running: false, canInstall: false }))).toEqual({
      label: "Get Ollama…",
      action: "get",
    });
    expect(readerButton(status({ remote: true, running: false }))).toBeNull();
    expect(readerButton(status({ work: { phase: "pulling", done: 1, total: 2 } }))).toBeNull();
    expect(readerButton(null)).toBeNull();
  });

  it("poll fast while work runs and stop once the reader is ready", () => {
    expect(nextPoll(status({ work: { phase: "downloading", done: null, total: null } }))).toBe(1500);
    expect(nextPoll(status())).toBe(5000);
    expect(nextPoll(status({ model: "gemma3:4b" }))).toBeNull();
    // While the set-up view shows a ready reader it keeps looking, slowly.
    expect(nextPoll(status({ model: "gemma3:4b" }), true)).toBe(10_000);
    expect(nextPoll(status(), true)).toBe(5000);
    expect(workPercent({ phase: "pulling", done: 5, total: 0 })).toBeNull();
    expect(workPercent({ phase: "pulling", done: 2, total: 3 })).toBe(66);
    expect(workPercent({ phase: "pulling", done: 9, total: 3 })).toBe(100);
  });
});

const nothing = () => {};
function inputs(facts: SetupFacts): SetupInputs {
  return {
    email: "ada@example.org",
    localOnly: false,
    facts,
    folder: null,
    attaching: false,
    folderError: null,
    chatRoute: "local",
    attach: nothing,
    pickRoute: nothing,
    connectMail: nothing,
    setUpReader: nothing,
    getReader: nothing,
    dismiss: nothing,
  };
}

// The AI configuration as ai_config answers it, with quests on `route` and each provider's agent
// found or not and set to its agent or its key.
function aiConfig(route: "claude" | "openai", claude: { cli: string | null; api?: boolean }, codex: { cli: string | null } = { cli: null }): AiConfig {
  const provider = (name: "claude" | "openai", cli: string | null, api: boolean) => ({
    provider: name,
    flavour: api ? ("api" as const) : ("cli" as const),
    cliPath: cli,
    cliSource: "auto",
    cliProblem: null,
    hasKey: false,
    capPerDay: null,
    usedToday: 0,
    ready: cli !== null,
    why: null,
  });
  return {
    actions: [
      { id: "quests", label: "Quests", blurb: "", allowed: ["claude", "openai"], locked: null, route, model: null, needsChoice: false },
    ],
    claude: provider("claude", claude.cli, claude.api ?? false),
    openai: provider("openai", codex.cli, false),
  } as unknown as AiConfig;
}

describe("what quests need, beside the route that answers", () => {
  it("is read from where quests run and whether its agent is here", () => {
    const cases: { name: string; config: AiConfig | null; want: Partial<QuestAgent> | null }[] = [
      { name: "not known yet", config: null, want: null },
      { name: "claude missing", config: aiConfig("claude", { cli: null }), want: { agent: "Claude CLI", state: "missing", other: "OpenAI" } },
      { name: "claude here", config: aiConfig("claude", { cli: "/usr/bin/claude" }), want: { agent: "Claude CLI", state: "ready" } },
      { name: "claude on its key", config: aiConfig("claude", { cli: "/usr/bin/claude", api: true }), want: { state: "api", provider: "Claude" } },
      { name: "codex missing, claude here", config: aiConfig("openai", { cli: "/usr/bin/claude" }), want: { agent: "Codex CLI", state: "missing", install: "npm i -g @openai/codex" } },
    ];
    for (const c of cases) {
      const got = questAgent(c.config);
      if (c.want === null) expect(got, c.name).toBeNull();
      else expect(got, c.name).toMatchObject(c.want);
    }
  });

  it("is not ticked while the agent is missing, and says what to install", () => {
    const { rerender } = render(<SetupView {...inputs(known)} quests={questAgent(aiConfig("claude", { cli: null }))} />);
    const line = screen.getByRole("group", { name: "Quests" });
    expect(within(line).queryByRole("img", { name: "Done" })).toBeNull();
    expect(within(line).getByRole("img", { name: "Not ready" })).toBeTruthy();
    expect(line.textContent).toBe(
      "!Quests run in the Claude CLI, which is not installed on this computer, so no quest can start. Install it, or choose OpenAI for quests in Integrations › AI: npm i -g @anthropic-ai/claude-code",
    );
    rerender(<SetupView {...inputs(known)} quests={questAgent(aiConfig("claude", { cli: "/usr/bin/claude" }))} />);
    const here = screen.getByRole("group", { name: "Quests" });
    expect(within(here).getByRole("img", { name: "Done" })).toBeTruthy();
    expect(here.textContent).toBe("✓Quests run in the Claude CLI, found on this computer.");
  });
});

describe("the set-up view", () => {
  it("shows the pull to llama3.1 only for a gemma3 reader", () => {
    const { rerender } = render(<SetupView {...inputs({ ...known, reader: status({ model: "gemma3:4b" }) })} />);
    expect(screen.getByText("ollama pull llama3.1")).toBeTruthy();
    rerender(<SetupView {...inputs({ ...known, reader: status({ model: "llama3.1:8b" }) })} />);
    expect(screen.queryByText("ollama pull llama3.1")).toBeNull();
    expect(screen.getByText("llama3.1:8b")).toBeTruthy();
  });

  it("draws an indeterminate bar and no percentage while pulling with no total", () => {
    render(<SetupView {...inputs({ ...known, reader: status({ work: { phase: "pulling", done: 0, total: 0 } }) })} />);
    expect(screen.getByText("Downloading the model Kelm reads with…")).toBeTruthy();
    const bar = screen.getByRole("progressbar");
    expect(bar.classList.contains("progress-unknown")).toBe(true);
    expect(bar.getAttribute("aria-valuenow")).toBeNull();
  });

  it("with everything done says Kelm is yours and has no foot", () => {
    const done: SetupFacts = { folder: true, routes: ready, mailboxes: 1, reader: status({ model: "llama3.1:8b" }) };
    const p = { ...inputs(done), folder: { path: "/home/ada/work", docs: 0, readable: 1, readableCapped: false, claude: false } };
    render(<SetupView {...p} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Kelm is yours.");
    expect(screen.getByText("1 file Kelm can read")).toBeTruthy();
    expect(screen.queryByText("Not now — take this out of my rail")).toBeNull();
  });

  it("keeps the start-up download's failure to itself until the founder asks for the set-up", () => {
    const failed = "could not download gemma3:4b: Ollama is not installed on this computer. Set up can install it in one click.";
    const setUpReader = vi.fn();
    const facts = { ...known, reader: status({ installed: false, running: false, canInstall: true, error: failed }) };
    render(<SetupView {...inputs(facts)} setUpReader={setUpReader} />);
    expect(screen.queryByText(failed)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Install Ollama" }));
    expect(setUpReader).toHaveBeenCalledTimes(1);
    expect(screen.getByText(failed)).toBeTruthy();
  });

  it("in a build that cannot install, offers only the way by hand, and shows a refusal at its step", () => {
    const absent = { ...known, reader: status({ installed: false, running: false, canInstall: false }) };
    const refused = "This build of Kelm has no published checksum to check a downloaded Ollama against, so it does not install it.";
    const { rerender } = render(<SetupView {...inputs(absent)} />);
    expect(screen.queryByText(/Installing takes one click/)).toBeNull();
    expect(screen.getByText(/this build of Kelm cannot install for you/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install Ollama" })).toBeNull();
    expect(screen.getByRole("button", { name: "Get Ollama…" })).toBeTruthy();
    rerender(<SetupView {...inputs(absent)} readerRefusal={refused} />);
    const step = screen.getByText(refused).closest(".setup-step")!;
    expect(within(step as HTMLElement).getByRole("heading").textContent).toBe("Your mail, read on this computer");
    expect(screen.getByRole("status").textContent).toBe(refused);
    const route = "Agents can't run on Kelm AI.";
    rerender(<SetupView {...inputs(absent)} routeRefusal={route} />);
    const routeStep = screen.getByText(route).closest(".setup-step")!;
    expect(within(routeStep as HTMLElement).getByRole("heading").textContent).toBe("Somewhere to think");
  });

  it("offers no route to Kelm's servers in local-only mode", () => {
    const routes = [
      { route: "kelm" as const, ready: false, why: "Not signed in to Kelm.", models: [] },
      { route: "local" as const, ready: true, why: null, models: [] },
    ];
    const { rerender } = render(<SetupView {...inputs({ ...known, routes })} localOnly />);
    expect(screen.queryByText(/Kelm Cloud/)).toBeNull();
    expect(screen.queryByText("Not signed in to Kelm.")).toBeNull();
    rerender(<SetupView {...inputs({ ...known, routes })} />);
    expect(screen.getByText(/Kelm Cloud/)).toBeTruthy();
  });

  // Serve mode's page is open in a browser: it cannot show the computer's folders, and the
  // program's own opening of an address may land on a terminal nobody watches.
  it.each([
    ["in the program's window", false],
    ["in serve mode", true],
  ])("offers a folder and the way to get Ollama that work %s", (_, serve) => {
    const attach = vi.fn();
    const attachPath = vi.fn();
    const getReader = vi.fn();
    const absent = { ...known, reader: status({ installed: false, running: false, canInstall: false }) };
    render(<SetupView {...inputs(absent)} serve={serve} attach={attach} attachPath={attachPath} getReader={getReader} />);
    const step = screen.getByRole("heading", { name: "A folder to work in" }).closest(".setup-step") as HTMLElement;
    const reader = screen.getByRole("heading", { name: "Your mail, read on this computer" }).closest(".setup-step") as HTMLElement;
    if (!serve) {
      fireEvent.click(within(step).getByRole("button", { name: "Choose a folder…" }));
      expect(attach).toHaveBeenCalledTimes(1);
      expect(within(step).queryByRole("textbox")).toBeNull();
      fireEvent.click(within(reader).getByRole("button", { name: "Get Ollama…" }));
      expect(getReader).toHaveBeenCalledTimes(1);
      expect(reader.textContent).not.toContain("on the computer Kelm runs on");
      return;
    }
    expect(within(step).queryByRole("button", { name: "Choose a folder…" })).toBeNull();
    const path = within(step).getByRole("textbox", { name: "Folder path on the computer Kelm runs on" });
    const button = within(step).getByRole("button", { name: "Attach" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(path, { target: { value: "  /home/ada/work " } });
    fireEvent.click(button);
    expect(attachPath).toHaveBeenCalledWith("/home/ada/work");
    expect(attach).not.toHaveBeenCalled();
    expect(within(reader).queryByRole("button", { name: "Get Ollama…" })).toBeNull();
    const link = within(reader).getByRole("link", { name: "Get Ollama…" });
    expect(link.getAttribute("href")).toBe("https://ollama.com/download");
    expect(link.getAttribute("target")).toBe("_blank");
    expect(reader.textContent).toContain("install it on the computer Kelm runs on");
  });

  it("draws the command names in a route's reason as code", () => {
    const routes = [{ route: "local" as const, ready: false, why: "Ollama is running but has no models. Try `ollama pull gemma3:4b`.", models: [] }];
    render(<SetupView {...inputs({ ...known, routes })} />);
    const why = screen.getByText(/^Ollama is running but has no models\./);
    expect(why.textContent).not.toContain("`");
    expect(why.querySelector("code")?.textContent).toBe("ollama pull gemma3:4b");
  });

  it("makes the first open step's button the primary one", () => {
    render(<SetupView {...inputs({ ...known, folder: true, reader: status({ running: false }) })} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("2 things and Kelm is yours.");
    expect(screen.getByRole("button", { name: "Connect a mailbox…" }).className).toBe("primary");
    expect(screen.getByRole("button", { name: "Turn Ollama on" }).className).toBe("secondary");
  });
});

const localOnly: SessionStatus = { signedIn: false, account: null, offline: false, wantedScopes: [], localOnly: true };

function backend(reader: () => LocalModelStatus) {
  return installMock()
    .on("session", () => localOnly)
    .on("index_identity", () => null)
    .on("weather", () => ({ state: "clear", place: null }))
    .on("update_standing", () => ({ state: "current", version: "0.22.1", current: "0.22.1", notes: null, why: null }))
    .on("list_models", () => [])
    .on("ai_config", () => ({ actions: [], claude: null, openai: null }))
    .on("model_routes", () => [{ route: "local", ready: false, why: "Ollama is off." }])
    .on("note_view", () => null)
    .on("mail_accounts", () => [])
    .on("agents_list", () => [])
    .on("ollama_status", reader)
    .on("setup_ollama", () => null);
}

describe("the set-up entry of the page shell", () => {
  it("opens by itself once everything is known, and after dismissal the palette offers it with the count", async () => {
    backend(() => status({ running: false }));
    render(<App />);
    const rail = await screen.findByRole("navigation", { name: "Kelm" });
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("4 things and Kelm is yours."));
    expect(within(rail).getByRole("button", { name: /Set up/ }).textContent).toBe("Set up4");

    fireEvent.click(screen.getByRole("button", { name: "Not now — take this out of my rail" }));
    await act(async () => {});
    expect(within(rail).queryByRole("button", { name: /Set up/ })).toBeNull();
    expect(window.localStorage.getItem("kelm.setupDismissed")).toBe("true");
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const goTo = screen.getByRole("group", { name: "Go to" });
    expect(within(goTo).getByRole("button", { name: /Set up/ }).textContent).toContain("4 still to do");
  });

  it("stays out of the rail in a later page life once dismissed, while the palette still offers it", async () => {
    backend(() => status({ running: false }));
    const first = render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Not now — take this out of my rail" }));
    await act(async () => {});
    first.unmount();

    render(<App />);
    const rail = await screen.findByRole("navigation", { name: "Kelm" });
    await waitFor(() => expect(within(rail).getByRole("button", { name: /The day/ })).toBeTruthy());
    fireEvent.keyDown(document, { key: "k", ctrlKey: true });
    const goTo = screen.getByRole("group", { name: "Go to" });
    await waitFor(() => expect(within(goTo).getByRole("button", { name: /Set up/ }).textContent).toContain("4 still to do"));
    expect(within(rail).queryByRole("button", { name: /Set up/ })).toBeNull();
    // Everything is known and steps remain, yet it does not open by itself again.
    expect(screen.queryByRole("heading", { level: 1, name: "4 things and Kelm is yours." })).toBeNull();
  });

  it("counts a mailbox connected in Integrations once the sheet closes, and keeps the count when a later read fails", async () => {
    const accounts: MailAccount[] = [];
    let locked = false;
    const mock = backend(() => status({ running: false }))
      .on("mail_accounts", () => {
        if (locked) throw "The index is busy; try again in a moment.";
        return [...accounts];
      })
      .on("integrations_status", () => [])
      .on("pass_status", () => [])
      .on("mail_sync_local", () => [])
      .on("mail_connect_imap", () => {
        accounts.push({ id: "m-1", provider: "imap", address: "ada@example.org", lastSyncAt: null, imapHost: "imap.example.org" });
        return null;
      });
    render(<App />);
    const rail = await screen.findByRole("navigation", { name: "Kelm" });
    const entry = () => within(rail).getByRole("button", { name: /Set up/ });
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("4 things and Kelm is yours."));
    expect(entry().textContent).toBe("Set up4");

    fireEvent.click(screen.getByRole("button", { name: "Connect a mailbox…" }));
    const sheet = await screen.findByRole("dialog", { name: "Integrations" });
    fireEvent.change(within(sheet).getByLabelText("Email address"), { target: { value: "ada@example.org" } });
    fireEvent.change(within(sheet).getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.change(within(sheet).getByLabelText("IMAP server"), { target: { value: "imap.example.org" } });
    fireEvent.click(within(sheet).getByRole("button", { name: "Connect mailbox" }));
    await within(sheet).findByRole("list", { name: "Connected mailboxes" });
    // The step is not ticked behind the sheet: the founder sees it once the sheet is gone.
    expect(entry().textContent).toBe("Set up4");

    fireEvent.keyDown(document, { key: "Escape" });
    await waitFor(() => expect(entry().textContent).toBe("Set up3"));
    expect(screen.queryByRole("dialog", { name: "Integrations" })).toBeNull();
    expect(screen.getByText("1 connected. Bodies are indexed here and stay here.")).toBeTruthy();

    locked = true;
    const reads = mock.callsOf("mail_accounts").length;
    fireEvent.click(within(rail.closest(".rail") as HTMLElement).getByRole("button", { name: "Integrations" }));
    fireEvent.click(within(await screen.findByRole("dialog", { name: "Integrations" })).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(mock.callsOf("mail_accounts").length).toBeGreaterThan(reads));
    await act(async () => {});
    expect(entry().textContent).toBe("Set up3");
    expect(screen.getByText("1 connected. Bodies are indexed here and stay here.")).toBeTruthy();
  });

  it("sets the reader up and reads the status again, showing the set-up's refusal at its step", async () => {
    // The server answers as started only once the set-up was asked for: the view reads the status
    // again on its own too (when it comes on screen), and those reads must not look like a start.
    let asked = false;
    const mock = backend(() => (asked ? status({ work: { phase: "starting", done: null, total: null } }) : status({ running: false })));
    mock.on("setup_ollama", () => {
      asked = true;
      throw "Ollama would not start.";
    });
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Turn Ollama on" }));
    await waitFor(() => expect(screen.getByText("Turning Ollama on…")).toBeTruthy());
    expect(mock.callsOf("setup_ollama")).toHaveLength(1);
    const refusal = await screen.findByText("Ollama would not start.");
    expect(refusal.closest(".setup-step")?.querySelector("h2")?.textContent).toBe("Your mail, read on this computer");
  });
  it("takes the tick off the reader when a pass finds the model server gone", async () => {
    let gone = false;
    const mock = backend(() => (gone ? status({ running: false }) : status({ model: "gemma3:4b" })));
    render(<App />);
    const step = async () => (await screen.findByRole("heading", { name: "Your mail, read on this computer" })).closest("li")!;
    await waitFor(async () => expect((await step()).querySelector(".setup-mark")!.textContent).toBe("✓"));
    const reads = mock.callsOf("ollama_status").length;
    gone = true;
    // A pass that does not use the model says nothing about it.
    await act(async () => mock.emit("kelm://pass-ran", ["notify", "nothing needed you"]));
    expect(mock.callsOf("ollama_status")).toHaveLength(reads);
    await act(async () => mock.emit("kelm://pass-ran", ["triage", "Ollama at http://127.0.0.1:11434 is not answering."]));
    await waitFor(async () => expect((await step()).querySelector(".setup-mark")!.textContent).toBe("5"));
    expect(screen.getByRole("button", { name: "Turn Ollama on" })).toBeTruthy();
  });

  it("reads what the local route says again once the model server is found removed", async () => {
    let removed = false;
    const mock = backend(() => (removed ? status({ installed: false, running: false, canInstall: false }) : status({ running: false })));
    mock.on("model_routes", () => [
      { route: "local", ready: false, why: removed ? "Ollama is not installed on this computer." : "Ollama is not running at http://127.0.0.1:11434." },
    ]);
    render(<App />);
    await screen.findByText("Ollama is not running at http://127.0.0.1:11434.");
    removed = true;
    await act(async () => mock.emit("kelm://pass-ran", ["triage", "Ollama is not installed on this computer."]));
    await screen.findByRole("button", { name: "Get Ollama…" });
    await screen.findByText("Ollama is not installed on this computer.");
    expect(screen.queryByText("Ollama is not running at http://127.0.0.1:11434.")).toBeNull();
  });

  it("gives the folder button the focus back when a choice ends without a folder", () => {
    const p = { ...inputs(known), folderError: null };
    const { rerender } = render(<SetupView {...p} />);
    const button = screen.getByRole("button", { name: "Choose a folder…" });
    button.focus();
    rerender(<SetupView {...p} attaching />);
    // A disabled button loses the focus in a browser.
    (document.activeElement as HTMLElement | null)?.blur();
    rerender(<SetupView {...p} attaching={false} folderError="Serve mode has no file dialog." />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Choose a folder…" }));
    expect(screen.getByText("Serve mode has no file dialog.")).toBeTruthy();
  });
});
