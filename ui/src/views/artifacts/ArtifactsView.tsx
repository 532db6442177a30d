// The Artifacts view: the tree of folders, boards and docs on the left, the open one on the
// right. A board is drawn by the whiteboard component, whose code and fonts load the first time a
// board is shown; under it the founder can ask an agent about what the board says.

import type { ComponentType, ReactNode } from "react";
import { Component, lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { PageAgent } from "../../lib/agents";
import { Modal } from "../../lib/Modal";
import { errorText } from "../../lib/errors";
import { groundOf } from "../../lib/ground";
import type { Artifact, ArtifactKind } from "./artifacts";
import { childrenOf, parentForNew, pathTo, settledSelection, subtree } from "./artifacts";
import { AskBar } from "./AskBar";
import { DocEditor } from "./DocEditor";
import type { BoardEditor, BoardProps } from "./editor";
import { createKind, move, remove, rename, select, useArtifacts } from "./store";
import { Tree } from "./Tree";
import "./artifacts.css";

// Where the build puts the whiteboard's fonts, beside this module's own file; the whiteboard
// fetches them from there instead of from its publisher's site.
const kWhiteboardAssets = "./excalidraw/";

const LazyBoard = lazy(() => {
  (window as Window & { EXCALIDRAW_ASSET_PATH?: string }).EXCALIDRAW_ASSET_PATH = new URL(
    kWhiteboardAssets,
    import.meta.url,
  ).href;
  return import("./Board");
});

// A board's code that did not load leaves the rest of the view working and says why.
class BoardFailed extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(error: unknown) {
    return { error: errorText(error) };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <p className="error board-problem" role="alert">
        {`The whiteboard could not be loaded: ${this.state.error}`}
      </p>
    );
  }
}

export type ArtifactsInputs = {
  agents: PageAgent[];
  selectedModel: string | null;
  // The local model server answers and a local model is selected.
  canAsk: boolean;
  folderPath: string | null;
  // The whiteboard; tests put a stand-in with an editor handle of their own in its place.
  Whiteboard?: ComponentType<BoardProps>;
};

type Scheme = "light" | "dark";
const schemeNow = (): Scheme => {
  const ground = groundOf(new Date().getHours());
  return ground === "dusk" || ground === "night" ? "dark" : "light";
};

// The whiteboard's colour scheme follows the hour's ground, looked at again every minute.
function useScheme(): Scheme {
  const [scheme, setScheme] = useState(schemeNow);
  useEffect(() => {
    const timer = setInterval(() => setScheme(schemeNow()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return scheme;
}

const kKindWord: Record<ArtifactKind, string> = { folder: "folder", canvas: "board", doc: "doc" };

export function ArtifactsView({ agents, selectedModel, canAsk, folderPath, Whiteboard = LazyBoard }: ArtifactsInputs) {
  const { list, open: stored } = useArtifacts();
  const selected = settledSelection(list, stored);
  const artifact = list.find((a) => a.id === selected) ?? null;
  const [openFolders, setOpenFolders] = useState<ReadonlySet<string>>(() => new Set());
  const [reveal, setReveal] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Artifact | null>(null);
  const [editor, setEditor] = useState<BoardEditor | null>(null);
  const scheme = useScheme();
  const [treeFocus, setTreeFocus] = useState(0);
  const artifactsNow = useRef(list);
  artifactsNow.current = list;
  // The board on screen, for a reply that comes back later.
  const openNow = useRef<string | null>(null);
  openNow.current = artifact?.kind === "canvas" ? artifact.id : null;

  // A selection that points at nothing settles on the first board or doc.
  useEffect(() => {
    if (selected !== stored) select(selected);
  }, [selected, stored]);

  // Whatever is opened, from the tree, the path or a folder's list, shows in the tree.
  useEffect(() => {
    if (selected === null) return;
    const folders = pathTo(artifactsNow.current, selected).slice(0, -1);
    if (folders.length > 0) setOpenFolders((was) => (folders.every((f) => was.has(f.id)) ? was : new Set([...was, ...folders.map((f) => f.id)])));
  }, [selected]);

  useEffect(() => {
    editor?.setColorScheme(scheme);
  }, [editor, scheme]);

  const setOpen = useCallback((id: string, isOpen: boolean) => {
    setOpenFolders((was) => {
      if (was.has(id) === isOpen) return was;
      const next = new Set(was);
      if (isOpen) next.add(id);
      else next.delete(id);
      return next;
    });
  }, []);

  const make = (kind: ArtifactKind, parent: string | null = parentForNew(list, selected)) => {
    setReveal(createKind(kind, parent).id);
  };

  const onRevealed = useCallback(() => setReveal(null), []);
  const openBoard = useCallback(() => openNow.current, []);

  return (
    <section className="artifacts-view" aria-label="Artifacts">
      <div className="artifacts-side">
        <div className="artifacts-make">
          <button type="button" onClick={() => make("canvas")}>
            Board
          </button>
          <button type="button" onClick={() => make("doc")}>
            Doc
          </button>
          <button type="button" className="artifacts-new-folder" title="New folder" aria-label="New folder" onClick={() => make("folder")}>
            <svg viewBox="0 0 20 16" width="20" height="16" aria-hidden="true">
              <path d="M1.5 3.5a1.5 1.5 0 0 1 1.5-1.5h4l2 2h8a1.5 1.5 0 0 1 1.5 1.5v7.5a1.5 1.5 0 0 1-1.5 1.5H3a1.5 1.5 0 0 1-1.5-1.5z" fill="none" stroke="currentColor" strokeWidth="1.4" />
              <path d="M10 7v5M7.5 9.5h5" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" />
            </svg>
          </button>
        </div>
        <Tree
          list={list}
          selected={selected}
          open={openFolders}
          setOpen={setOpen}
          onSelect={select}
          onRename={rename}
          onMove={move}
          onDelete={(id) => setDeleting(list.find((a) => a.id === id) ?? null)}
          reveal={reveal}
          onRevealed={onRevealed}
          focusSignal={treeFocus}
        />
      </div>
      <div className="artifacts-main">
        {artifact ? (
          <>
            <header className="artifact-head">
              <nav className="artifact-path" aria-label="Location">
                {pathTo(list, artifact.id).map((a, i) => (
                  <span key={a.id}>
                    {i > 0 ? <span className="artifact-slash">/</span> : null}
                    <button type="button" className="link" onClick={() => select(a.id)}>
                      {a.name}
                    </button>
                  </span>
                ))}
              </nav>
              <button type="button" title={`Delete ${artifact.name}`} onClick={() => setDeleting(artifact)}>
                Delete
              </button>
            </header>
            {artifact.kind === "canvas" ? (
              <>
                <BoardFailed>
                  <Suspense fallback={<div className="board board-waiting" />}>
                    <Whiteboard key={artifact.id} boardId={artifact.id} initialScheme={scheme} onEditor={setEditor} />
                  </Suspense>
                </BoardFailed>
                <AskBar
                  boardId={artifact.id}
                  editor={editor}
                  openBoard={openBoard}
                  agents={agents}
                  selectedModel={selectedModel}
                  canAsk={canAsk}
                  folderPath={folderPath}
                />
              </>
            ) : artifact.kind === "doc" ? (
              <DocEditor key={artifact.id} docId={artifact.id} />
            ) : (
              <FolderPane folder={artifact} list={list} make={(kind) => make(kind, artifact.id)} />
            )}
          </>
        ) : (
          <p className="quiet">Nothing selected.</p>
        )}
      </div>
      <DeleteDialog
        artifact={deleting}
        list={list}
        onClose={() => setDeleting(null)}
        onDelete={(id) => {
          setDeleting(null);
          remove([id]);
          setTreeFocus((n) => n + 1);
        }}
      />
    </section>
  );
}

function FolderPane({ folder, list, make }: { folder: Artifact; list: Artifact[]; make: (kind: ArtifactKind) => void }) {
  const children = childrenOf(list, folder.id);
  return (
    <div className="folder-pane">
      <h2>{folder.name}</h2>
      {children.length === 0 ? (
        <p>
          Empty.{" "}
          <button type="button" className="link" onClick={() => make("canvas")}>
            Start a board
          </button>
          {" or "}
          <button type="button" className="link" onClick={() => make("doc")}>
            write a doc
          </button>
          .
        </p>
      ) : (
        <ul className="folder-children">
          {children.map((child) => (
            <li key={child.id}>
              <button type="button" onClick={() => select(child.id)}>
                <span className="artifact-kind">{kKindWord[child.kind]}</span> {child.name}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// Deleting cannot be undone, and a folder takes everything in it along: the founder says so first.
function DeleteDialog({
  artifact,
  list,
  onClose,
  onDelete,
}: {
  artifact: Artifact | null;
  list: Artifact[];
  onClose: () => void;
  onDelete: (id: string) => void;
}) {
  const inside = artifact ? subtree(list, artifact.id).length - 1 : 0;
  return (
    <Modal
      open={artifact !== null}
      onClose={onClose}
      size="sm"
      title={artifact ? `Delete “${artifact.name}”?` : undefined}
      description={
        artifact
          ? `${inside === 1 ? "It holds 1 thing, which goes with it. " : inside > 1 ? `It holds ${inside} things, which go with it. ` : ""}This removes it from this computer and cannot be undone.`
          : undefined
      }
      footer={
        <>
          <button type="button" onClick={onClose}>
            Keep it
          </button>
          <button type="button" className="primary" data-autofocus onClick={() => artifact && onDelete(artifact.id)}>
            Delete
          </button>
        </>
      }
    />
  );
}
