// The bar under a board: which agent to ask, the question, and what became of the last one. The
// board is read as text when the question goes out; the reply lands as sticky notes to the right
// of the drawing, if the founder is still on that board when it comes.

import { useEffect, useRef, useState } from "react";
import type { PageAgent } from "../../lib/agents";
import { initials } from "../../lib/agents";
import { useShown } from "../../lib/useShown";
import { askForReply, placeReply } from "./ask";
import { boardMessages, boardText } from "./boardText";
import type { BoardEditor } from "./editor";

type Props = {
  boardId: string;
  editor: BoardEditor | null;
  // The board open now, read when a reply arrives.
  openBoard: () => string | null;
  agents: PageAgent[];
  selectedModel: string | null;
  canAsk: boolean;
  folderPath: string | null;
};

export const kNothingToRead = "Nothing on the board reads as text yet.";

function useHasShapes(editor: BoardEditor | null): boolean {
  const [has, setHas] = useState(false);
  useEffect(() => {
    if (!editor) {
      setHas(false);
      return;
    }
    setHas(editor.hasShapes());
    return editor.onChange(() => setHas(editor.hasShapes()));
  }, [editor]);
  return has;
}

export function AskBar({ boardId, editor, openBoard, agents, selectedModel, canAsk, folderPath }: Props) {
  const [agentId, setAgentId] = useState<string | null>(null);
  const [question, setQuestion] = useState("");
  const [out, setOut] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shown = useShown();
  const hasShapes = useHasShapes(editor);
  const latestEditor = useRef(editor);
  latestEditor.current = editor;

  const agent = agents.find((a) => a.id === agentId) ?? agents[0] ?? null;
  const model = agent?.model ?? selectedModel;
  const name = agent?.name ?? "Kelm";
  const possible = canAsk && model !== null && !out && question.trim() !== "" && hasShapes && editor !== null;

  const ask = () => {
    if (!possible || !editor) return;
    const board = boardText(editor.shapes());
    if (board === "") {
      setError(kNothingToRead);
      return;
    }
    const asked = boardId;
    const messages = boardMessages(agent?.prompt ?? "", board, question);
    setQuestion("");
    setError(null);
    setOut(true);
    askForReply(model!, messages, folderPath).then((outcome) => {
      if (!shown.current) return;
      setOut(false);
      if ("error" in outcome) {
        setError(outcome.error);
        return;
      }
      const now = latestEditor.current;
      if (now && openBoard() === asked) placeReply(now, outcome.reply);
    });
  };

  const line = error ?? (canAsk ? "Replies land as notes, to the right." : "Needs Ollama running and a model installed.");

  return (
    <form
      className="ask-bar"
      onSubmit={(e) => {
        e.preventDefault();
        ask();
      }}
    >
      <span className="initials" aria-hidden="true">
        {initials(name)}
      </span>
      <select aria-label="Which agent" value={agent?.id ?? ""} onChange={(e) => setAgentId(e.target.value)}>
        {agents.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </select>
      <input
        className="ask-question"
        aria-label="Question about this board"
        placeholder={hasShapes ? `Ask ${name} about this board` : "Put something on the board first"}
        disabled={!hasShapes || !canAsk}
        value={question}
        onChange={(e) => setQuestion(e.target.value)}
      />
      <button type="submit" className="primary" disabled={!possible}>
        {out ? "Reading…" : "Ask"}
      </button>
      <p className={error ? "error ask-line" : "quiet ask-line"} role={error ? "alert" : undefined}>
        {line}
      </p>
    </form>
  );
}
