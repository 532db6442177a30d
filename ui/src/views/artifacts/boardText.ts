// Asking an agent about a board: the board read as lines of text, the message that carries it
// with the question, the reply cut into sticky notes, and where those notes go. The whiteboard is
// reached only through the editor handle (editor.ts), so all of this runs without it.

import type { ChatMessage } from "../../commands/generated";
import type { Bounds, BoardShape, NoteColour, NoteSpec } from "./editor";

export const kMaxListed = 120;
export const kMaxNotes = 12;

const oneLine = (text: string) => text.replace(/\s+/g, " ").trim();
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The board as the agent reads it, top to bottom in bands of 100 units, left to right within a
// band; at most 120 shapes are listed. Shapes without text are counted when they are drawings or
// images. Empty when nothing on the board reads as anything.
export function boardText(shapes: readonly BoardShape[]): string {
  const placed = shapes.filter((s): s is BoardShape & { bounds: Bounds } => s.bounds !== null);
  const texts = placed
    .map((s) => ({ shape: s, text: oneLine(s.text) }))
    .filter((s) => s.text !== "")
    .sort((a, b) => {
      const band = Math.floor(a.shape.bounds.y / 100) - Math.floor(b.shape.bounds.y / 100);
      return band !== 0 ? band : a.shape.bounds.x - b.shape.bounds.x;
    });
  const unread = placed.filter((s) => oneLine(s.text) === "");
  const freehand = unread.filter((s) => s.freehand).length;
  const images = unread.filter((s) => s.image).length;

  const lines = texts.slice(0, kMaxListed).map(({ shape, text }) => `- ${shape.kind}: ${text}`);
  if (texts.length > kMaxListed) lines.push(`- ...and ${texts.length - kMaxListed} more, not listed`);
  if (freehand > 0) lines.push(`- (${plural(freehand, "freehand drawing", "freehand drawings")}, not readable as text)`);
  if (images > 0) lines.push(`- (${plural(images, "image", "images")}, not readable as text)`);
  return lines.join("\n");
}

export const kBoardLead = "This is the founder's whiteboard, read top to bottom, left to right:";
export const kBoardRules = [
  "Answer from the board above and nothing else. If the board does not say",
  "something, say that it does not. You cannot send, file, schedule or attach",
  "anything, and you have not done any of those things. Keep it short: a few",
  "lines, or a short list. Each line becomes one sticky note on the board.",
].join("\n");


export function boardMessages(prompt: string, board: string, question: string): ChatMessage[] {
  const messages: ChatMessage[] = [];
  const system = prompt.trim();
  if (system !== "") messages.push({ role: "system", content: system });
  messages.push({ role: "user", content: [kBoardLead, board, question, kBoardRules].join("\n\n") });
  return messages;
}

const kMarker = /^(?:[-*•]|\d+[.)])\s+/;

// The reply as note texts: its list items when it has at least two, else its paragraphs; at most
// twelve either way.
export function replyNotes(reply: string): string[] {
  const items = reply
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => kMarker.test(line))
    .map((line) => line.replace(kMarker, "").trim())
    .filter((line) => line !== "");
  if (items.length >= 2) return items.slice(0, kMaxNotes);
  return reply
    .split(/\n[ \t]*\n/)
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .slice(0, kMaxNotes);
}

export const kNoteColours: readonly NoteColour[] = ["yellow", "light-blue", "light-green", "light-violet"];
export const kNoteGap = 80;
export const kNoteStep = 240;
// The room kept below a note that its text made taller than the usual step.
export const kNoteMargin = 40;

// Creates the notes beside the drawing: a column 80 units right of everything on the page, from
// its top edge (at 100, 100 on an empty page), one every 240 units in the colours in turn. A note
// that its text made taller pushes the next one down, so no note covers another. Answers the ids
// of the notes made.
export function placeNotes(
  page: Bounds | null,
  texts: readonly string[],
  createNote: (note: NoteSpec) => { id: string; bounds: Bounds },
): string[] {
  const x = page ? page.x + page.w + kNoteGap : 100;
  let y = page ? page.y : 100;
  const ids: string[] = [];
  texts.forEach((text, i) => {
    const made = createNote({ x, y, text, colour: kNoteColours[i % kNoteColours.length]!, size: "s" });
    ids.push(made.id);
    y = Math.max(y + kNoteStep, made.bounds.y + made.bounds.h + kNoteMargin);
  });
  return ids;
}
