// Text a model wrote, drawn as GitHub Flavored Markdown. Raw HTML in it is never drawn, and links
// are never followed from here: a link shows its text and, when that is not already the target,
// the target after it, so the founder sees where it points before copying it anywhere.

import type { ReactNode } from "react";
import ReactMarkdown from "react-markdown";
import type { Components } from "react-markdown";
import remarkGfm from "remark-gfm";

function plainText(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(plainText).join("");
  if (node && typeof node === "object" && "props" in node) {
    return plainText((node.props as { children?: ReactNode }).children);
  }
  return "";
}

const kComponents: Components = {
  a: ({ href, children }) => {
    const target = (href ?? "").replace(/^mailto:/, "");
    const text = plainText(children);
    return (
      <span className="md-link">
        {children}
        {target !== "" && target !== text ? ` (${target})` : ""}
      </span>
    );
  },
  table: ({ children }) => (
    <div className="md-table">
      <table>{children}</table>
    </div>
  ),
};

export function Markdown({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className ? `markdown ${className}` : "markdown"}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={kComponents}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
