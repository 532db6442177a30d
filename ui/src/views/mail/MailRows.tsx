// The rows of the Mail view, drawn only near what the founder sees. The list is cut into blocks;
// a block far from the scrolled view leaves the document and an empty box of its last measured
// height stands in its place, so the scroll position and the scroll bar stay as they were however
// many pages are loaded. A block never drawn yet stands in with the height its rows would have at
// the measured blocks' height per row. A block is drawn when it comes near the view, while it
// holds the keyboard focus and while it holds the row the focus is to go back to. A block drawn
// before is drawn again only when its rows or what they show changed.

import type { FocusEvent, ReactNode } from "react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { EmailListItem, RowBlock } from "./logic";

// Blocks within one height of the visible part above and below it are drawn: enough that Tab
// and the arrow keys always find the next row in the document before it scrolls into view.
const kMargin = "100% 0px 100% 0px";

// The height of a row before any block has been measured: about one row of the list as drawn.
const kRowEstimate = 60;

// What the measured blocks took per row, for the boxes of blocks not drawn yet.
export function rowHeightEstimate(heights: ReadonlyMap<string, number>, blocks: readonly RowBlock[]): number {
  let height = 0;
  let rows = 0;
  for (const block of blocks) {
    const measured = heights.get(block.key);
    if (measured === undefined) continue;
    height += measured;
    rows += block.size;
  }
  return rows > 0 ? height / rows : kRowEstimate;
}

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
  // Everything a block's rows show besides the rows themselves, as one text: a block is drawn
  // again when its text changes.
  shownWith: (block: RowBlock) => string;
};

type BlockProps = {
  block: RowBlock;
  drawn: boolean;
  height: number;
  shown: string;
  renderRow: (row: EmailListItem) => ReactNode;
};

// renderRow is made anew on every drawing of the view; what it draws changes only with `shown`.
const Block = memo(
  function Block({ block, drawn, height, renderRow }: BlockProps) {
    return (
      <div className="mail-block" data-block={block.key} data-rows={block.size} style={drawn ? undefined : { height: `${height}px` }}>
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
  },
  (a, b) => a.block === b.block && a.drawn === b.drawn && a.shown === b.shown && (a.drawn || a.height === b.height),
);

export function MailRows({ blocks, heights, keep, renderRow, shownWith }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const watched = useRef(new Map<string, Element>());
  const virtual = typeof IntersectionObserver === "function";
  // Found once: finding it reads the computed style of every ancestor.
  const scroller = useRef<HTMLElement | null | undefined>(undefined);
  const scrollerOf = useCallback(() => {
    if (scroller.current === undefined) scroller.current = scrollParent(root.current);
    return scroller.current;
  }, []);

  // Watching starts with the first rows: finding the scrolling column before then would make the
  // browser lay out the view just opened before the view has asked for its rows.
  const listed = blocks.length > 0;
  useEffect(() => {
    if (!virtual || !root.current || !listed) return;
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
          // The height it had as it left is the height of the box that stands in for it; a box
          // that never held its rows measures only the estimate.
          const height = entry.boundingClientRect.height;
          if (height > 0 && entry.target.isConnected && entry.target.childElementCount > 0) heights.set(key, height);
          going.push(key);
        }
        // The first report names every block, most of them where they already were.
        setNear((before) => {
          if (going.every((key) => !before.has(key)) && coming.every((key) => before.has(key))) return before;
          const next = new Set(before);
          for (const key of going) next.delete(key);
          for (const key of coming) next.add(key);
          return next;
        });
      },
      { root: scrollerOf(), rootMargin: kMargin },
    );
    observer.current = seen;
    watched.current = new Map();
    return () => {
      seen.disconnect();
      observer.current = null;
    };
  }, [virtual, heights, scrollerOf, listed]);

  // Every block box is watched once, drawn or not (React keeps the box as its rows come and go),
  // and let go once it has left the document. Boxes come and go only with the blocks.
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
  }, [blocks]);

  // A block new to the list and already in view is drawn before the list is painted, not a frame
  // later when the observer reports it: no empty stretch shows under "Older mail". Those only
  // within the margin wait for the observer, behind the painting of the rows in view. Only new
  // blocks need it, and it reads the layout: after every drawing of the view it would make the
  // browser lay out the page once more.
  useLayoutEffect(() => {
    if (!virtual || !root.current || blocks.length === 0) return;
    const view = scrollerOf()?.getBoundingClientRect();
    const top = view ? view.top : 0;
    const bottom = view ? view.bottom : window.innerHeight;
    const coming: string[] = [];
    for (const box of root.current.querySelectorAll<HTMLElement>(":scope > .mail-block")) {
      const key = box.dataset.block ?? "";
      if (box.childElementCount > 0 || near.has(key) || heights.has(key)) continue;
      const place = box.getBoundingClientRect();
      if (place.bottom >= top && place.top <= bottom) coming.push(key);
    }
    if (coming.length > 0) setNear((before) => new Set([...before, ...coming]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [virtual, heights, blocks, scrollerOf]);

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

  const perRow = rowHeightEstimate(heights, blocks);
  return (
    <div className="mail-blocks" ref={root} onFocus={onFocus} onBlur={onBlur}>
      {blocks.map((block) => {
        const drawn = !virtual || near.has(block.key) || focused === block.key || block.key === keepBlock;
        const height = heights.get(block.key) ?? Math.round(perRow * block.size);
        return <Block key={block.key} block={block} drawn={drawn} height={height} shown={shownWith(block)} renderRow={renderRow} />;
      })}
    </div>
  );
}
