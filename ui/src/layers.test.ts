// The page's imports run as the README's map of the page says: each folder of src/ imports only
// the folders its line names, a view reaches no other view's folder but the views' contract, and
// what sits outside views/ reaches into it only through the registry and the contract. The map
// names every folder and only those. Tests may reach wherever they test.

import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const kSrc = path.dirname(fileURLToPath(import.meta.url));
const kReadme = path.join(kSrc, "..", "..", "README.md");

// What views/ offers the code outside it.
const kViewsEntries = new Set(["views/registry", "views/view"]);

// The map's lines: "- `ui/src/lib/` (imports `commands`, `bridge`): …", as folder -> folders.
export function pageMap(readme: string): Map<string, Set<string>> {
  const map = new Map<string, Set<string>>();
  for (const match of readme.matchAll(/^ *- `ui\/src\/([a-z]+)\/` \(imports ([^)]*)\):/gm)) {
    const names = [...match[2]!.matchAll(/`([a-z]+)`/g)].map((m) => m[1]!);
    map.set(match[1]!, new Set(names));
  }
  return map;
}

// Every relative import of a module, resolved against src/ and without its extension.
function importsOf(file: string, text: string): string[] {
  const out: string[] = [];
  for (const match of text.matchAll(/\b(?:from|import)\s*\(?\s*"(\.{1,2}\/[^"]+)"/g)) {
    out.push(path.posix.normalize(path.posix.join(path.posix.dirname(file), match[1]!)).replace(/\.(tsx?|css)$/, ""));
  }
  return out;
}

// What the map gets wrong of the tree and each import that runs against the map, one line each;
// `files` maps paths under src/ to text.
export function layerFaults(files: ReadonlyMap<string, string>, map: ReadonlyMap<string, ReadonlySet<string>>): string[] {
  const faults: string[] = [];
  const folders = new Set([...files.keys()].filter((file) => file.includes("/")).map((file) => file.split("/")[0]!));
  for (const folder of folders) if (!map.has(folder)) faults.push(`ui/src/${folder}/ has no line in the README's map of the page`);
  for (const [folder, allowed] of map) {
    if (!folders.has(folder)) faults.push(`the README's map names ui/src/${folder}/, which does not exist`);
    for (const name of allowed) if (!map.has(name)) faults.push(`ui/src/${folder}/ may import ${name}, which the map does not name`);
  }
  for (const [file, text] of files) {
    // The files at the top of src/ (the entry, the tests' set-up) start the page: no layer.
    if (/\.test\.tsx?$/.test(file) || !file.includes("/")) continue;
    const [top, folder] = file.split("/");
    for (const target of importsOf(file, text)) {
      const [targetTop, targetFolder] = target.split("/");
      let ok: boolean;
      if (!target.includes("/")) ok = false;
      else if (targetTop === top) {
        ok = top !== "views" || targetFolder === folder || kViewsEntries.has(target) || file === "views/registry.ts";
      } else {
        ok = (map.get(top!)?.has(targetTop!) ?? false) && (targetTop !== "views" || kViewsEntries.has(target));
      }
      if (!ok) faults.push(`${file} -> ${target}`);
    }
  }
  return faults;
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
  const kMap = pageMap(
    [
      "- The page:",
      "  - `ui/src/shell/` (imports `views`, `settings`, `lib`, `bridge`): the frame.",
      "  - `ui/src/settings/` (imports `lib`, `bridge`): a sheet.",
      "  - `ui/src/views/` (imports `parts`, `lib`, `bridge`): the views.",
      "  - `ui/src/parts/` (imports `lib`, `bridge`): pieces.",
      "  - `ui/src/lib/` (imports `bridge`): logic.",
      "  - `ui/src/bridge/` (imports none): the transport.",
      "  - `ui/src/gone/` (imports `lib`, `sheets`): a folder that went.",
    ].join("\n"),
  );

  it("name each import that runs against the map, and what the map gets wrong", () => {
    const tree = new Map([
      ["main.tsx", 'import { App } from "./shell/App";\nimport "./styles.css";'],
      ["shell/AppFrame.tsx", 'import { views } from "../views/registry";\nimport { ownerSet } from "../views/mail/logic";'],
      ["shell/rail.ts", 'import type { ViewDefinition } from "../views/view";\nimport { Pills } from "../settings/Pills";'],
      ["lib/tasks.ts", 'import { TaskForm } from "../views/tasks/TaskForm";\nimport { invoke } from "../bridge/bridge";'],
      ["lib/texts.ts", 'import { poll } from "../settings/poll";\nimport "../styles.css";'],
      ["views/view.ts", 'import type { ReaderState } from "../shell/reader";\nimport type { PageTask } from "../lib/tasks";'],
      ["views/chat/view.tsx", 'import { ChatView } from "./ChatView";\nimport type { ViewDefinition } from "../view";'],
      ["views/agents/AgentsView.tsx", 'import { useChat } from "../chat/useChat";\nimport { roster } from "../../lib/roster";'],
      ["views/day/DayView.tsx", 'import { runPassNow } from "../../settings/commands";\nimport { RunPanel } from "../../parts/RunPanel";'],
      ["views/registry.ts", 'import { chatView } from "./chat/view";'],
      ["views/mail/mail.test.tsx", 'import { ChatView } from "../chat/ChatView";\nimport { App } from "../../shell/App";'],
      ["parts/RunPanel.tsx", 'import { readerReady } from "../lib/models";\nimport type { ShellContext } from "../views/view";'],
      ["settings/Pills.tsx", 'import { Modal } from "../lib/Modal";'],
      ["bridge/bridge.ts", 'import type { CommandName } from "../lib/generated";'],
      ["stray/thing.ts", 'import { invoke } from "../bridge/bridge";'],
    ]);
    expect(layerFaults(tree, kMap)).toEqual([
      "ui/src/stray/ has no line in the README's map of the page",
      "the README's map names ui/src/gone/, which does not exist",
      "ui/src/gone/ may import sheets, which the map does not name",
      "shell/AppFrame.tsx -> views/mail/logic",
      "lib/tasks.ts -> views/tasks/TaskForm",
      "lib/texts.ts -> settings/poll",
      "lib/texts.ts -> styles",
      "views/view.ts -> shell/reader",
      "views/agents/AgentsView.tsx -> views/chat/useChat",
      "views/day/DayView.tsx -> settings/commands",
      "parts/RunPanel.tsx -> views/view",
      "bridge/bridge.ts -> lib/generated",
      "stray/thing.ts -> bridge/bridge",
    ]);
  });

  it("run as the README's map of the page says in the page's own source", () => {
    const map = pageMap(readFileSync(kReadme, "utf8"));
    expect(map.size).toBeGreaterThan(0);
    expect(layerFaults(sourceTree(), map)).toEqual([]);
  });
});
