// The command palette: a search over views, things to make, agents and local models, and a way
// into the mail for whatever is typed. The entry the arrow keys are on (the cursor) is drawn unlike
// any other, the view that shows is only marked "current", and the list scrolls inside a panel
// that stays put at the top.

import { useEffect, useId, useRef, useState } from "react";
import { Modal } from "../lib/Modal";
import type { PaletteEntry } from "../views/view";
import { filterEntries, groupEntries, mailSearchEntry } from "./palette";

// `searchMail` searches every mailbox for a text: the last entry for whatever is typed.
type Props = { open: boolean; onClose: () => void; entries: PaletteEntry[]; searchMail: (text: string) => void };

export function Palette({ open, onClose, entries, searchMail }: Props) {
  const [query, setQuery] = useState("");
  const [cursor, setCursor] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const ids = useId();
  const search = mailSearchEntry(query, searchMail);
  const kept = search ? [...filterEntries(entries, query), search] : filterEntries(entries, query);
  const groups = groupEntries(kept);
  const ordered = groups.flatMap((g) => g.entries);
  const at = Math.min(cursor, Math.max(0, ordered.length - 1));
  const optionId = (index: number) => `${ids}-option-${index}`;

  // Each opening starts empty, on the first entry, however the last one was closed (Escape, a
  // click outside, the keys again): text left from then would run into what is typed now. It is
  // cleared while the opening renders, so no key pressed at once lands in the old text.
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      setQuery("");
      setCursor(0);
    }
  }
  useEffect(() => {
    if (!open) return;
    setCursor(0);
    field.current?.focus();
  }, [open]);
  useEffect(() => setCursor(0), [query]);
  // The cursor never leaves the visible part of the list.
  useEffect(() => {
    if (!open) return;
    const option = list.current?.querySelector<HTMLElement>(`[data-index="${at}"]`);
    // jsdom, which runs the page tests, has no scrolling.
    option?.scrollIntoView?.({ block: "nearest" });
  }, [open, at, query]);

  const choose = (entry: PaletteEntry | undefined) => {
    if (!entry) return;
    onClose();
    setQuery("");
    entry.run();
  };

  return (
    <Modal open={open} onClose={onClose} size="lg" bare label="Command palette" anchor="top" className="palette-panel">
      <div className="palette">
        <div className="palette-search">
          {/* The keys that open it, as a Linux keyboard labels them. */}
          <kbd aria-hidden="true">Ctrl+K</kbd>
          <input
            ref={field}
            data-autofocus=""
            value={query}
            placeholder="Search for anything…"
            aria-label="Search commands"
            aria-controls={`${ids}-list`}
            aria-activedescendant={ordered.length > 0 ? optionId(at) : undefined}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                setCursor(Math.min(ordered.length - 1, at + 1));
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                setCursor(Math.max(0, at - 1));
              } else if (e.key === "Enter") {
                e.preventDefault();
                choose(ordered[at]);
              }
            }}
          />
          <kbd>esc</kbd>
        </div>
        <div className="palette-list" ref={list} id={`${ids}-list`}>
          {ordered.length === 0 ? (
            <p className="palette-empty">{`Nothing matches “${query.trim()}”.`}</p>
          ) : (
            groups.map((g) => (
              <div className="palette-group" key={g.group} role="group" aria-label={g.group}>
                <div className="palette-heading" aria-hidden="true">
                  {g.group}
                </div>
                {g.entries.map((entry) => {
                  const index = ordered.indexOf(entry);
                  return (
                    <button
                      type="button"
                      tabIndex={-1}
                      key={entry.id}
                      id={optionId(index)}
                      data-index={index}
                      aria-current={entry.active ? "true" : undefined}
                      className={`palette-entry${index === at ? " cursor" : ""}${entry.active ? " active" : ""}`}
                      onMouseMove={() => {
                        if (index !== at) setCursor(index);
                      }}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => choose(entry)}
                    >
                      <span className="palette-label">{entry.label}</span>
                      {entry.active ? <span className="palette-current" aria-hidden="true">current</span> : null}
                      {entry.hint ? <span className="palette-hint">{entry.hint}</span> : null}
                    </button>
                  );
                })}
              </div>
            ))
          )}
        </div>
      </div>
    </Modal>
  );
}
