// Text from a model, from the founder, or from anything outside the page, shown as GitHub
// Flavored Markdown. Raw HTML in it never reaches the page: it is left out, or with `markupAsText`
// shown as the text it is. Links are never clickable: a link shows its text, and its target after
// it when that differs; images show as their description and address, so nothing is fetched on
// the text's say. Tables scroll sideways in a box of their own.
//
// The text is drawn block by block (split at blank lines outside fenced code), each block drawn
// again only when its own text changed: a reply that streams in re-reads its last block, not the
// whole reply, on every piece.

import type { ReactNode } from "react";
import { memo, useRef } from "react";
import ReactMarkdown from "react-markdown";
import type { Components } from "react-markdown";
import remarkGfm from "remark-gfm";

type HastNode = { type: string; value?: string; children?: HastNode[] };

function nodeText(node: HastNode | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value ?? "";
  return (node.children ?? []).map(nodeText).join("");
}

function stripMailto(target: string): string {
  return target.startsWith("mailto:") ? target.slice("mailto:".length) : target;
}

const components: Components = {
  a({ node, href, children }) {
    const target = stripMailto(href ?? "");
    const shown = nodeText(node as HastNode | undefined);
    return (
      <span className="md-link">
        {children}
        {target !== "" && target !== shown ? ` (${target})` : null}
      </span>
    );
  },
  img({ alt, src }) {
    const where = typeof src === "string" ? src : "";
    return <span className="md-image">{`${alt ? alt : "image"}${where ? ` (${where})` : ""}`}</span>;
  },
  table({ children }) {
    return (
      <div className="md-table">
        <table>{children}</table>
      </div>
    );
  },
};

const plugins = [remarkGfm];

const Block = memo(function Block({ text, markupAsText }: { text: string; markupAsText: boolean }) {
  return (
    <div className="md-block">
      <ReactMarkdown remarkPlugins={plugins} skipHtml={!markupAsText} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});

const kFence = /^ {0,3}(`{3,}|~{3,})/;

// A link reference definition ("[name]: target") ties blocks together: text that has one is one
// block. A line that starts (after at most three spaces) with "[", then at least one character
// other than "]" (line ends too), then "]:". The label's end is the first "]" after its "[", found
// once for all the lines it spans, so a long text of lines that open a label and never close it is
// read once, not once per line.
const kLineEnd = /[\n\r\u2028\u2029]/g;

export function hasDefinition(text: string): boolean {
  let close = -1;
  for (let line = 0; line <= text.length; ) {
    let at = line;
    while (at < text.length && at - line < 3 && text[at] === " ") at += 1;
    if (text[at] === "[") {
      if (close <= at) close = text.indexOf("]", at + 1);
      if (close < 0) return false;
      if (close > at + 1 && text[close + 1] === ":") return true;
    }
    kLineEnd.lastIndex = line;
    if (!kLineEnd.test(text)) break;
    line = kLineEnd.lastIndex;
  }
  return false;
}

// The text's blocks, in order, joined again by line feeds they are the text. A blank line ends a
// block unless it is inside fenced code or the next line is indented (a list item's or a code
// block's continuation).
export function markdownBlocks(source: string): string[] {
  if (hasDefinition(source)) return [source];
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  let afterBlank = false;
  for (const line of source.split("\n")) {
    if (fence !== null) {
      current.push(line);
      const closing = kFence.exec(line);
      if (closing && closing[1]![0] === fence[0] && closing[1]!.length >= fence.length && line.trim() === closing[1]) fence = null;
      continue;
    }
    if (line.trim() === "") {
      afterBlank = current.length > 0;
      current.push(line);
      continue;
    }
    if (afterBlank && !/^\s/.test(line)) {
      blocks.push(current.join("\n"));
      current = [];
    }
    afterBlank = false;
    const opening = kFence.exec(line);
    if (opening) fence = opening[1]!;
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return blocks;
}

type Split = { text: string; blocks: string[] };

// The blocks of a text that grew from `before` at its end. Only the last block can change as the
// text grows (a block ends only where the next begins), so the scan starts again where it began
// rather than at the text's top: a streamed reply costs one block's scan per piece, not the whole
// reply's. A link definition in the new part ties the whole text into one block, as it would be.
function grownBlocks(before: Split | null, text: string): string[] {
  if (before === null || before.blocks.length < 2 || !text.startsWith(before.text)) return markdownBlocks(text);
  const kept = before.blocks.slice(0, -1);
  const start = kept.reduce((at, block) => at + block.length + 1, 0);
  const tail = text.slice(start);
  if (hasDefinition(tail)) return [text];
  return [...kept, ...markdownBlocks(tail)];
}

export function Markdown({
  text,
  className,
  after,
  markupAsText = false,
}: {
  text: string;
  className?: string;
  after?: ReactNode;
  markupAsText?: boolean;
}) {
  const split = useRef<Split | null>(null);
  if (split.current === null || split.current.text !== text) split.current = { text, blocks: grownBlocks(split.current, text) };
  const blocks = split.current.blocks;
  return (
    <div className={`markdown${className ? ` ${className}` : ""}`}>
      {blocks.map((block, i) => (
        <Block key={i} text={block} markupAsText={markupAsText} />
      ))}
      {after}
    </div>
  );
}
