// The command palette: a search over views, things to make, agents and local models.

import { useEffect, useRef, useState } from "react";
import { Modal } from "../lib/Modal";
import type { PaletteEntry } from "../views/view";
import { filterEntries, groupEntries } from "./palette";

type Props = { open: boolean; onClose: () => void; entries: PaletteEntry[] };

export function Palette({ open, onClose, entries }: Props) {
  const [query, setQuery] = useState("");
  const [cursor, setCursor] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const kept = filterEntries(entries, query);
  const groups = groupEntries(kept);
  const ordered = groups.flatMap((g) => g.entries);

  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);
  useEffect(() => setCursor(0), [query]);

  const choose = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    setQuery("");
    entry.run();
  };

  return (
    <Modal open={open} onClose={onClose} size="lg" bare label="Command palette">
      <div className="palette">
        <div className="palette-search">
          <span aria-hidden="true">⌘</span>
          <input
            ref={field}
            value={query}
            placeholder="Search for anything…"
            aria-label="Search commands"
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                setCursor((c) => Math.min(ordered.length - 1, c + 1));
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                setCursor((c) => Math.max(0, c - 1));
              } else if (e.key === "Enter") {
                e.preventDefault();
                choose(ordered[cursor]);
              }
            }}
          />
          <kbd>esc</kbd>
        </div>
        {ordered.length === 0 ? (
          <p className="palette-empty">{`Nothing matches “${query.trim()}”.`}</p>
        ) : (
          groups.map((g) => (
            <div className="palette-group" key={g.group} role="group" aria-label={g.group}>
              <div className="palette-heading">{g.group}</div>
              {g.entries.map((entry) => (
                <button
                  type="button"
                  key={entry.id}
                  className={`palette-entry${ordered[cursor] === entry ? " focused" : ""}${entry.active ? " active" : ""}`}
                  aria-current={entry.active ? "true" : undefined}
                  onMouseEnter={() => setCursor(ordered.indexOf(entry))}
                  onClick={() => choose(entry)}
                >
                  <span>{entry.label}</span>
                  {entry.hint ? <span className="palette-hint">{entry.hint}</span> : null}
                </button>
              ))}
            </div>
          ))
        )}
      </div>
    </Modal>
  );
}
