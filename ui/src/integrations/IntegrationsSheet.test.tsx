import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { IntegrationsSheet } from "./IntegrationsSheet";

const justNow = () => new Date(Date.now() - 20_000).toISOString();
const mailbox = (lastSyncAt: string | null) => ({ id: "m1", provider: "imap", address: "ada@example.org", lastSyncAt, imapHost: "imap.example.org" });
const mailPass = (ok: boolean, outcome: string) => ({
  key: "mail",
  says: "Check for new mail",
  everySeconds: 600,
  lastRunAt: justNow(),
  lastOutcome: outcome,
  lastOk: ok,
  unfinishedSince: null,
  needsAuth: true,
  needsWindow: false,
});

function sheet() {
  return <IntegrationsSheet open section="mail" onSelect={() => {}} onClose={() => {}} onAiChange={() => {}} />;
}

describe("the Mail section of the Integrations sheet", () => {
  it("shows a mailbox that stopped answering as not working, beside its last good sync", async () => {
    let pass = mailPass(false, "Connection refused");
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [mailbox(justNow())])
      .on("pass_status", () => [pass]);
    render(sheet());
    const line = await screen.findByText("Not working · Connection refused · checked just now");
    expect(line.className).toContain("error");
    expect(screen.getByText("synced now")).toBeTruthy();

    // The next pass got through: the line follows it, and the old failure is gone.
    pass = mailPass(true, "2 new from your mailboxes");
    await act(async () => mock.emit("kelm://pass-ran", ["mail", "2 new from your mailboxes"]));
    await screen.findByText("Checked just now: 2 new from your mailboxes");
    expect(screen.queryByText(/Connection refused/)).toBeNull();
  });

  it("says how the reading after a connect went, from its own events", async () => {
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [mailbox(null)])
      .on("pass_status", () => [])
      .on("mail_connect_imap", () => null);
    render(sheet());
    await screen.findByText("never synced");
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "ada@example.org" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.change(screen.getByLabelText("IMAP server"), { target: { value: "imap.example.org" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect mailbox" }));
    await waitFor(() => expect(mock.callsOf("mail_sync_local")).toHaveLength(1));
    const sync = mock.callsOf("mail_sync_local")[0]!;
    const channel = Number(Object.values(sync.args.onEvent as Record<string, number>)[0]);
    await act(async () => {
      mock.chan(channel, 0, { kind: "trouble", step: "list", message: "Connection refused" });
      mock.chanEnd(channel, 1);
      mock.answer(sync.id, []);
    });
    await screen.findByText("Not working · Connection refused · checked just now");
  });

  it("clears a connect's failure once the form is changed, and brings it into view when it comes", async () => {
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [])
      .on("pass_status", () => [])
      .on("mail_connect_imap", () => {
        throw "imap.example.org refused the connection.";
      });
    const seen: Element[] = [];
    const before = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push(this);
    };
    try {
      render(sheet());
      await screen.findByText("No mailboxes connected yet.");
      fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "ada@example.org" } });
      fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
      fireEvent.change(screen.getByLabelText("IMAP server"), { target: { value: "imap.example.org" } });
      fireEvent.click(screen.getByRole("button", { name: "Connect mailbox" }));
      const error = await screen.findByText("imap.example.org refused the connection.");
      // The sentence scrolls itself into view once it is drawn, which may come after it is found.
      await waitFor(() => expect(seen).toContain(error));
      fireEvent.change(screen.getByLabelText("Port"), { target: { value: "1993" } });
      expect(screen.queryByText("imap.example.org refused the connection.")).toBeNull();
      expect(mock.callsOf("mail_connect_imap")).toHaveLength(1);
    } finally {
      Element.prototype.scrollIntoView = before;
    }
  });
});

// The AI configuration as ai_config answers it: chat on `chat`, agents on `agents`, Codex through
// its command-line agent and Claude on an API key.
function aiConfig(chat: string, agents = "local") {
  const action = (id: string, route: string, allowed: string[]) => ({ id, label: id, blurb: "", allowed, locked: null, route, model: null, needsChoice: false });
  const provider = (id: string, flavour: string) => ({
    provider: id, flavour, cliPath: flavour === "cli" ? `/usr/bin/${id}` : null, cliSource: "auto", cliProblem: null, hasKey: false,
    capPerDay: null, usedToday: 0, ready: false, why: id === "openai" ? "Codex is not signed in. Run `codex login` in a terminal to use your ChatGPT subscription, or add an OpenAI key in Integrations › AI." : null,
  });
  return {
    actions: [action("chat", chat, ["kelm", "local", "claude", "openai"]), action("agents", agents, ["local", "claude", "openai"])],
    claude: provider("claude", "api"),
    openai: provider("openai", "cli"),
  };
}

function aiSheet(config: ReturnType<typeof aiConfig>, localOnly: boolean) {
  installMock()
    .on("integrations_status", () => [])
    .on("ai_config", () => config)
    .on("list_models", () => ["llama3.1:8b"]);
  render(<IntegrationsSheet open section="ai" onSelect={() => {}} onClose={() => {}} onAiChange={() => {}} localOnly={localOnly} />);
}

describe("the AI section of the Integrations sheet", () => {
  it.each([
    ["signed in", false, "local", ["Kelm AI", "Local LLM", "Claude", "OpenAI"], []],
    ["in local-only mode", true, "local", ["Local LLM", "Claude", "OpenAI"], []],
    ["in local-only mode with chat still set to Kelm AI", true, "kelm", ["Kelm AI — not reachable in local-only mode", "Local LLM", "Claude", "OpenAI"], ["Kelm AI — not reachable in local-only mode"]],
  ])("offers chat the routes this Kelm can reach %s", async (_, localOnly, chat, offered, disabled) => {
    aiSheet(aiConfig(chat), localOnly);
    const picker = (await screen.findByRole("combobox", { name: "Provider for chat" })) as HTMLSelectElement;
    const options = [...picker.options];
    expect(options.map((o) => o.textContent)).toEqual(offered);
    expect(options.filter((o) => o.disabled).map((o) => o.textContent)).toEqual(disabled);
    expect(picker.value).toBe(chat);
  });

  it("draws the command names of its hints as code and keeps keys in the system keyring", async () => {
    aiSheet(aiConfig("local"), false);
    const codex = (await screen.findByText(/Uses your ChatGPT subscription\./)).closest("p")!;
    expect(codex.textContent).not.toContain("`");
    expect([...codex.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["codex login", "npm i -g @openai/codex"]);
    const why = screen.getByText(/^Codex is not signed in\./).closest("span")!;
    expect(why.textContent).not.toContain("`");
    expect(why.querySelector("code")?.textContent).toBe("codex login");
    expect(screen.getByText(/^Kept in the system keyring and sent only to Anthropic\./)).toBeTruthy();
    expect(document.body.textContent).not.toContain("keychain");
  });
});
