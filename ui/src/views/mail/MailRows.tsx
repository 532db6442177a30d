// The rows of the Mail view, drawn only near what the founder sees. The list is cut into blocks;
// a block far from the scrolled view leaves the document and an empty box of its last measured
// height stands in its place, so the scroll position and the scroll bar stay as they were however
// many pages are loaded. A block is drawn when it comes near the view, while it holds the keyboard
// focus, while it holds the row the focus is to go back to, and until it has been measured once.

import type { FocusEvent, ReactNode } from "react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { EmailListItem, RowBlock } from "./logic";

// Blocks within one height of the visible part above and below it are drawn: enough that Tab
// and the arrow keys always find the next row in the document before it scrolls into view.
const kMargin = "100% 0px 100% 0px";

// The nearest ancestor that scrolls (the shell's content column), or null for the window.
export function scrollParent(element: Element | null): HTMLElement | null {
  for (let at = element?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

type Props = {
  blocks: RowBlock[];
  // Owned by the view, so a list drawn again after a conversation closes has its old layout.
  heights: Map<string, number>;
  keep: string | null;
  renderRow: (row: EmailListItem) => ReactNode;
};

export function MailRows({ blocks, heights, keep, renderRow }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const watched = useRef(new Map<string, Element>());
  const virtual = typeof IntersectionObserver === "function";

  useEffect(() => {
    if (!virtual || !root.current) return;
    const seen = new IntersectionObserver(
      (entries) => {
        const coming: string[] = [];
        const going: string[] = [];
        for (const entry of entries) {
          const key = (entry.target as HTMLElement).dataset.block ?? "";
          if (entry.isIntersecting) {
            coming.push(key);
            continue;
          }
          // The height it had as it left is the height of the box that stands in for it.
          const height = entry.boundingClientRect.height;
          if (height > 0 && entry.target.isConnected) heights.set(key, height);
          going.push(key);
        }
        setNear((before) => {
          const next = new Set(before);
          for (const key of going) next.delete(key);
          for (const key of coming) next.add(key);
          return next;
        });
      },
      { root: scrollParent(root.current), rootMargin: kMargin },
    );
    observer.current = seen;
    watched.current = new Map();
    return () => {
      seen.disconnect();
      observer.current = null;
    };
  }, [virtual, heights]);

  // Every block box is watched once, drawn or not (React keeps the box as its rows come and go),
  // and let go once it has left the document.
  useEffect(() => {
    const seen = observer.current;
    if (!seen || !root.current) return;
    for (const [key, box] of watched.current) {
      if (box.isConnected) continue;
      seen.unobserve(box);
      watched.current.delete(key);
    }
    for (const box of root.current.querySelectorAll<HTMLElement>(":scope > .mail-block")) {
      const key = box.dataset.block ?? "";
      if (watched.current.get(key) === box) continue;
      watched.current.set(key, box);
      seen.observe(box);
    }
  });

  const blockOf = (target: EventTarget | null) =>
    target instanceof Element ? ((target.closest(".mail-block") as HTMLElement | null)?.dataset.block ?? null) : null;
  const onFocus = useCallback((event: FocusEvent) => setFocused(blockOf(event.target)), []);
  const onBlur = useCallback((event: FocusEvent) => {
    if (!root.current?.contains(event.relatedTarget as Node | null)) setFocused(null);
  }, []);

  const keepBlock = useMemo(
    () => (keep === null ? null : (blocks.find((b) => b.parts.some((p) => p.rows.some((r) => r.id === keep)))?.key ?? null)),
    [blocks, keep],
  );

  return (
    <div className="mail-blocks" ref={root} onFocus={onFocus} onBlur={onBlur}>
      {blocks.map((block) => {
        const holdsKeep = block.key === keepBlock;
        const height = heights.get(block.key);
        const drawn = !virtual || near.has(block.key) || height === undefined || focused === block.key || holdsKeep;
        return (
          <div
            key={block.key}
            className="mail-block"
            data-block={block.key}
            data-rows={block.size}
            style={drawn ? undefined : { height: `${height}px` }}
          >
            {drawn
              ? block.parts.map((part) => (
                  <section className="day-group" key={part.rows[0]!.id} aria-label={part.heading}>
                    {part.starts ? <h2 className="day-heading">{part.heading}</h2> : null}
                    <ul className="mail-rows">{part.rows.map(renderRow)}</ul>
                  </section>
                ))
              : null}
          </div>
        );
      })}
    </div>
  );
}
