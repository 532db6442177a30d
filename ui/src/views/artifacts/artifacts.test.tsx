import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installMock } from "../../bridge/mock";
import { defaultAgent } from "../../lib/agents";
import type { ShellContext } from "../view";
import type { Artifact } from "./artifacts";
import { canMove, childrenOf, parentForNew, settledSelection, subtree, visibleRows } from "./artifacts";
import { ArtifactsView } from "./ArtifactsView";
import { kDocSaveDelayMs } from "./DocEditor";
import type { BoardProps } from "./editor";
import { artifactsView } from "./view";

const at = "2026-03-01T10:00:00.000Z";
const a = (id: string, kind: Artifact["kind"], name: string, parent: string | null = null): Artifact => ({
  id,
  kind,
  name,
  parent,
  created: at,
  updated: at,
});

// Strategy/{Pricing/{Tiers (doc)}, Roadmap (board)}, Notes (doc), Scratch (board)
const tree = [
  a("s", "folder", "Strategy"),
  a("p", "folder", "Pricing", "s"),
  a("t", "doc", "Tiers", "p"),
  a("r", "canvas", "Roadmap", "s"),
  a("n", "doc", "Notes"),
  a("c", "canvas", "Scratch"),
];

describe("the tree's rules", () => {
  it("orders folders first, then names by number and without case or accents", () => {
    const list = [
      a("1", "doc", "item 10"),
      a("2", "canvas", "Item 9"),
      a("3", "folder", "Zeta"),
      a("4", "doc", "école"),
      a("5", "folder", "alpha"),
      a("6", "doc", "Ecole 2"),
    ];
    expect(childrenOf(list, null).map((x) => x.name)).toEqual(["alpha", "Zeta", "école", "Ecole 2", "Item 9", "item 10"]);
  });

  it("puts a new artifact into a selected folder, beside anything else, else at the top", () => {
    const cases: [string | null, string | null][] = [
      [null, null],
      ["gone", null],
      ["s", "s"],
      ["t", "p"],
      ["n", null],
    ];
    for (const [selected, want] of cases) expect(parentForNew(tree, selected), String(selected)).toBe(want);
  });

  it("allows a move only to the top level or a folder outside what is moved, and not where it already is", () => {
    const cases: [string, string | null, boolean][] = [
      ["s", "p", false], // into its own subfolder
      ["s", "s", false], // onto itself
      ["t", "p", false], // already there
      ["n", null, false], // already at the top
      ["t", null, true],
      ["n", "p", true],
      ["p", null, true],
      ["c", "r", false], // a board is no folder
      ["c", "gone", false],
      ["gone", null, false],
    ];
    for (const [id, target, want] of cases) expect(canMove(tree, id, target), `${id} → ${target}`).toBe(want);
  });

  it("takes everything beneath a folder with it, contents before the folder", () => {
    expect(subtree(tree, "s").map((x) => x.id)).toEqual(["t", "p", "r", "s"]);
    expect(subtree(tree, "n").map((x) => x.id)).toEqual(["n"]);
  });

  it("settles a selection that points at nothing on the first board or doc", () => {
    expect(settledSelection(tree, "r")).toBe("r");
    expect(settledSelection(tree, "gone")).toBe("t");
    expect(settledSelection([a("f", "folder", "Only")], null)).toBe("f");
    expect(settledSelection([], null)).toBeNull();
  });

  it("shows the rows of open folders only, indented by depth", () => {
    expect(visibleRows(tree, new Set(["s"])).map((r) => `${r.depth}:${r.artifact.name}`)).toEqual([
      "0:Strategy",
      "1:Pricing",
      "1:Roadmap",
      "0:Notes",
      "0:Scratch",
    ]);
  });
});

// The whiteboard in the view's tests: a box that says which board it shows.
function FakeBoard({ boardId }: BoardProps) {
  return <div data-testid="board">{boardId}</div>;
}

function stored(): Artifact[] {
  return JSON.parse(window.localStorage.getItem("kelm.artifacts") ?? "null");
}

function renderView(list: Artifact[] | null, open: string | null = null) {
  if (list) window.localStorage.setItem("kelm.artifacts", JSON.stringify(list));
  if (open) window.localStorage.setItem("kelm.openArtifact", JSON.stringify(open));
  installMock();
  return render(
    <ArtifactsView agents={[defaultAgent]} selectedModel="llama3.1:8b" canAsk folderPath={null} Whiteboard={FakeBoard} />,
  );
}

const row = (name: string) => screen.getByRole("treeitem", { name: new RegExp(name) });
const selectedRow = () => screen.getAllByRole("treeitem").find((r) => r.getAttribute("aria-selected") === "true");

describe("the Artifacts view", () => {
  afterEach(() => vi.useRealTimers());

  it("starts a page without artifacts with the Strategy folder and an open Scratch board, and keeps them", () => {
    renderView(null);
    expect(screen.getAllByRole("treeitem").map((r) => r.textContent)).toEqual(["▸Strategy", "◇Scratch board"]);
    expect(screen.getByTestId("board").textContent).toBe(stored().find((x) => x.name === "Scratch board")!.id);
    expect(JSON.parse(window.localStorage.getItem("kelm.openArtifact")!)).toBe(screen.getByTestId("board").textContent);
    expect(within(screen.getByRole("navigation", { name: "Location" })).getByRole("button").textContent).toBe("Scratch board");
  });

  it("walks the tree from the keyboard and the focus follows the selection", () => {
    renderView(tree, "s");
    row("Strategy").focus();
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    key("ArrowRight");
    expect(row("Strategy").getAttribute("aria-expanded")).toBe("true");
    key("ArrowRight");
    expect(document.activeElement).toBe(row("Pricing"));
    key("ArrowRight");
    key("ArrowDown");
    expect(selectedRow()!.textContent).toBe("≡Tiers");
    expect(document.activeElement).toBe(row("Tiers"));
    key("ArrowLeft");
    expect(document.activeElement).toBe(row("Pricing"));
    key("ArrowLeft");
    expect(screen.queryByRole("treeitem", { name: /Tiers/ })).toBeNull();
    key("ArrowUp");
    key("ArrowUp");
    expect(document.activeElement).toBe(row("Strategy"));
    key("ArrowDown");
    key("ArrowDown");
    key("ArrowDown");
    expect(selectedRow()!.textContent).toBe("≡Notes");
    expect(screen.getByRole("textbox", { name: "Document text" })).toBeTruthy();
  });

  it("renames in place: Enter keeps a trimmed new name, Escape and blanks keep the old one", () => {
    renderView(tree, "n");
    row("Notes").focus();
    fireEvent.keyDown(row("Notes"), { key: "F2" });
    let field = screen.getByRole("textbox", { name: "Rename Notes" }) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 5]);
    fireEvent.change(field, { target: { value: "  Board minutes " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(stored().find((x) => x.id === "n")!.name).toBe("Board minutes");
    expect(stored().find((x) => x.id === "n")!.updated).not.toBe(at);
    expect(document.activeElement).toBe(row("Board minutes"));

    fireEvent.doubleClick(row("Board minutes"));
    field = screen.getByRole("textbox", { name: "Rename Board minutes" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Never kept" } });
    fireEvent.keyDown(field, { key: "Escape" });
    fireEvent.blur(field);
    expect(stored().find((x) => x.id === "n")!.name).toBe("Board minutes");

    fireEvent.keyDown(row("Board minutes"), { key: "F2" });
    field = screen.getByRole("textbox", { name: "Rename Board minutes" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.blur(field);
    expect(screen.getByRole("treeitem", { name: /Board minutes/ })).toBeTruthy();
  });

  it("makes a board inside the selected folder and opens the way to it", () => {
    renderView(tree, "p");
    fireEvent.click(screen.getByRole("button", { name: "Board" }));
    const made = stored().at(-1)!;
    expect([made.kind, made.name, made.parent]).toEqual(["canvas", "Untitled board", "p"]);
    expect(row("Untitled board").getAttribute("aria-selected")).toBe("true");
    expect(row("Strategy").getAttribute("aria-expanded")).toBe("true");
    expect(row("Pricing").getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByTestId("board").textContent).toBe(made.id);
    expect(within(screen.getByRole("navigation", { name: "Location" })).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Strategy",
      "Pricing",
      "Untitled board",
    ]);
  });

  it("deletes a folder with everything in it, and the texts of its docs, once the founder says so", () => {
    window.localStorage.setItem("kelm.artifact.doc.t", JSON.stringify("# Tiers"));
    window.localStorage.setItem("kelm.artifact.doc.n", JSON.stringify("kept"));
    renderView(tree, "s");
    row("Strategy").focus();
    fireEvent.keyDown(row("Strategy"), { key: "Delete" });
    const dialog = screen.getByRole("dialog", { name: "Delete “Strategy”?" });
    expect(dialog.textContent).toContain("It holds 3 things, which go with it.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Keep it" }));
    expect(stored()).toHaveLength(6);

    fireEvent.keyDown(row("Strategy"), { key: "Backspace" });
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(stored().map((x) => x.id)).toEqual(["n", "c"]);
    expect(window.localStorage.getItem("kelm.artifact.doc.t")).toBeNull();
    expect(window.localStorage.getItem("kelm.artifact.doc.n")).toBe('"kept"');
    // What was open went; the first doc is open now, and the focus is back in the tree.
    expect(selectedRow()!.textContent).toBe("≡Notes");
    expect(document.activeElement).toBe(row("Notes"));
  });

  it("drags into a folder and onto the empty area, refusing a drop into the dragged folder itself", () => {
    renderView(tree, "c");
    fireEvent.click(row("Strategy"));
    fireEvent.keyDown(row("Strategy"), { key: "ArrowRight" });
    const drag = (name: string) => fireEvent.dragStart(row(name), { dataTransfer: { setData() {}, getData: () => "" } });
    const dropOn = (el: Element) => fireEvent.drop(el, { dataTransfer: { getData: () => "" } });

    drag("Scratch");
    dropOn(row("Roadmap")); // a board: its folder is the target
    expect(stored().find((x) => x.id === "c")!.parent).toBe("s");

    drag("Strategy");
    dropOn(row("Pricing"));
    expect(stored().find((x) => x.id === "s")!.parent).toBeNull();

    drag("Scratch");
    dropOn(screen.getByRole("tree"));
    expect(stored().find((x) => x.id === "c")!.parent).toBeNull();
  });

  it("keeps a doc's text 400 ms after the last keystroke and at once when it closes, and reads it as Markdown", async () => {
    vi.useFakeTimers();
    const { unmount } = renderView(tree, "n");
    const text = screen.getByRole("textbox", { name: "Document text" });
    expect(text.getAttribute("placeholder")).toBe("Markdown. Headings, lists, tables, links.");
    fireEvent.change(text, { target: { value: "# Plan" } });
    act(() => vi.advanceTimersByTime(kDocSaveDelayMs - 1));
    expect(window.localStorage.getItem("kelm.artifact.doc.n")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(window.localStorage.getItem("kelm.artifact.doc.n")).toBe('"# Plan"');

    const written = "# Plan\n\nSee [the deck](https://deck.example/q3) and [ops@acme.example](mailto:ops@acme.example).\n\n<b>bold?</b>\n\n![the plan](https://plans.example/p.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |";
    fireEvent.change(text, { target: { value: written } });
    unmount();
    expect(JSON.parse(window.localStorage.getItem("kelm.artifact.doc.n")!)).toBe(written);
    vi.useRealTimers();

    renderView(null, "n");
    // A doc with text opens to be read: links are text with their address, markup is text.
    expect(screen.getByRole("heading", { name: "Plan" })).toBeTruthy();
    expect(document.querySelector("a")).toBeNull();
    expect(screen.getByText(/the deck/).textContent).toBe("the deck (https://deck.example/q3)");
    expect(screen.getByText("ops@acme.example").className).toBe("md-link");
    expect(screen.getByText("<b>bold?</b>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText(/the plan/).textContent).toBe("the plan (https://plans.example/p.png)");
    expect(document.querySelector(".md-table table")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Write" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Document text" }), { target: { value: "  " } });
    fireEvent.click(screen.getByRole("button", { name: "Read" }));
    expect(screen.getByText("Nothing written yet.")).toBeTruthy();
  });

  it("shows a folder's contents, and offers a board or a doc in an empty one", async () => {
    renderView(tree, "p");
    expect(screen.getByRole("heading", { name: "Pricing" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Tiers/ }));
    expect(selectedRow()!.textContent).toBe("≡Tiers");
    fireEvent.click(row("Strategy"));
    fireEvent.click(screen.getByRole("button", { name: "New folder" }));
    await waitFor(() => expect(screen.getByRole("heading", { name: "New folder" })).toBeTruthy());
    expect(screen.getByText(/^Empty\./).textContent).toBe("Empty. Start a board or write a doc.");
    fireEvent.click(screen.getByRole("button", { name: "write a doc" }));
    const made = stored().at(-1)!;
    expect([made.kind, made.name, made.parent]).toEqual(["doc", "Untitled doc", stored().find((x) => x.name === "New folder")!.id]);
  });

  it("counts every artifact on the rail and makes boards and docs at the top level from the palette", () => {
    window.localStorage.setItem("kelm.artifacts", JSON.stringify(tree));
    window.localStorage.setItem("kelm.openArtifact", JSON.stringify("t"));
    const show = vi.fn();
    const shell = { show } as unknown as ShellContext;
    function Count() {
      return <span data-testid="count">{artifactsView.rail!.useCount!(shell)}</span>;
    }
    render(<Count />);
    expect(screen.getByTestId("count").textContent).toBe("6");
    const entries = artifactsView.palette!(shell, 6);
    act(() => entries.find((e) => e.label === "New doc")!.run());
    expect(screen.getByTestId("count").textContent).toBe("7");
    const made = stored().at(-1)!;
    expect([made.kind, made.parent]).toEqual(["doc", null]);
    expect(JSON.parse(window.localStorage.getItem("kelm.openArtifact")!)).toBe(made.id);
    expect(show).toHaveBeenCalledWith("artifacts");
    act(() => entries.find((e) => e.label === "New board")!.run());
    expect(stored().at(-1)!.kind).toBe("canvas");
  });
});
