import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import type { MockBackend } from "../../bridge/mock";
import type { PageAgent } from "../../lib/agents";
import { defaultAgent } from "../../lib/agents";
import { kNoteZoomMs } from "./ask";
import { AskBar, kNothingToRead } from "./AskBar";
import { boardMessages, boardText, kBoardLead, kBoardRules, placeNotes, replyNotes } from "./boardText";
import type { BoardEditor, BoardShape, Bounds, DrawnElement, NoteSpec } from "./editor";
import { readShapes } from "./editor";

const box = (x: number, y: number, w = 100, h = 50): Bounds => ({ x, y, w, h });
const shape = (kind: string, text: string, bounds: Bounds | null, extra: Partial<BoardShape> = {}): BoardShape => ({
  id: `${kind}-${text}-${bounds?.x}-${bounds?.y}`,
  kind,
  text,
  bounds,
  freehand: false,
  image: false,
  ...extra,
});

describe("reading a board as text", () => {
  it("reads shapes in bands of 100 from the top, left to right, one line each", () => {
    const text = boardText([
      shape("text", "third, lower band", box(0, 230)),
      shape("sticky note", "  second:\n  right of the first  ", box(400, 60)),
      shape("rectangle", "first: top band, left", box(20, 99)),
      shape("arrow", "", box(0, 0)),
      shape("text", "off the board", null),
    ]);
    expect(text).toBe(
      ["- rectangle: first: top band, left", "- sticky note: second: right of the first", "- text: third, lower band"].join("\n"),
    );
  });

  it("lists 120 shapes of 130 and says how many more there are", () => {
    const shapes = Array.from({ length: 130 }, (_, i) => shape("text", `item ${i}`, box(i, i * 100)));
    const lines = boardText(shapes).split("\n");
    expect(lines).toHaveLength(121);
    expect(lines[0]).toBe("- text: item 0");
    expect(lines[119]).toBe("- text: item 119");
    expect(lines[120]).toBe("- ...and 10 more, not listed");
  });

  it("counts drawings and images that carry no text", () => {
    const cases: { shapes: BoardShape[]; want: string }[] = [
      { shapes: [shape("drawing", "", box(0, 0), { freehand: true })], want: "- (1 freehand drawing, not readable as text)" },
      {
        shapes: [
          shape("drawing", "", box(0, 0), { freehand: true }),
          shape("drawing", " ", box(5, 0), { freehand: true }),
          shape("image", "", box(9, 0), { image: true }),
          shape("text", "Launch", box(0, 300)),
        ],
        want: ["- text: Launch", "- (2 freehand drawings, not readable as text)", "- (1 image, not readable as text)"].join("\n"),
      },
      {
        shapes: [shape("image", "", box(0, 0), { image: true }), shape("image", "", box(0, 0), { image: true })],
        want: "- (2 images, not readable as text)",
      },
      // Shapes that neither say nor show anything make no text at all: nothing is asked.
      { shapes: [shape("rectangle", "", box(0, 0)), shape("arrow", "", box(0, 0))], want: "" },
    ];
    for (const c of cases) expect(boardText(c.shapes)).toBe(c.want);
  });

  it("takes a shape's text from the text inside it, a frame's from its name, and marks the view's notes", () => {
    const elements: DrawnElement[] = [
      { id: "r", type: "rectangle" },
      { id: "rt", type: "text", containerId: "r", text: "wrapped\nline", originalText: "Hire a designer" },
      { id: "a", type: "arrow" },
      { id: "at", type: "text", containerId: "a", originalText: "blocks" },
      { id: "f", type: "frame", name: "Q3 plan" },
      { id: "n", type: "rectangle", customData: { kelm: "note" } },
      { id: "nt", type: "text", containerId: "n", originalText: "From the agent" },
      { id: "t", type: "text", originalText: "Loose words" },
      { id: "orphan", type: "text", containerId: "gone", originalText: "Its shape was deleted" },
      { id: "gone", type: "ellipse", isDeleted: true },
      { id: "d", type: "freedraw" },
      { id: "e", type: "embeddable" },
    ];
    const shapes = readShapes(elements, (e) => box(elements.indexOf(e) * 10, 0));
    expect(shapes.map((s) => [s.id, s.kind, s.text, s.freehand])).toEqual([
      ["r", "rectangle", "Hire a designer", false],
      ["a", "arrow", "blocks", false],
      ["f", "frame", "Q3 plan", false],
      ["n", "sticky note", "From the agent", false],
      ["t", "text", "Loose words", false],
      ["orphan", "text", "Its shape was deleted", false],
      ["d", "drawing", "", true],
      ["e", "embeddable", "", false],
    ]);
  });

  it("puts the board, the question and the rules into one message after the agent's prompt", () => {
    const board = "- text: Launch";
    expect(boardMessages("  You are Scout.  ", board, "What ships first?")).toEqual([
      { role: "system", content: "You are Scout." },
      { role: "user", content: `${kBoardLead}\n\n${board}\n\nWhat ships first?\n\n${kBoardRules}` },
    ]);
    expect(boardMessages("   ", board, "Q")).toEqual([{ role: "user", content: `${kBoardLead}\n\n${board}\n\nQ\n\n${kBoardRules}` }]);
    expect(kBoardRules.split("\n")).toHaveLength(4);
    expect(kBoardRules.endsWith("Each line becomes one sticky note on the board.")).toBe(true);
  });
});

describe("a reply as notes", () => {
  it("cuts list items, else paragraphs, at most twelve", () => {
    const cases: { name: string; reply: string; want: string[] }[] = [
      { name: "one sentence", reply: "  The board does not say who owns pricing. ", want: ["The board does not say who owns pricing."] },
      {
        name: "one bullet and a paragraph",
        reply: "- Ship the beta\n\nThe board says nothing more.",
        want: ["- Ship the beta", "The board says nothing more."],
      },
      {
        name: "every kind of marker",
        reply: "Here is what it says:\n- one\n* two\n• three\n4. four\n5) five\n6.not a marker\n  -  six  ",
        want: ["one", "two", "three", "four", "five", "six"],
      },
      { name: "paragraphs", reply: "First.\n  \nSecond\nstill second.\n\n\n", want: ["First.", "Second\nstill second."] },
      { name: "nothing", reply: " \n\n ", want: [] },
    ];
    for (const c of cases) expect(replyNotes(c.reply), c.name).toEqual(c.want);
    const many = Array.from({ length: 15 }, (_, i) => `- point ${i + 1}`).join("\n");
    expect(replyNotes(many)).toEqual(Array.from({ length: 12 }, (_, i) => `point ${i + 1}`));
  });

  it("places notes in a column right of the drawing, 240 apart, in the four colours in turn", () => {
    const made: NoteSpec[] = [];
    const create = (note: NoteSpec) => {
      made.push(note);
      return { id: `n${made.length}`, bounds: box(note.x, note.y, 200, 200) };
    };
    const ids = placeNotes(box(-50, 30, 450, 300), ["a", "b", "c", "d", "e"], create);
    expect(ids).toEqual(["n1", "n2", "n3", "n4", "n5"]);
    expect(made.map((n) => [n.x, n.y, n.colour, n.size, n.text])).toEqual([
      [480, 30, "yellow", "s", "a"],
      [480, 270, "light-blue", "s", "b"],
      [480, 510, "light-green", "s", "c"],
      [480, 750, "light-violet", "s", "d"],
      [480, 990, "yellow", "s", "e"],
    ]);
    made.length = 0;
    placeNotes(null, ["only"], create);
    expect(made.map((n) => [n.x, n.y])).toEqual([[100, 100]]);
  });

  it("lets a note its text made tall push the next one down instead of covering it", () => {
    const ys: number[] = [];
    placeNotes(box(0, 0, 100, 100), ["long", "next"], (note) => {
      ys.push(note.y);
      return { id: note.text, bounds: box(note.x, note.y, 200, note.text === "long" ? 330 : 200) };
    });
    expect(ys).toEqual([0, 370]);
  });
});

// An editor handle over a list of shapes, recording what the view asks of it.
class FakeEditor implements BoardEditor {
  notes: NoteSpec[] = [];
  selected: string[] = [];
  zooms: number[] = [];
  schemes: string[] = [];
  #listeners = new Set<() => void>();
  constructor(public drawn: BoardShape[]) {}
  shapes() {
    return this.drawn;
  }
  hasShapes() {
    return this.drawn.length > 0;
  }
  onChange(listener: () => void) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }
  draw(s: BoardShape) {
    this.drawn = [...this.drawn, s];
    for (const l of this.#listeners) l();
  }
  pageBounds() {
    return this.drawn.length ? box(0, 0, 300, 200) : null;
  }
  createNote(note: NoteSpec) {
    this.notes.push(note);
    return { id: `note-${this.notes.length}`, bounds: box(note.x, note.y, 200, 200) };
  }
  select(ids: readonly string[]) {
    this.selected = [...ids];
  }
  zoomToSelection(ms: number) {
    this.zooms.push(ms);
  }
  setColorScheme(scheme: "light" | "dark") {
    this.schemes.push(scheme);
  }
}

const scout: PageAgent = { ...defaultAgent, id: "scout", name: "Scout Bee", prompt: "You are Scout.", model: "qwen3:8b", builtin: false };

type ChatReply = { events: unknown[]; answer?: unknown; reject?: string };

// Answers every chat call with the events on its channel, then its answer; holds the call until
// `release` when asked to.
function chatBackend(backend: MockBackend, reply: ChatReply, hold?: Promise<void>) {
  backend.on("chat", async (args: Record<string, unknown>) => {
    if (hold) await hold;
    const ch = (args.onEvent as { $channel: number }).$channel;
    reply.events.forEach((data, i) => backend.chan(ch, i, data));
    backend.chanEnd(ch, reply.events.length);
    if (reply.reject) throw reply.reject;
    return reply.answer ?? null;
  });
}

function renderBar(editor: FakeEditor | null, over: Partial<Parameters<typeof AskBar>[0]> = {}) {
  const props = {
    boardId: "b1",
    editor,
    openBoard: () => "b1",
    agents: [scout, defaultAgent],
    selectedModel: "llama3.1:8b",
    canAsk: true,
    folderPath: "/home/jane/Company",
    ...over,
  };
  return { ...render(<AskBar {...props} />), props };
}

const ask = (question: string) => {
  fireEvent.change(screen.getByRole("textbox", { name: "Question about this board" }), { target: { value: question } });
  fireEvent.submit(screen.getByRole("textbox", { name: "Question about this board" }).closest("form")!);
};

describe("asking about a board", () => {
  it("sends the board's text to chat and lands the reply as selected notes it zooms to", async () => {
    const backend = installMock();
    chatBackend(backend, {
      events: [
        { event: "token", data: { text: "- Pricing is open\n" } },
        { event: "toolStart", data: { name: "x" } },
        { event: "token", data: { text: "- Beta ships in May" } },
        { event: "done", data: { evalCount: 4, tokensPerSecond: null } },
      ],
    });
    const editor = new FakeEditor([shape("sticky note", "Beta: May", box(0, 0))]);
    renderBar(editor);
    expect(screen.getByRole("textbox", { name: "Question about this board" }).getAttribute("placeholder")).toBe(
      "Ask Scout Bee about this board",
    );
    expect(screen.getByText("SB")).toBeTruthy();
    ask("What is decided?");
    expect((screen.getByRole("textbox", { name: "Question about this board" }) as HTMLInputElement).value).toBe("");
    await waitFor(() => expect(editor.notes.map((n) => n.text)).toEqual(["Pricing is open", "Beta ships in May"]));
    expect(editor.notes.map((n) => [n.x, n.y])).toEqual([
      [380, 0],
      [380, 240],
    ]);
    expect(editor.selected).toEqual(["note-1", "note-2"]);
    expect(editor.zooms).toEqual([kNoteZoomMs]);
    const [call] = backend.callsOf("chat");
    expect(Object.keys(call!.args).sort()).toEqual(["claudeModel", "messages", "model", "onEvent", "workspace"]);
    expect(call!.args).toMatchObject({
      model: "qwen3:8b",
      workspace: "/home/jane/Company",
      claudeModel: null,
      messages: boardMessages("You are Scout.", "- sticky note: Beta: May", "What is decided?"),
    });
    await screen.findByRole("button", { name: "Ask" });
  });

  it("shows what went wrong until the next question", async () => {
    const cases: { name: string; reply: ChatReply; want: string }[] = [
      {
        name: "an error event",
        reply: { events: [{ event: "token", data: { text: "- half" } }, { event: "error", data: { message: "Agents can't run on Kelm AI. Choose where they run in Integrations › AI." } }] },
        want: "Agents can't run on Kelm AI. Choose where they run in Integrations › AI.",
      },
      { name: "a blank reply", reply: { events: [{ event: "token", data: { text: "  \n " } }, { event: "done", data: {} }] }, want: "The model returned nothing." },
      { name: "a refused call", reply: { events: [], reject: "cannot open /gone: No such file or directory" }, want: "cannot open /gone: No such file or directory" },
    ];
    for (const c of cases) {
      const backend = installMock();
      chatBackend(backend, c.reply);
      const editor = new FakeEditor([shape("text", "Plan", box(0, 0))]);
      const { unmount } = renderBar(editor);
      ask("Why?");
      expect(await screen.findByRole("alert"), c.name).toHaveProperty("textContent", c.want);
      expect(editor.notes, c.name).toEqual([]);
      chatBackend(backend, { events: [{ event: "token", data: { text: "Fine." } }, { event: "done", data: {} }] });
      ask("Again?");
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
      await screen.findByText("Replies land as notes, to the right.");
      unmount();
    }
  });

  it("places nothing when another board is open by the time the reply comes", async () => {
    const backend = installMock();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    chatBackend(backend, { events: [{ event: "token", data: { text: "- a\n- b" } }, { event: "done", data: {} }] }, held);
    const editor = new FakeEditor([shape("text", "Plan", box(0, 0))]);
    let open = "b1";
    renderBar(editor, { openBoard: () => open });
    ask("Summary?");
    await screen.findByRole("button", { name: "Reading…" });
    open = "b2";
    await act(async () => release());
    await screen.findByRole("button", { name: "Ask" });
    expect(editor.notes).toEqual([]);
  });

  it("asks only with a model, a question and something on the board, one question at a time", async () => {
    const backend = installMock();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    chatBackend(backend, { events: [{ event: "done", data: {} }] }, held);
    const empty = new FakeEditor([]);
    const { unmount } = renderBar(empty);
    const field = () => screen.getByRole("textbox", { name: "Question about this board" }) as HTMLInputElement;
    expect(field().disabled).toBe(true);
    expect(field().placeholder).toBe("Put something on the board first");
    act(() => empty.draw(shape("text", "Now there is", box(0, 0))));
    expect(field().disabled).toBe(false);
    const button = () => screen.getByRole("button", { name: /Ask|Reading…/ }) as HTMLButtonElement;
    expect(button().disabled).toBe(true);
    ask("First?");
    ask("Second?");
    await screen.findByRole("button", { name: "Reading…" });
    expect(backend.callsOf("chat")).toHaveLength(1);
    await act(async () => release());
    unmount();

    // No model: neither the agent's nor a selected local one.
    renderBar(new FakeEditor([shape("text", "x", box(0, 0))]), { agents: [defaultAgent], selectedModel: null });
    ask("Anyone?");
    expect(backend.callsOf("chat")).toHaveLength(1);
    expect(button().disabled).toBe(true);
  });

  it("says the local model server is needed, and keeps a question a board without text cannot answer", () => {
    installMock();
    const { unmount } = renderBar(new FakeEditor([shape("text", "x", box(0, 0))]), { canAsk: false });
    expect(screen.getByText("Needs Ollama running and a model installed.")).toBeTruthy();
    expect((screen.getByRole("textbox", { name: "Question about this board" }) as HTMLInputElement).disabled).toBe(true);
    unmount();
    renderBar(new FakeEditor([shape("rectangle", "", box(0, 0))]));
    ask("What does it say?");
    expect(screen.getByRole("alert").textContent).toBe(kNothingToRead);
    expect((screen.getByRole("textbox", { name: "Question about this board" }) as HTMLInputElement).value).toBe("What does it say?");
  });
});
