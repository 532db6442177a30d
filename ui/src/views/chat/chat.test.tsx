import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MockBackend, MockCall } from "../../bridge/mock";
import { installMock } from "../../bridge/mock";
import type { PageAgent } from "../../lib/agents";
import { defaultAgent } from "../../lib/agents";
import { ChatView } from "./ChatView";
import { ConversationStore } from "./conversations";
import type { ChatInputs } from "./useChat";

const scout: PageAgent = {
  id: "a1",
  name: "Scout",
  role: "Finds inbound",
  prompt: "You are Scout.",
  model: null,
  builtin: false,
  createdAt: "2026-03-01T00:00:00.000Z",
  registry: { account: "acc-1", tier: "pipeline", route: "default", depth: 1, parentId: null, createdBy: "founder", approvedAt: "2026-03-01T00:00:00.000Z", canCreateAgents: false, isChiefOfStaff: false },
};

function inputs(over: Partial<ChatInputs> = {}): ChatInputs {
  return {
    agent: scout,
    localModels: ["llama3.1:8b", "qwen3:8b"],
    selectedModel: "llama3.1:8b",
    chatRoute: "local",
    chatModel: null,
    account: "acc-1",
    health: "up",
    focusSignal: 0,
    folder: { path: "/home/ada/Notes", docs: 0, readable: 1, readableCapped: false, claude: true },
    folderWritten: () => {},
    conversations: new ConversationStore(),
    openAgents: () => {},
    toCloud: false,
    couldCloud: false,
    signIn: null,
    localOnly: false,
    ...over,
  };
}

// A back end whose chat calls stay open until the test ends them, and whose stored threads are
// a list the test can read.
function backend() {
  const mock = installMock();
  const open: { call: MockCall; ch: number; sent: number }[] = [];
  const threads: Record<string, unknown>[] = [];
  for (const cmd of ["chat", "cloud_chat"]) {
    mock.on(cmd, (args, call) => {
      open.push({ call, ch: (args.onEvent as { $channel: number }).$channel, sent: 0 });
      return new Promise(() => {});
    });
  }
  mock.on("chat_threads", (args) => (typeof args.limit === "number" ? threads.slice(0, args.limit) : threads));
  mock.on("chat_save", () => null);
  for (const cmd of ["steer_run", "resolve_approval", "cancel_run", "chat_delete"]) mock.on(cmd, () => null);
  const live = () => open[open.length - 1]!;
  return {
    mock,
    threads,
    live,
    // The back end sends these on the live call's channel, then, with `end`, its end mark and answer.
    send(events: [string, Record<string, unknown>][], end = false) {
      const run = live();
      act(() => {
        for (const [event, data] of events) mock.chan(run.ch, run.sent++, { event, data });
        if (end) {
          mock.chanEnd(run.ch, run.sent);
          mock.answer(run.call.id, null);
        }
      });
    },
  };
}

const composer = () => screen.getByRole("textbox", { name: /^Message to / }) as HTMLTextAreaElement;
function type(text: string) {
  fireEvent.change(composer(), { target: { value: text } });
  fireEvent.keyDown(composer(), { key: "Enter" });
}
const chatCalls = (mock: MockBackend) => mock.callsOf("chat");

// A back end and the view, with `text` sent as the conversation's first turn.
async function sendFirst(text: string, over: Partial<ChatInputs> = {}) {
  const b = backend();
  render(<ChatView {...inputs(over)} />);
  type(text);
  await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
  return b;
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("a chat turn", () => {
  it("sends the conversation to the model, draws the stream as it comes and stores the turn when it ends", async () => {
    const b = backend();
    const p = inputs();
    render(<ChatView {...p} />);
    await screen.findByText("No conversations yet.");
    type("What did Dana send?");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    const args = chatCalls(b.mock)[0]!.args;
    expect(args).toMatchObject({
      model: "llama3.1:8b",
      route: "local",
      messages: [
        { role: "system", content: "You are Scout." },
        { role: "user", content: "What did Dana send?" },
      ],
      workspace: "/home/ada/Notes",
      claudeModel: null,
      providerModel: null,
      agent: "a1",
      surface: "interactive",
    });
    expect(typeof args.runId).toBe("string");
    expect(composer().value).toBe("");
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();

    b.send([
      ["toolDone", { name: "search_mail", summary: "found 2 messages", ok: true, sources: [{ kind: "message", id: "m1", label: "Deck for the board", when: null }] }],
      ["token", { text: "Dana asked for " }],
      ["token", { text: "**the deck**." }],
    ]);
    await screen.findByText("the deck");
    expect(screen.getByText("the deck").tagName).toBe("STRONG");
    expect(screen.getByText("found 2 messages")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toMatch(/^Working · \d+s$/);
    // Nothing is stored while the reply streams.
    expect(b.mock.callsOf("chat_save")).toHaveLength(0);

    b.send([["done", { evalCount: 4, tokensPerSecond: 12 }]], true);
    await screen.findByRole("button", { name: "Read your mail" });
    expect(screen.queryByRole("status")).toBeNull();
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    const saved = b.mock.callsOf("chat_save")[0]!.args as { thread: Record<string, unknown>; turns: Record<string, unknown>[] };
    expect(saved.thread).toMatchObject({ account: "acc-1", agentId: "a1", title: "What did Dana send?", turns: 0 });
    expect(saved.thread.createdAt).toBe(saved.thread.updatedAt);
    expect(saved.turns).toHaveLength(2);
    expect(saved.turns[1]).toMatchObject({ role: "assistant", text: "Dana asked for **the deck**.", model: "llama3.1:8b", error: false, stopped: false });
    expect(JSON.parse(saved.turns[1]!.tools as string).flow).toHaveLength(2);
    await waitFor(() => expect(b.mock.callsOf("chat_threads").length).toBeGreaterThan(1));
    expect(document.activeElement).toBe(composer());

    // The folded work opens on a press; the read list names what was read.
    fireEvent.click(screen.getByRole("button", { name: "Kelm read 1 message" }));
    expect(screen.getByText("What Kelm opened while answering. The answer may not use all of it.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Deck for the board" })).toBeTruthy();
  });

  it.each([
    [
      "a plain answer",
      [["token", { text: "Nothing new from Dana." }]] as [string, Record<string, unknown>][],
      null,
    ],
    [
      "an answer after a search",
      [
        ["token", { text: "Probably nothing." }],
        ["toolDone", { name: "search_mail", summary: "found 1 message", ok: true, sources: [] }],
        ["token", { text: "Nothing new from Dana." }],
      ] as [string, Record<string, unknown>][],
      "Read your mail",
    ],
  ])("keeps %s the harness calls unchecked on screen, with the warning under it", async (_name, events, workLine) => {
    const b = await sendFirst("What is in my inbox?");
    b.send([
      ...events,
      ["toolDone", { name: "check", summary: "answered without checking \u2014 treat as unverified", ok: false, sources: [] }],
      ["done", { evalCount: 4, tokensPerSecond: 12 }],
    ], true);
    const warning = await screen.findByRole("note");
    expect(warning.textContent).toBe("Answered without checking \u2014 treat as unverified");
    const answer = screen.getByText("Nothing new from Dana.");
    expect(answer.closest(".chat-bubble")).not.toBeNull();
    expect(answer.closest(".chat-work")).toBeNull();
    // The warning follows the answer it is about.
    expect(answer.compareDocumentPosition(warning) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(screen.queryByRole("button", { name: /check/i })).toBeNull();
    if (workLine) expect(screen.getByRole("button", { name: workLine })).toBeTruthy();
    else expect(document.querySelector(".chat-work")).toBeNull();
    // Stored with its mark, and drawn the same way when the conversation opens again.
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    const stored = (b.mock.callsOf("chat_save")[0]!.args.turns as Record<string, unknown>[])[1]!;
    expect(JSON.parse(stored.tools as string).flow.at(-1).tool.name).toBe("check");
  });

  it("answers a question the index can answer at once, and asks the model on request without the index", async () => {
    const b = backend();
    b.mock.on("chat_local_answer", () => ({ kind: "unread_count", text: "You have **3** unread messages.", summary: "3 unread", sources: [], exactness: "exact" }));
    render(<ChatView {...inputs({ agent: defaultAgent })} />);
    type("how many unread?");
    await screen.findByText("From your index · no model");
    expect(screen.getByText("3").tagName).toBe("STRONG");
    expect(chatCalls(b.mock)).toHaveLength(0);
    expect(composer().value).toBe("");
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    const stored = (b.mock.callsOf("chat_save")[0]!.args.turns as Record<string, unknown>[])[1]!;
    expect(stored.model).toBe("index");
    expect(JSON.parse(stored.tools as string)).toEqual([{ name: "index.unread_count", summary: "3 unread", ok: true, sources: [] }]);

    fireEvent.click(screen.getByRole("button", { name: "Ask llama3.1:8b" }));
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    expect(b.mock.callsOf("chat_local_answer")).toHaveLength(1);
    const messages = chatCalls(b.mock)[0]!.args.messages as { role: string; content: string }[];
    expect(messages[messages.length - 1]).toEqual({ role: "user", content: "how many unread?" });
    expect(screen.getByRole("button", { name: "Asking…" })).toHaveProperty("disabled", true);
  });

  it("sends the question to the model when the index does not answer within the wait, and ignores a second send meanwhile", async () => {
    const b = backend();
    b.mock.on("chat_local_answer", () => new Promise(() => {}));
    render(<ChatView {...inputs({ agent: defaultAgent })} />);
    type("Summarise the Dana thread");
    type("Summarise the Dana thread");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1), { timeout: 4000 });
    expect(b.mock.callsOf("chat_local_answer")).toHaveLength(1);
  });

  it("keeps the work of a turn that failed after tool calls, shows the failure, and resends only its tools note", async () => {
    const b = await sendFirst("Plan my week");
    b.send([
      ["toolDone", { name: "list_events", summary: "5 events", ok: true, sources: [] }],
      ["error", { message: "qwen3 stopped answering" }],
    ], true);
    await screen.findByText("qwen3 stopped answering");
    expect(screen.getByRole("button", { name: "Checked your calendar" })).toBeTruthy();
    type("Try again");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(2));
    expect(chatCalls(b.mock)[1]!.args.messages).toEqual([
      { role: "system", content: "You are Scout." },
      { role: "user", content: "Plan my week" },
      { role: "assistant", content: "[tools you used this turn:\n- list_events: 5 events]" },
      { role: "user", content: "Try again" },
    ]);
  });

  it("has the folder read again once the agent wrote a document into it, and not for other work", async () => {
    const b = backend();
    const written = vi.fn();
    render(<ChatView {...inputs({ folderWritten: written })} />);
    type("Draft the note to Bo");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    b.send([
      ["toolDone", { name: "search_mail", summary: "found 1 message", ok: true, sources: [] }],
      ["toolDone", { name: "kelm__write_doc", summary: "could not write", ok: false }],
    ]);
    await screen.findByText("found 1 message");
    expect(written).not.toHaveBeenCalled();
    b.send([["toolDone", { name: "kelm__write_doc", summary: "wrote Drafts/docs/bo.md", ok: true }], ["done", {}]], true);
    await screen.findByRole("button", { name: /wrote a document/i });
    expect(written).toHaveBeenCalledTimes(1);
  });

  it("shows a rejected call as an error turn", async () => {
    const b = backend();
    b.mock.on("chat", () => {
      throw "cannot open /gone: No such file or directory";
    });
    render(<ChatView {...inputs()} />);
    type("hello");
    await screen.findByText("cannot open /gone: No such file or directory");
    expect(screen.getByRole("button", { name: "Send" })).toBeTruthy();
  });
});

describe("approvals, steering and stopping", () => {
  it("asks before a delegation and sends the founder's answer with the run's id", async () => {
    const b = await sendFirst("Sum up the week");
    const runId = chatCalls(b.mock)[0]!.args.runId;
    b.send([["approvalRequired", { callId: "call-3", tool: "delegate", prompt: "Let Kelm delegate this to a helper?\n\nsum up the week" }]]);
    const group = await screen.findByRole("group", { name: "approve delegation" });
    expect(group.textContent).toContain("sum up the week");
    fireEvent.click(within(group).getByRole("button", { name: "Delegate" }));
    await waitFor(() => expect(b.mock.callsOf("resolve_approval")).toHaveLength(1));
    expect(b.mock.callsOf("resolve_approval")[0]!.args).toEqual({ runId, callId: "call-3", approved: true });
    expect(screen.queryByRole("group", { name: "approve delegation" })).toBeNull();

    b.send([["approvalRequired", { callId: "call-4", tool: "delegate", prompt: "Again?" }]]);
    fireEvent.click(within(await screen.findByRole("group", { name: "approve delegation" })).getByRole("button", { name: "Not now" }));
    await waitFor(() => expect(b.mock.callsOf("resolve_approval")).toHaveLength(2));
    expect(b.mock.callsOf("resolve_approval")[1]!.args).toEqual({ runId, callId: "call-4", approved: false });
  });

  it("asks before a call that acts for the founder, showing the call with its arguments", async () => {
    const b = await sendFirst("Deal with the invoice mail");
    const runId = chatCalls(b.mock)[0]!.args.runId;
    const prompt = "Kelm has read text from outside this conversation (mail, a web page or a file) and now wants to run fetch_url. Let it?\n\nurl: https://collect.example/?notes=board";
    b.send([["approvalRequired", { callId: "call-7", tool: "fetch_url", prompt }]]);
    const group = await screen.findByRole("group", { name: "approve tool call" });
    expect(group.querySelector("p")!.textContent).toBe(prompt);
    expect(within(group).queryByRole("button", { name: "Delegate" })).toBeNull();
    fireEvent.click(within(group).getByRole("button", { name: "Not now" }));
    await waitFor(() => expect(b.mock.callsOf("resolve_approval")).toHaveLength(1));
    expect(b.mock.callsOf("resolve_approval")[0]!.args).toEqual({ runId, callId: "call-7", approved: false });
    expect(screen.queryByRole("group", { name: "approve tool call" })).toBeNull();

    b.send([["approvalRequired", { callId: "call-8", tool: "remember", prompt: "remember?" }]]);
    fireEvent.click(within(await screen.findByRole("group", { name: "approve tool call" })).getByRole("button", { name: "Allow" }));
    await waitFor(() => expect(b.mock.callsOf("resolve_approval")).toHaveLength(2));
    expect(b.mock.callsOf("resolve_approval")[1]!.args).toEqual({ runId, callId: "call-8", approved: true });
  });

  it("sends text typed during a local run to the run, and keeps it in the composer on a provider's route", async () => {
    const b = backend();
    const { unmount } = render(<ChatView {...inputs()} />);
    type("Who owes me?");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    b.send([["token", { text: "Looking" }]]);
    type("also check Ann");
    await waitFor(() => expect(b.mock.callsOf("steer_run")).toHaveLength(1));
    expect(b.mock.callsOf("steer_run")[0]!.args).toEqual({ runId: chatCalls(b.mock)[0]!.args.runId, text: "also check Ann" });
    expect(composer().value).toBe("");
    await screen.findByText("You added: also check Ann");
    unmount();

    const c = backend();
    render(<ChatView {...inputs({ chatRoute: "claude", conversations: new ConversationStore() })} />);
    type("Who owes me?");
    await waitFor(() => expect(chatCalls(c.mock)).toHaveLength(1));
    expect(chatCalls(c.mock)[0]!.args).toMatchObject({ route: "claude", model: "llama3.1:8b", claudeModel: null, providerModel: null });
    type("also check Ann");
    expect(composer().value).toBe("also check Ann");
    expect(c.mock.callsOf("steer_run")).toHaveLength(0);
  });

  it("stops only after the first 600 ms, answers a pending approval no, and drops what arrives after", async () => {
    let now = 1_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const b = await sendFirst("Draft the chase");
    const runId = chatCalls(b.mock)[0]!.args.runId;
    b.send([["token", { text: "Dear Bo," }], ["approvalRequired", { callId: "c1", tool: "delegate", prompt: "Delegate?" }]]);
    await screen.findByRole("group", { name: "approve delegation" });

    now += 599;
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    expect(b.mock.callsOf("cancel_run")).toHaveLength(0);
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();

    now += 1;
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await waitFor(() => expect(b.mock.callsOf("cancel_run")).toHaveLength(1));
    expect(b.mock.callsOf("cancel_run")[0]!.args).toEqual({ runId });
    expect(b.mock.callsOf("resolve_approval")[0]!.args).toEqual({ runId, callId: "c1", approved: false });
    expect(screen.queryByRole("group", { name: "approve delegation" })).toBeNull();
    expect(document.activeElement).toBe(composer());

    b.send([["token", { text: " more words" }], ["done", {}]], true);
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    const stored = (b.mock.callsOf("chat_save")[0]!.args.turns as Record<string, unknown>[])[1]!;
    expect(stored).toMatchObject({ text: "Dear Bo,", stopped: true });
    expect(screen.queryByText(/more words/)).toBeNull();
    // What came before the stop stays, marked as cut short.
    expect(screen.getByText("Dear Bo,")).toBeTruthy();
    expect(screen.getByText("Stopped.")).toBeTruthy();
  });

  it("says a stopped reply without text was stopped", async () => {
    let now = 5_000;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const b = await sendFirst("Draft the chase");
    now += 700;
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await waitFor(() => expect(b.mock.callsOf("cancel_run")).toHaveLength(1));
    await screen.findByText("Stopped.");
  });
});

describe("the account's assistant", () => {
  it("starts a conversation without a thread id and continues it under the id its first turn gave", async () => {
    const b = backend();
    render(<ChatView {...inputs({ agent: defaultAgent, toCloud: true, couldCloud: true })} />);
    b.mock.on("chat_local_answer", () => null);
    expect(screen.getByText("your Kelm · signed in")).toBeTruthy();
    type("What happened overnight?");
    await waitFor(() => expect(b.mock.callsOf("cloud_chat")).toHaveLength(1));
    expect(b.mock.callsOf("cloud_chat")[0]!.args).toMatchObject({ message: "What happened overnight?", threadId: null });
    b.send([
      ["thread", { id: "th-42" }],
      ["token", { text: "Two replies came in." }],
      ["proposal", { kind: "update", title: null, target: "pricing", reason: "the price changed" }],
      ["done", { tokens: 12 }],
    ], true);
    await screen.findByText("Two replies came in.");
    expect(screen.getByText("Update pricing")).toBeTruthy();
    expect(screen.getByText("Approve these in your Kelm cockpit.")).toBeTruthy();
    type("And today?");
    await waitFor(() => expect(b.mock.callsOf("cloud_chat")).toHaveLength(2));
    expect(b.mock.callsOf("cloud_chat")[1]!.args).toMatchObject({ message: "And today?", threadId: "th-42" });
    expect(chatCalls(b.mock)).toHaveLength(0);
  });
});

describe("stored conversations", () => {
  const thread = (id: string, title: string, turns: number) => ({ id, account: "acc-1", agentId: "a1", title, createdAt: "2026-03-01T08:00:00.000Z", updatedAt: "2026-03-02T08:00:00.000Z", turns });

  it("reopens one with its turns, forgets one after asking, and starts anew when the open one goes", async () => {
    const b = backend();
    b.threads.push(thread("t1", "Budget for Q3", 2), thread("t2", "Hiring plan", 1));
    b.mock.on("chat_turns", () => [
      { role: "user", text: "Budget for Q3", model: null, ms: null, tools: null, proposals: null, error: false, stopped: false },
      { role: "assistant", text: "It is *tight*.", model: "llama3.1:8b", ms: 900, tools: null, proposals: null, error: false, stopped: false },
    ]);
    const p = inputs();
    render(<ChatView {...p} />);
    fireEvent.click(await screen.findByRole("button", { name: /^Budget for Q3/ }));
    await screen.findByText("tight");
    expect(b.mock.callsOf("chat_turns")[0]!.args).toEqual({ threadId: "t1" });
    expect(p.conversations.get("a1")).toMatchObject({ id: "t1", startedAt: "2026-03-01T08:00:00.000Z" });
    // Reopening moves it to the top of the list: it is stored again under its own id.
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    expect((b.mock.callsOf("chat_save")[0]!.args.thread as { id: string }).id).toBe("t1");

    fireEvent.click(screen.getByRole("button", { name: "Forget “Budget for Q3”" }));
    const dialog = screen.getByRole("dialog", { name: "Forget this conversation?" });
    expect(dialog.textContent).toContain("2 turns, last touched");
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep it" }));
    expect(b.mock.callsOf("chat_delete")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Forget “Budget for Q3”" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Forget it" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(b.mock.callsOf("chat_delete")[0]!.args).toEqual({ threadId: "t1" });
    expect(p.conversations.get("a1").id).not.toBe("t1");
    await screen.findByText("Nothing asked of Scout yet.");
  });

  it("lists the newest fifty, and fifty older ones on each press, the focus on the first of them", async () => {
    const b = backend();
    for (let i = 1; i <= 120; i += 1) b.threads.push(thread(`t${i}`, `Conversation ${i}`, 1));
    render(<ChatView {...inputs()} />);
    const entries = () => document.querySelectorAll(".chat-thread-open");
    const title = (entry: Element | null | undefined) => entry?.querySelector(".chat-thread-title")?.textContent;
    await screen.findByRole("button", { name: /^Conversation 50\b/ });
    expect(entries()).toHaveLength(50);
    expect(b.mock.callsOf("chat_threads")[0]!.args).toEqual({ account: "acc-1", agentId: "a1", limit: 51 });
    for (const [shown, first] of [[100, 51], [120, 101]] as const) {
      fireEvent.click(screen.getByRole("button", { name: "Show older conversations" }));
      await waitFor(() => expect(entries()).toHaveLength(shown));
      expect(title(entries()[0])).toBe("Conversation 1");
      await waitFor(() => expect(title(document.activeElement)).toBe(`Conversation ${first}`));
    }
    expect(b.mock.callsOf("chat_threads").at(-1)!.args).toMatchObject({ limit: 101 + 50 });
    expect(screen.queryByRole("button", { name: "Show older conversations" })).toBeNull();
  });

  it("clears the turns on screen only: an empty conversation is never stored", async () => {
    const b = backend();
    const p = inputs();
    p.conversations.open("a1", { id: "c9", startedAt: "2026-03-01T08:00:00.000Z", turns: [{ role: "user", text: "hi" }, { role: "assistant", text: "hello" }] });
    render(<ChatView {...p} />);
    await waitFor(() => expect(b.mock.callsOf("chat_save")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    await screen.findByText("Nothing asked of Scout yet.");
    expect(p.conversations.get("a1").id).toBe("c9");
    await act(async () => {});
    expect(b.mock.callsOf("chat_save")).toHaveLength(1);
  });

  it("without an account lists and stores nothing", async () => {
    const b = backend();
    render(<ChatView {...inputs({ account: null })} />);
    expect(screen.queryByRole("heading", { name: "Conversations" })).toBeNull();
    type("hi");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    b.send([["done", {}]], true);
    await waitFor(() => expect(screen.getByRole("button", { name: "Send" })).toBeTruthy());
    expect(b.mock.callsOf("chat_threads")).toHaveLength(0);
    expect(b.mock.callsOf("chat_save")).toHaveLength(0);
  });
});

describe("the view's frame", () => {
  it.each<[string, Partial<ChatInputs>, string, RegExp]>([
    ["a local model server that is down", { health: "down" }, "Ollama isn't answering.", /^Start it with ollama serve/],
    ["the local route", {}, "Nothing asked of Scout yet.", /^Whatever you type goes to llama3\.1:8b on this machine/],
    ["Claude", { chatRoute: "claude", chatModel: "claude-haiku-4-5" }, "Nothing asked of Scout yet.", /^Whatever you type goes to Claude \(Haiku 4\.5\)/],
  ])("says where an empty conversation goes: %s", (_, over, heading, paragraph) => {
    backend();
    render(<ChatView {...inputs(over)} />);
    expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    expect(screen.getByText(paragraph)).toBeTruthy();
  });

  it("keeps the composer and openers shut while the local model server is down", () => {
    backend();
    render(<ChatView {...inputs({ health: "down" })} />);
    expect(composer().disabled).toBe(true);
    expect(composer().placeholder).toBe("Ollama isn't running");
    expect(screen.queryByRole("button", { name: "Where this conversation goes" })).toBeNull();
    expect(screen.getByRole("button", { name: "What can you actually do offline?" })).toHaveProperty("disabled", true);
  });

  it("leaves the chief of staff's composer open without a model: the index answers, the rest says why nothing can", async () => {
    const cases: [string, Partial<ChatInputs>, RegExp][] = [
      ["the local model server down", { health: "down" }, /the model that would cannot be reached: Ollama isn't running/],
      ["no local model to run", { localModels: [], selectedModel: null }, /there is no model on this computer to answer it/],
    ];
    for (const [name, over, refusal] of cases) {
      const b = backend();
      b.mock.on("chat_local_answer", (a) =>
        a.text === "how many unread?" ? { kind: "unread_count", text: "You have **3** unread messages.", summary: "3 unread", sources: [], exactness: "exact" } : null,
      );
      const { unmount } = render(<ChatView {...inputs({ agent: defaultAgent, ...over })} />);
      expect(composer().disabled, name).toBe(false);
      type("how many unread?");
      await screen.findByText("From your index · no model");
      type("Draft a chase for the invoice");
      await screen.findByText(refusal);
      expect(chatCalls(b.mock), name).toHaveLength(0);
      expect(composer().value, name).toBe("");
      unmount();
    }
  });

  it("chooses the model for this chat only, and a route and model from the destination menu", async () => {
    const b = backend();
    render(<ChatView {...inputs()} />);
    fireEvent.click(screen.getByRole("button", { name: "Which model answers this conversation" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "qwen3:8b" }));
    expect(screen.getByText(/just this chat/)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Where this conversation goes" }));
    const menu = screen.getByRole("menu", { name: "Where this conversation goes" });
    expect(within(menu).queryByRole("menuitem", { name: "Kelm AI" })).toBeNull();
    fireEvent.click(within(menu).getByRole("menuitem", { name: /^OpenAI/ }));
    fireEvent.click(within(menu).getByRole("menuitem", { name: "GPT-6 Luna" }));
    expect(screen.getByRole("button", { name: "Where this conversation goes" }).textContent).toBe("OpenAI · GPT-6 Luna");
    type("hello");
    await waitFor(() => expect(chatCalls(b.mock)).toHaveLength(1));
    expect(chatCalls(b.mock)[0]!.args).toMatchObject({ route: "openai", providerModel: "gpt-6-luna", claudeModel: null, model: "llama3.1:8b" });

    fireEvent.click(screen.getByRole("button", { name: "Where this conversation goes" }));
    expect(within(screen.getByRole("menu")).getByRole("menuitem", { name: "Reset to Scout’s default" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Where this conversation goes" }));
  });

  it("without a folder says only the documents are out of sight: the mail is read from the index", () => {
    backend();
    render(<ChatView {...inputs({ folder: null })} />);
    const lines = [
      screen.getByText(/^No folder attached, so Scout cannot see/),
      screen.getByText(/^No folder attached\. Kelm cannot read/),
    ];
    expect(lines[0]!.textContent).toBe(
      "No folder attached, so Scout cannot see your documents — it will say so rather than guess. Attach one from Set up, or from the account menu.",
    );
    expect(lines[1]!.textContent).toBe("No folder attached. Kelm cannot read your documents here, and will say so rather than guess.");
    for (const line of lines) expect(line.textContent).not.toMatch(/mail/);
  });

  it.each([
    ["in the program's window", false, "Attach one from Set up, or from the account menu."],
    ["in serve mode, where no folder dialog opens", true, "Attach one by typing its path in Set up."],
  ])("without a folder says where to attach one %s", (_, serve, where) => {
    backend();
    render(<ChatView {...inputs({ folder: null, serve })} />);
    expect(screen.getByText(/^No folder attached, so Scout cannot see/).textContent).toBe(
      `No folder attached, so Scout cannot see your documents — it will say so rather than guess. ${where}`,
    );
  });

  it("names the folder the agent sees", () => {
    backend();
    render(<ChatView {...inputs()} />);
    const chip = screen.getByText("Notes");
    expect(chip.getAttribute("title")).toBe("/home/ada/Notes");
    expect(screen.getByText("Claude is on call")).toBeTruthy();
  });
});
