// The tree of folders, boards and docs: folders open and close, a click selects, a double click
// opens a folder or renames anything else, the arrow keys walk the rows shown, F2 renames,
// Backspace and Delete ask to delete, and rows are dragged into folders or onto the empty area
// (the top level). While the tree holds the focus, the focus follows the selection.

import type { DragEvent, KeyboardEvent } from "react";
import { useEffect, useRef, useState } from "react";
import type { Artifact } from "./artifacts";
import { byId, canMove, dropTarget, visibleRows } from "./artifacts";

type Props = {
  list: Artifact[];
  selected: string | null;
  open: ReadonlySet<string>;
  setOpen: (id: string, open: boolean) => void;
  onSelect: (id: string) => void;
  onRename: (id: string, name: string) => void;
  onMove: (id: string, parent: string | null) => void;
  onDelete: (id: string) => void;
  // The row to bring into view once (a new artifact); cleared through onRevealed.
  reveal: string | null;
  onRevealed: () => void;
  // Each change moves the focus to the selected row (after a delete took the focused one).
  focusSignal: number;
};

const kDragType = "application/x-kelm-artifact";
const kMark: Record<Artifact["kind"], string> = { folder: "", canvas: "◇", doc: "≡" };

export function Tree({ list, selected, open, setOpen, onSelect, onRename, onMove, onDelete, reveal, onRevealed, focusSignal }: Props) {
  const rows = visibleRows(list, open);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [dropOn, setDropOn] = useState<string | null | undefined>(undefined);
  const dragged = useRef<string | null>(null);
  const tree = useRef<HTMLDivElement>(null);
  const rowRefs = useRef(new Map<string, HTMLDivElement>());

  // The focus follows the selection while it is in the tree (not while a name is being typed).
  useEffect(() => {
    if (selected === null || renaming !== null) return;
    const root = tree.current;
    if (!root || !(document.activeElement instanceof Node) || !root.contains(document.activeElement)) return;
    const row = rowRefs.current.get(selected);
    if (row && row !== document.activeElement) row.focus();
  }, [selected, renaming]);

  useEffect(() => {
    if (focusSignal === 0) return;
    tree.current?.querySelector<HTMLElement>('[role="treeitem"][tabindex="0"]')?.focus();
  }, [focusSignal]);

  useEffect(() => {
    if (reveal === null) return;
    const row = rowRefs.current.get(reveal);
    if (!row) return;
    row.scrollIntoView?.({ block: "nearest" });
    onRevealed();
  }, [reveal, rows.length, onRevealed]);

  const onKey = (event: KeyboardEvent<HTMLDivElement>, artifact: Artifact) => {
    const at = rows.findIndex((r) => r.artifact.id === artifact.id);
    const isOpen = artifact.kind === "folder" && open.has(artifact.id);
    let handled = true;
    switch (event.key) {
      case "ArrowDown":
        if (at + 1 < rows.length) onSelect(rows[at + 1]!.artifact.id);
        break;
      case "ArrowUp":
        if (at > 0) onSelect(rows[at - 1]!.artifact.id);
        break;
      case "ArrowRight":
        if (artifact.kind === "folder" && !isOpen) setOpen(artifact.id, true);
        else if (isOpen && at + 1 < rows.length) onSelect(rows[at + 1]!.artifact.id);
        break;
      case "ArrowLeft":
        if (isOpen) setOpen(artifact.id, false);
        else if (artifact.parent !== null && byId(list, artifact.parent)) onSelect(artifact.parent);
        break;
      case "F2":
        setRenaming(artifact.id);
        break;
      case "Backspace":
      case "Delete":
        onDelete(artifact.id);
        break;
      case "Enter":
        if (artifact.kind === "folder") setOpen(artifact.id, !isOpen);
        else handled = false;
        break;
      default:
        handled = false;
    }
    if (handled) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  const dragOver = (event: DragEvent, target: string | null) => {
    const id = dragged.current;
    if (id === null || !canMove(list, id, target)) {
      setDropOn(undefined);
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = "move";
    setDropOn(target);
  };

  const drop = (event: DragEvent, target: string | null) => {
    event.preventDefault();
    event.stopPropagation();
    const id = dragged.current ?? event.dataTransfer.getData(kDragType);
    dragged.current = null;
    setDropOn(undefined);
    if (!id || !canMove(list, id, target)) return;
    if (target !== null) setOpen(target, true);
    onMove(id, target);
  };

  if (list.length === 0) {
    return (
      <div className="artifact-tree artifact-tree-empty" role="tree" aria-label="No boards or docs yet.">
        <p className="quiet">No boards or docs yet.</p>
      </div>
    );
  }

  return (
    <div
      ref={tree}
      className={`artifact-tree${dropOn === null ? " artifact-drop" : ""}`}
      role="tree"
      aria-label="Boards and docs"
      onDragOver={(e) => dragOver(e, null)}
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) setDropOn(undefined);
      }}
      onDrop={(e) => drop(e, null)}
    >
      {rows.map(({ artifact, depth }) => {
        const isFolder = artifact.kind === "folder";
        const isOpen = isFolder && open.has(artifact.id);
        const target = dropTarget(artifact);
        return (
          <div
            key={artifact.id}
            ref={(el) => {
              if (el) rowRefs.current.set(artifact.id, el);
              else rowRefs.current.delete(artifact.id);
            }}
            role="treeitem"
            aria-level={depth + 1}
            aria-selected={artifact.id === selected}
            aria-expanded={isFolder ? isOpen : undefined}
            tabIndex={artifact.id === selected || (selected === null && rows[0]?.artifact.id === artifact.id) ? 0 : -1}
            className={`artifact-row${artifact.id === selected ? " selected" : ""}${dropOn === artifact.id ? " artifact-drop" : ""}`}
            style={{ paddingLeft: depth * 15 + 6 }}
            draggable={renaming !== artifact.id}
            onDragStart={(e) => {
              dragged.current = artifact.id;
              e.dataTransfer.setData(kDragType, artifact.id);
              e.dataTransfer.effectAllowed = "move";
            }}
            onDragEnd={() => {
              dragged.current = null;
              setDropOn(undefined);
            }}
            onDragOver={(e) => dragOver(e, target)}
            onDrop={(e) => drop(e, target)}
            onClick={() => onSelect(artifact.id)}
            onDoubleClick={() => (isFolder ? setOpen(artifact.id, !isOpen) : setRenaming(artifact.id))}
            onKeyDown={(e) => {
              if (renaming !== artifact.id) onKey(e, artifact);
            }}
          >
            <span
              className="artifact-mark"
              aria-hidden="true"
              onClick={(e) => {
                if (!isFolder) return;
                e.stopPropagation();
                setOpen(artifact.id, !isOpen);
              }}
            >
              {isFolder ? (isOpen ? "▾" : "▸") : kMark[artifact.kind]}
            </span>
            {renaming === artifact.id ? (
              <RenameField
                name={artifact.name}
                onDone={(name) => {
                  setRenaming(null);
                  rowRefs.current.get(artifact.id)?.focus();
                  if (name !== null) onRename(artifact.id, name);
                }}
              />
            ) : (
              <span className="artifact-name">{artifact.name}</span>
            )}
          </div>
        );
      })}
    </div>
  );
}

// The name typed in place: Enter or leaving the field keeps a trimmed, non-empty, changed name;
// Escape keeps the old one.
function RenameField({ name, onDone }: { name: string; onDone: (name: string | null) => void }) {
  const [text, setText] = useState(name);
  const done = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  const latest = useRef(text);
  latest.current = text;
  const finish = (keep: boolean) => {
    if (done.current) return;
    done.current = true;
    const trimmed = latest.current.trim();
    onDone(keep && trimmed !== "" && trimmed !== name ? trimmed : null);
  };
  const finishRef = useRef(finish);
  finishRef.current = finish;
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
    // The page takes Escape before any field sees it (and only blurs the field): cancel first,
    // on the way down, so the blur that follows keeps the old name.
    const onEscape = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && event.target === field.current) finishRef.current(false);
    };
    window.addEventListener("keydown", onEscape, true);
    return () => window.removeEventListener("keydown", onEscape, true);
  }, []);
  return (
    <input
      ref={field}
      className="artifact-rename"
      aria-label={`Rename ${name}`}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") {
          e.preventDefault();
          finish(true);
        } else if (e.key === "Escape") {
          e.preventDefault();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}
