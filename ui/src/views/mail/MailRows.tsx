// The rows of the Mail view, drawn only near what the founder sees. The list is cut into blocks;
// a block far from the scrolled view leaves the document, and each run of neighbouring blocks out
// of the document is one empty box of their summed height (each block at its last measured
// height), so the scroll position and the scroll bar stay as they were and the document holds as
// many elements after fifty pages as after one. A block never drawn yet counts the height its rows
// would have at the measured blocks' height per row. A block is drawn when it comes near the view,
// while it holds the keyboard focus and while it holds the row the focus is to go back to. A block
// drawn before is drawn again only when its rows or what they show changed.

import type { FocusEvent, ReactNode } from "react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { MailboxRow } from "../../commands/generated";
import type { RowBlock } from "./logic";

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

// A run of neighbouring blocks out of the document, as one box: their keys and heights from the
// top of the box down.
export type FoldedBlocks = { key: string; blocks: { key: string; height: number }[]; rows: number; height: number };
export type Piece = { block: RowBlock; gap?: undefined } | { gap: FoldedBlocks; block?: undefined };

// The list as it is drawn: the drawn blocks, and one gap for each run of the others between them.
// A gap is named by its first and last block, so a run that gains or loses a block is a new box,
// which the observer reports afresh.
export function listPieces(blocks: readonly RowBlock[], drawn: (key: string) => boolean, height: (block: RowBlock) => number): Piece[] {
  const pieces: Piece[] = [];
  let run: FoldedBlocks | null = null;
  for (const block of blocks) {
    if (drawn(block.key)) {
      run = null;
      pieces.push({ block });
      continue;
    }
    if (!run) {
      run = { key: "", blocks: [], rows: 0, height: 0 };
      pieces.push({ gap: run });
    }
    const h = height(block);
    run.blocks.push({ key: block.key, height: h });
    run.rows += block.size;
    run.height += h;
  }
  for (const piece of pieces) {
    if (piece.gap) piece.gap.key = `${piece.gap.blocks[0]!.key}/${piece.gap.blocks[piece.gap.blocks.length - 1]!.key}`;
  }
  return pieces;
}

// The blocks of a gap whose top stands at \`top\` that reach into the stretch from \`from\` to \`to\`
// (all in the same coordinates), the blocks at its edges included.
export function blocksWithin(gap: FoldedBlocks, top: number, from: number, to: number): string[] {
  const keys: string[] = [];
  let at = top;
  for (const block of gap.blocks) {
    if (at > to) break;
    if (at + block.height >= from) keys.push(block.key);
    at += block.height;
  }
  return keys;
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
  renderRow: (row: MailboxRow) => ReactNode;
  // Everything a block's rows show besides the rows themselves, as one text: a block is drawn
  // again when its text changes.
  shownWith: (block: RowBlock) => string;
};

type BlockProps = {
  block: RowBlock;
  shown: string;
  renderRow: (row: MailboxRow) => ReactNode;
};

// renderRow is made anew on every drawing of the view; what it draws changes only with `shown`.
const Block = memo(
  function Block({ block, renderRow }: BlockProps) {
    return (
      <div className="mail-block" data-block={block.key} data-rows={block.size}>
        {block.parts.map((part) => (
          <section className="day-group" key={part.rows[0]!.id} aria-label={part.heading}>
            {part.starts ? <h2 className="day-heading">{part.heading}</h2> : null}
            <ul className="mail-rows">{part.rows.map(renderRow)}</ul>
          </section>
        ))}
      </div>
    );
  },
  (a, b) => a.block === b.block && a.shown === b.shown,
);

// How many blocks from the top fill a window's height at the estimated height per row: drawn
// at once when a list opens, so its first rows are painted without the script reading the layout.
function openingBlocks(blocks: readonly RowBlock[], perRow: number): number {
  let height = 0;
  let n = 0;
  while (n < blocks.length && height < window.innerHeight) height += perRow * blocks[n++]!.size;
  return n;
}

export function MailRows({ blocks, heights, keep, renderRow, shownWith }: Props) {
  const root = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [focused, setFocused] = useState<string | null>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const watched = useRef(new Map<string, Element>());
  // The gaps of the last drawing by key, for the observer to find the blocks a gap brings near.
  const gaps = useRef(new Map<string, FoldedBlocks>());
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
          const box = entry.target as HTMLElement;
          const gap = box.dataset.gap === undefined ? undefined : gaps.current.get(box.dataset.gap);
          if (box.dataset.gap !== undefined) {
            // A gap that reaches near the view brings the blocks in that stretch of it.
            if (gap && entry.isIntersecting && box.isConnected) {
              coming.push(...blocksWithin(gap, entry.boundingClientRect.top, entry.intersectionRect.top, entry.intersectionRect.bottom));
            }
            continue;
          }
          const key = box.dataset.block ?? "";
          if (entry.isIntersecting) {
            coming.push(key);
            continue;
          }
          // The height it had as it left is the height it keeps in the gap that takes it in.
          const height = entry.boundingClientRect.height;
          if (height > 0 && box.isConnected) heights.set(key, height);
          going.push(key);
        }
        // The first report names every box, most of them where they already were.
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
  // A list none of whose blocks has been near the view or measured has just opened.
  const opening = virtual && !blocks.some((b) => near.has(b.key) || heights.has(b.key));
  const leading = opening ? new Set(blocks.slice(0, openingBlocks(blocks, perRow)).map((b) => b.key)) : null;
  const drawn = (key: string) => !virtual || near.has(key) || focused === key || key === keepBlock || !!leading?.has(key);
  const pieces = listPieces(blocks, drawn, (block) => heights.get(block.key) ?? Math.round(perRow * block.size));
  gaps.current = new Map(pieces.flatMap((p) => (p.gap ? [[p.gap.key, p.gap] as const] : [])));
  const shape = pieces.map((p) => (p.gap ? p.gap.key : p.block.key)).join(" ");

  // Every box is watched once (a gap's box lives as long as its run stays the same) and let go
  // once it has left the document.
  useEffect(() => {
    const seen = observer.current;
    if (!seen || !root.current) return;
    for (const [key, box] of watched.current) {
      if (box.isConnected) continue;
      seen.unobserve(box);
      watched.current.delete(key);
    }
    for (const box of root.current.querySelectorAll<HTMLElement>(":scope > .mail-block")) {
      const key = box.dataset.gap === undefined ? (box.dataset.block ?? "") : `gap ${box.dataset.gap}`;
      if (watched.current.get(key) === box) continue;
      watched.current.set(key, box);
      seen.observe(box);
    }
  }, [shape, listed]);

  // A block new to the list and already in view is drawn before the list is painted, not a frame
  // later when the observer reports it: no empty stretch shows under "Older mail". Those only
  // within the margin wait for the observer, behind the painting of the rows in view. Only new
  // blocks need it, and it reads the layout: after every drawing of the view it would make the
  // browser lay out the page once more. A list just opened has its first blocks drawn already.
  useLayoutEffect(() => {
    if (!virtual || !root.current || blocks.length === 0 || opening) return;
    const fresh = (key: string) => !near.has(key) && !heights.has(key);
    const boxes = [...root.current.querySelectorAll<HTMLElement>(":scope > .mail-gap")].filter((box) =>
      gaps.current.get(box.dataset.gap ?? "")?.blocks.some((b) => fresh(b.key)),
    );
    if (boxes.length === 0) return;
    const view = scrollerOf()?.getBoundingClientRect();
    const top = view ? view.top : 0;
    const bottom = view ? view.bottom : window.innerHeight;
    const coming: string[] = [];
    for (const box of boxes) {
      const place = box.getBoundingClientRect();
      if (place.bottom < top || place.top > bottom) continue;
      coming.push(...blocksWithin(gaps.current.get(box.dataset.gap!)!, place.top, top, bottom).filter(fresh));
    }
    if (coming.length > 0) setNear((before) => new Set([...before, ...coming]));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [virtual, heights, blocks, scrollerOf]);

  return (
    <div className="mail-blocks" ref={root} onFocus={onFocus} onBlur={onBlur}>
      {pieces.map((piece) =>
        piece.gap ? (
          <div
            key={`gap ${piece.gap.key}`}
            className="mail-block mail-gap"
            data-gap={piece.gap.key}
            data-rows={piece.gap.rows}
            style={{ height: `${piece.gap.height}px` }}
          />
        ) : (
          <Block key={piece.block.key} block={piece.block} shown={shownWith(piece.block)} renderRow={renderRow} />
        ),
      )}
    </div>
  );
}
