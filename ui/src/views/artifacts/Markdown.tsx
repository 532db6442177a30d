// A doc's text shown as GitHub-flavoured Markdown. Markup written into it is shown as text, never
// run; links are not followed from here: each shows its text and, when that differs, its address;
// a picture shows its description and address instead of being fetched. Tables scroll sideways
// in a box of their own.

import type { ReactNode } from "react";
import ReactMarkdown from "react-markdown";
import type { Components } from "react-markdown";
import remarkGfm from "remark-gfm";

// The address as shown beside a link's text: a mail link without its scheme.
export function shownTarget(href: string): string {
  return href.replace(/^mailto:/i, "");
}

function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  return "";
}

const components: Components = {
  a: ({ href, children }) => {
    const target = href ? shownTarget(href) : "";
    const shown = target !== "" && target !== textOf(children) && href !== textOf(children);
    return (
      <span className="md-link">
        {children}
        {shown ? ` (${target})` : null}
      </span>
    );
  },
  img: ({ src, alt }) => {
    const address = typeof src === "string" ? src : "";
    return <span className="md-image">{[alt, address ? `(${address})` : ""].filter(Boolean).join(" ")}</span>;
  },
  table: ({ children }) => (
    <div className="md-table">
      <table>{children}</table>
    </div>
  ),
};

export function Markdown({ text }: { text: string }) {
  return (
    <div className="markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm]} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
