// A doc: written as Markdown in a text area, read as Markdown. The text is kept 400 ms after the
// last keystroke, and at once when the window loses the focus or the doc closes, so a switch or a
// closed window loses nothing.

import { useState } from "react";
import { Markdown } from "../../lib/Markdown";
import { useKeepLater } from "./keepLater";
import { readDoc, writeDoc } from "./store";

export const kDocSaveDelayMs = 400;

type Mode = "write" | "read";

export function DocEditor({ docId }: { docId: string }) {
  const [text, setText] = useState(() => readDoc(docId));
  const [mode, setMode] = useState<Mode>(() => (text.trim() === "" ? "write" : "read"));
  const keepLater = useKeepLater<string>(kDocSaveDelayMs);

  const edit = (next: string) => {
    setText(next);
    keepLater(next, (value) => writeDoc(docId, value));
  };

  return (
    <div className="doc-editor">
      <div className="doc-modes" role="group" aria-label="Document mode">
        <button type="button" aria-pressed={mode === "write"} onClick={() => setMode("write")}>
          Write
        </button>
        <button type="button" aria-pressed={mode === "read"} onClick={() => setMode("read")}>
          Read
        </button>
      </div>
      {mode === "write" ? (
        <textarea
          className="doc-text"
          aria-label="Document text"
          placeholder="Markdown. Headings, lists, tables, links."
          spellCheck
          value={text}
          onChange={(e) => edit(e.target.value)}
        />
      ) : text.trim() === "" ? (
        <p className="doc-read quiet">Nothing written yet.</p>
      ) : (
        <Markdown className="doc-read" text={text} markupAsText />
      )}
    </div>
  );
}
