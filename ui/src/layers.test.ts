// The page's imports run downward: a view reaches no other view's folder, and what sits below the
// views (the shell, the sheets, lib, parts, the bridge, the commands) reaches into views/ only
// through the registry and the definition record. Tests may reach wherever they test.

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const kSrc = path.dirname(fileURLToPath(import.meta.url));

// What views/ offers the code below it.
const kViewsEntries = new Set(["views/registry", "views/view"]);

// Every relative import of a module, resolved against src/ and without its extension.
function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  for (const match of text.matchAll(/\b(?:from|import)\s*\(?\s*"(\.{1,2}\/[^"]+)"/g)) {
    out.push(path.posix.normalize(path.posix.join(path.posix.dirname(file), match[1]!)).replace(/\.(tsx?|css)$/, ""));
  }
  return out;
}

// The imports that run the wrong way, as "file -> import"; `files` maps paths under src/ to text.
export function wrongImports(files: ReadonlyMap<string, string>): string[] {
  const wrong: string[] = [];
  for (const [file, text] of files) {
    if (/\.test\.tsx?$/.test(file)) continue;
    const [top, folder] = file.split("/");
    for (const target of importsOf(file, text)) {
      const [targetTop, targetFolder] = target.split("/");
      if (targetTop !== "views") continue;
      const ok =
        top === "views"
          ? targetFolder === folder || kViewsEntries.has(target) || file === "views/registry.ts"
          : kViewsEntries.has(target);
      if (!ok) wrong.push(`${file} -> ${target}`);
    }
  }
  return wrong;
}

function sourceTree(): Map<string, string> {
  const files = new Map<string, string>();
  const walk = (dir: string) => {
    for (const entry of readdirSync(path.join(kSrc, dir), { withFileTypes: true })) {
      const rel = dir === "" ? entry.name : `${dir}/${entry.name}`;
      if (entry.isDirectory()) walk(rel);
      else if (/\.tsx?$/.test(entry.name)) files.set(rel, readFileSync(path.join(kSrc, rel), "utf8"));
    }
  };
  walk("");
  return files;
}

describe("the page's imports", () => {
  it("name each import that runs the wrong way, and only those", () => {
    const tree = new Map([
      ["shell/AppFrame.tsx", 'import { views } from "../views/registry";\nimport { ownerSet } from "../views/mail/logic";'],
      ["shell/rail.ts", 'import type { ViewDefinition } from "../views/view";'],
      ["lib/tasks.ts", 'import { TaskForm } from "../views/tasks/TaskForm";'],
      ["views/chat/view.tsx", 'import { ChatView } from "./ChatView";\nimport type { ViewDefinition } from "../view";'],
      ["views/agents/AgentsView.tsx", 'import { useChat } from "../chat/useChat";\nimport { roster } from "../../lib/roster";'],
      ["views/registry.ts", 'import { chatView } from "./chat/view";'],
      ["views/mail/mail.test.tsx", 'import { ChatView } from "../chat/ChatView";'],
    ]);
    expect(wrongImports(tree)).toEqual([
      "shell/AppFrame.tsx -> views/mail/logic",
      "lib/tasks.ts -> views/tasks/TaskForm",
      "views/agents/AgentsView.tsx -> views/chat/useChat",
    ]);
  });

  it("run downward in the page's own source", () => {
    expect(wrongImports(sourceTree())).toEqual([]);
  });
});
