// What the view needs of the whiteboard, as one handle the board gives once it is mounted (and
// takes back when it unmounts): the shapes with their text and bounds, whether there are any,
// changes to the drawing, the bounds of everything drawn, sticky notes made, shapes selected and
// zoomed to, and the colour scheme. Board.tsx implements it over the whiteboard component; the
// view and its tests use nothing else.

// In the board's own units: left, top, width, height.
export type Bounds = { x: number; y: number; w: number; h: number };

export type BoardShape = {
  id: string;
  // The kind a line of the board's text names ("sticky note", "text", "rectangle", "drawing", …).
  kind: string;
  // Its words as plain text, untrimmed; empty when it has none.
  text: string;
  bounds: Bounds | null;
  // Drawn by hand, or a picture: counted when it carries no text.
  freehand: boolean;
  image: boolean;
};

export type NoteColour = "yellow" | "light-blue" | "light-green" | "light-violet";
export type NoteSpec = { x: number; y: number; text: string; colour: NoteColour; size: "s" };

export interface BoardEditor {
  shapes(): BoardShape[];
  hasShapes(): boolean;
  // Calls `listener` after every change of the drawing; answers the function that stops it.
  onChange(listener: () => void): () => void;
  // The bounds of everything drawn; null on an empty board.
  pageBounds(): Bounds | null;
  // Makes the note and answers its id and the bounds its text gave it.
  createNote(note: NoteSpec): { id: string; bounds: Bounds };
  select(ids: readonly string[]): void;
  zoomToSelection(durationMs: number): void;
  setColorScheme(scheme: "light" | "dark"): void;
}

// The whiteboard component as the view mounts it, one board at a time.
export type BoardProps = {
  boardId: string;
  // The colour scheme it opens in; later changes go through the editor handle.
  initialScheme: "light" | "dark";
  onEditor: (editor: BoardEditor | null) => void;
};

// The fields of a whiteboard element that reading the board uses.
export type DrawnElement = {
  id: string;
  type: string;
  isDeleted?: boolean;
  text?: string;
  originalText?: string;
  containerId?: string | null;
  name?: string | null;
  customData?: Record<string, unknown>;
};

// Marks the sticky notes this view makes: the whiteboard has rectangles, not notes.
export const kNoteMark = "note";

export function isNote(element: DrawnElement): boolean {
  return element.customData?.kelm === kNoteMark;
}

// The kind a line names: our sticky notes, text, a geometric shape by its form, and the rest by
// what they are.
export function shapeKind(type: string, note: boolean): string {
  if (note) return "sticky note";
  switch (type) {
    case "freedraw":
      return "drawing";
    case "magicframe":
      return "frame";
    case "":
      return "shape";
    default:
      // text, arrow, image, frame, a geometric form (rectangle, ellipse, diamond), or what it is.
      return type;
  }
}

// The board's shapes from its elements: a text inside a shape or on an arrow is that shape's
// text, not a shape of its own; a frame's text is its name.
export function readShapes(
  elements: readonly DrawnElement[],
  boundsOf: (element: DrawnElement) => Bounds | null,
): BoardShape[] {
  const live = elements.filter((e) => !e.isDeleted);
  const ids = new Set(live.map((e) => e.id));
  const words = (e: DrawnElement) => e.originalText ?? e.text ?? "";
  const inside = new Map<string, string[]>();
  for (const e of live) {
    if (e.type !== "text" || !e.containerId || !ids.has(e.containerId)) continue;
    inside.set(e.containerId, [...(inside.get(e.containerId) ?? []), words(e)]);
  }
  const shapes: BoardShape[] = [];
  for (const e of live) {
    if (e.type === "text" && e.containerId && ids.has(e.containerId)) continue;
    let text: string;
    if (e.type === "text") text = words(e);
    else if (inside.has(e.id)) text = inside.get(e.id)!.join("\n");
    else text = e.name ?? "";
    shapes.push({
      id: e.id,
      kind: shapeKind(e.type, isNote(e)),
      text,
      bounds: boundsOf(e),
      freehand: e.type === "freedraw",
      image: e.type === "image",
    });
  }
  return shapes;
}
