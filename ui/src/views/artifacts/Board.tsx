// One board on the whiteboard component, loaded with the Artifacts view's own chunk only when a
// board is first shown. It reads and keeps the drawing per board id (boardStorage.ts), hides the
// whiteboard's own menus, and hands the view the editor handle of editor.ts while it is mounted.

import "@excalidraw/excalidraw/index.css";
import { CaptureUpdateAction, convertToExcalidrawElements, Excalidraw, getCommonBounds, hashElementsVersion, ROUNDNESS } from "@excalidraw/excalidraw";
import type { ExcalidrawElement } from "@excalidraw/excalidraw/element/types";
import type { AppState, BinaryFiles, ExcalidrawImperativeAPI } from "@excalidraw/excalidraw/types";
import { useCallback, useEffect, useRef, useState } from "react";
import type { StoredBoard } from "./boardStorage";
import { loadBoard, saveBoard } from "./boardStorage";
import type { BoardEditor, BoardProps, Bounds, NoteColour } from "./editor";
import { kNoteMark, readShapes } from "./editor";
import { errorText } from "../../lib/errors";
import { useKeepLater } from "./keepLater";

// The whiteboard's own pastel fills, by the names the notes are given.
const kNoteFill: Record<NoteColour, string> = {
  yellow: "#ffec99",
  "light-blue": "#a5d8ff",
  "light-green": "#b2f2bb",
  "light-violet": "#d0bfff",
};
const kNoteSize = 200;
const kNoteFontSize = 16;
const kSaveDelayMs = 300;

function boundsOf(elements: readonly ExcalidrawElement[]): Bounds | null {
  if (elements.length === 0) return null;
  const [minX, minY, maxX, maxY] = getCommonBounds(elements);
  return { x: minX, y: minY, w: maxX - minX, h: maxY - minY };
}

function editorOver(api: ExcalidrawImperativeAPI): BoardEditor {
  // The whiteboard applies a selection on its next render; a zoom asked for right after selecting
  // goes to what was just selected.
  let justSelected: readonly string[] = [];
  return {
    shapes: () => readShapes(api.getSceneElements(), (e) => boundsOf([e as ExcalidrawElement])),
    hasShapes: () => api.getSceneElements().length > 0,
    onChange: (listener) => api.onChange(() => listener()),
    pageBounds: () => boundsOf(api.getSceneElements()),
    createNote: ({ x, y, text, colour }) => {
      const made = convertToExcalidrawElements([
        {
          type: "rectangle",
          x,
          y,
          width: kNoteSize,
          height: kNoteSize,
          backgroundColor: kNoteFill[colour],
          fillStyle: "solid",
          strokeColor: "#1e1e1e",
          strokeWidth: 1,
          roughness: 0,
          roundness: { type: ROUNDNESS.ADAPTIVE_RADIUS },
          customData: { kelm: kNoteMark },
          label: { text, fontSize: kNoteFontSize, textAlign: "left", verticalAlign: "top" },
        },
      ]);
      api.updateScene({
        elements: [...api.getSceneElementsIncludingDeleted(), ...made],
        captureUpdate: CaptureUpdateAction.IMMEDIATELY,
      });
      const note = made[0]!;
      return { id: note.id, bounds: boundsOf([note])! };
    },
    select: (ids) => {
      justSelected = [...ids];
      api.updateScene({
        appState: { selectedElementIds: Object.fromEntries(ids.map((id) => [id, true as const])) },
        captureUpdate: CaptureUpdateAction.NEVER,
      });
    },
    zoomToSelection: (durationMs) => {
      const chosen = new Set([...Object.keys(api.getAppState().selectedElementIds), ...justSelected]);
      justSelected = [];
      const selected = api.getSceneElements().filter((e) => chosen.has(e.id));
      if (selected.length > 0) api.scrollToContent(selected, { fitToContent: true, animate: true, duration: durationMs });
    },
    setColorScheme: (scheme) => {
      api.updateScene({ appState: { theme: scheme }, captureUpdate: CaptureUpdateAction.NEVER });
    },
  };
}

// What is kept of a board: its live elements, the images they show, and its background.
function keptBoard(elements: readonly ExcalidrawElement[], appState: AppState, files: BinaryFiles): StoredBoard {
  const live = elements.filter((e) => !e.isDeleted);
  const shown = new Set<string>(live.flatMap((e) => (e.type === "image" && e.fileId ? [e.fileId] : [])));
  return {
    elements: live,
    files: Object.fromEntries(Object.entries(files).filter(([id]) => shown.has(id))),
    appState: { viewBackgroundColor: appState.viewBackgroundColor },
  };
}

const versionOf = (elements: readonly ExcalidrawElement[], files: Record<string, unknown>) =>
  hashElementsVersion(elements) + Object.keys(files).length;

export default function Board({ boardId, initialScheme, onEditor }: BoardProps) {
  const [api, setApi] = useState<ExcalidrawImperativeAPI | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // Nothing is written until the stored drawing was read: a board that could not be read is
  // never overwritten by the empty one shown in its place.
  const loaded = useRef(false);
  const savedVersion = useRef<number | null>(null);
  const keepLater = useKeepLater<StoredBoard>(kSaveDelayMs);
  const scheme = useRef(initialScheme);

  const [initialData] = useState(() =>
    loadBoard(boardId).then(
      (board) => {
        loaded.current = true;
        if (!board) return { appState: { theme: scheme.current } };
        savedVersion.current = versionOf(board.elements as ExcalidrawElement[], board.files);
        return {
          elements: board.elements as ExcalidrawElement[],
          files: board.files as BinaryFiles,
          appState: { ...board.appState, theme: scheme.current },
          scrollToContent: true,
        };
      },
      (error: unknown) => {
        setProblem(`This board could not be read, so changes to it are not kept: ${errorText(error)}`);
        return { appState: { theme: scheme.current } };
      },
    ),
  );

  const save = useCallback(
    (board: StoredBoard) =>
      saveBoard(boardId, board).then(
        () => setProblem(null),
        (error: unknown) => setProblem(`The last change to this board was not kept: ${errorText(error)}`),
      ),
    [boardId],
  );

  const onChange = useCallback(
    (elements: readonly ExcalidrawElement[], appState: AppState, files: BinaryFiles) => {
      // Until the stored drawing is on the canvas, the canvas is not the board.
      if (!loaded.current || appState.isLoading) return;
      const version = versionOf(elements, files);
      if (version === savedVersion.current) return;
      savedVersion.current = version;
      keepLater(keptBoard(elements, appState, files), save);
    },
    [keepLater, save],
  );

  useEffect(() => {
    if (!api) return;
    onEditor(editorOver(api));
    return () => onEditor(null);
  }, [api, onEditor]);

  return (
    <div className="board">
      <div className="board-canvas">
        <Excalidraw
          initialData={initialData}
          excalidrawAPI={setApi}
          onChange={onChange}
          langCode="en"
          UIOptions={{
            canvasActions: {
              changeViewBackgroundColor: false,
              clearCanvas: false,
              export: false,
              loadScene: false,
              saveAsImage: false,
              saveToActiveFile: false,
              toggleTheme: false,
            },
          }}
        />
      </div>
      {problem ? (
        <p className="error board-problem" role="alert">
          {problem}
        </p>
      ) : null}
    </div>
  );
}
