// One question about a board, from the board's text to the notes placed beside it: the chat call
// on the local model server, its stream collected into one reply, and the reply's notes made,
// selected and zoomed to when the same board is still the one open.

import { Channel, invoke } from "../../bridge/bridge";
import { errorText } from "../../lib/errors";
import type { ChatMessage } from "../../commands/generated";
import { placeNotes, replyNotes } from "./boardText";
import type { BoardEditor } from "./editor";

type ChatEvent =
  | { event: "token"; data: { text: string } }
  | { event: "error"; data: { message: string } }
  | { event: "done"; data: unknown }
  | { event: string; data: unknown };

// No route, run id, surface or agent: the back end's defaults for chat decide where it runs.
function askChat(model: string, messages: ChatMessage[], workspace: string | null, onEvent: (e: ChatEvent) => void) {
  return invoke("chat", {
    model,
    messages,
    workspace,
    claudeModel: null,
    onEvent: new Channel<ChatEvent>(onEvent),
  });
}

export const kNothingReturned = "The model returned nothing.";
export const kNoteZoomMs = 320;

// The reply as one text, or the sentence that says why there is none. Settles once: on the
// stream's end, its error, or the call's own answer, whichever comes first.
export function askForReply(
  model: string,
  messages: ChatMessage[],
  workspace: string | null,
): Promise<{ reply: string } | { error: string }> {
  return new Promise((settle) => {
    let reply = "";
    let ended = false;
    const end = (outcome: { reply: string } | { error: string }) => {
      if (ended) return;
      ended = true;
      if ("reply" in outcome && outcome.reply.trim() === "") settle({ error: kNothingReturned });
      else settle(outcome);
    };
    const onEvent = (e: ChatEvent) => {
      if (ended) return;
      if (e.event === "token") reply += (e.data as { text: string }).text;
      else if (e.event === "error") end({ error: (e.data as { message: string }).message });
      else if (e.event === "done") end({ reply });
    };
    askChat(model, messages, workspace, onEvent).then(
      () => end({ reply }),
      (error: unknown) => end({ error: errorText(error) }),
    );
  });
}

// Puts the reply's notes beside the drawing, selects them and zooms to them; answers their ids.
export function placeReply(editor: BoardEditor, reply: string): string[] {
  const notes = replyNotes(reply);
  if (notes.length === 0) return [];
  const ids = placeNotes(editor.pageBounds(), notes, (note) => editor.createNote(note));
  editor.select(ids);
  editor.zoomToSelection(kNoteZoomMs);
  return ids;
}
