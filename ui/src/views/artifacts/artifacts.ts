// The founder's boards, docs and folders as one tree: the record, the order of a folder's
// children, where a new artifact goes, which moves are allowed, what a delete takes with it, and
// the rows the tree shows. Pure functions over the list; the list itself is kept by store.ts.

export type ArtifactKind = "folder" | "canvas" | "doc";

export type Artifact = {
  id: string;
  kind: ArtifactKind;
  name: string;
  // The id of a folder, or null for the top level.
  parent: string | null;
  created: string;
  updated: string;
};

export const kNewName: Record<ArtifactKind, string> = {
  folder: "New folder",
  canvas: "Untitled board",
  doc: "Untitled doc",
};

export function newArtifact(kind: ArtifactKind, parent: string | null, now: Date = new Date()): Artifact {
  const at = now.toISOString();
  return { id: crypto.randomUUID(), kind, name: kNewName[kind], parent, created: at, updated: at };
}

// What a page that never kept artifacts starts with.
export function starterArtifacts(now: Date = new Date()): Artifact[] {
  const at = now.toISOString();
  return [
    { id: crypto.randomUUID(), kind: "folder", name: "Strategy", parent: null, created: at, updated: at },
    { id: crypto.randomUUID(), kind: "canvas", name: "Scratch board", parent: null, created: at, updated: at },
  ];
}

const kKinds: readonly string[] = ["folder", "canvas", "doc"];

// The stored list as the page can use it: entries that are not artifacts are dropped, so one bad
// entry never hides the others.
export function readArtifacts(stored: unknown): Artifact[] | null {
  if (!Array.isArray(stored)) return null;
  return stored.filter(
    (a): a is Artifact =>
      typeof a === "object" &&
      a !== null &&
      typeof a.id === "string" &&
      kKinds.includes(a.kind) &&
      typeof a.name === "string" &&
      (a.parent === null || typeof a.parent === "string") &&
      typeof a.created === "string" &&
      typeof a.updated === "string",
  );
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Folders first, then by name, numbers by value, case and accents aside.
export function compareArtifacts(a: Artifact, b: Artifact): number {
  if ((a.kind === "folder") !== (b.kind === "folder")) return a.kind === "folder" ? -1 : 1;
  return collator.compare(a.name, b.name);
}

export function childrenOf(list: readonly Artifact[], parent: string | null): Artifact[] {
  return list.filter((a) => a.parent === parent).sort(compareArtifacts);
}

export function byId(list: readonly Artifact[], id: string | null): Artifact | null {
  return id === null ? null : (list.find((a) => a.id === id) ?? null);
}

// Where a new artifact goes: into a selected folder, beside any other selection, else the top.
export function parentForNew(list: readonly Artifact[], selected: string | null): string | null {
  const at = byId(list, selected);
  if (!at) return null;
  return at.kind === "folder" ? at.id : at.parent;
}

// The artifact and the folders above it, from the top level down. A parent that is missing, or a
// loop in stored data, ends the walk.
export function pathTo(list: readonly Artifact[], id: string): Artifact[] {
  const path: Artifact[] = [];
  const seen = new Set<string>();
  for (let at = byId(list, id); at && !seen.has(at.id); at = byId(list, at.parent)) {
    seen.add(at.id);
    path.unshift(at);
  }
  return path;
}

export function isInside(list: readonly Artifact[], id: string, ancestor: string): boolean {
  return pathTo(list, id).some((a) => a.id === ancestor && a.id !== id);
}

// A move is allowed onto the top level or an existing folder, never onto the artifact itself, its
// own folder, or a folder inside it.
export function canMove(list: readonly Artifact[], id: string, target: string | null): boolean {
  const moved = byId(list, id);
  if (!moved || moved.id === target || moved.parent === target) return false;
  if (target === null) return true;
  const folder = byId(list, target);
  return folder !== null && folder.kind === "folder" && !isInside(list, target, id);
}

// The artifact and everything beneath it, depth first: each folder's contents before the folder.
export function subtree(list: readonly Artifact[], id: string): Artifact[] {
  const out: Artifact[] = [];
  const seen = new Set<string>();
  const walk = (at: Artifact) => {
    if (seen.has(at.id)) return;
    seen.add(at.id);
    for (const child of childrenOf(list, at.id)) walk(child);
    out.push(at);
  };
  const root = byId(list, id);
  if (root) walk(root);
  return out;
}

// What the selection becomes when it points at nothing: the first board or doc, else the first
// artifact, else nothing.
export function settledSelection(list: readonly Artifact[], selected: string | null): string | null {
  if (byId(list, selected)) return selected;
  return (list.find((a) => a.kind !== "folder") ?? list[0])?.id ?? null;
}

export type TreeRow = { artifact: Artifact; depth: number };

// The rows the tree shows: every artifact whose folders are all open, in tree order.
export function visibleRows(list: readonly Artifact[], open: ReadonlySet<string>): TreeRow[] {
  const rows: TreeRow[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, depth: number) => {
    for (const artifact of childrenOf(list, parent)) {
      if (seen.has(artifact.id)) continue;
      seen.add(artifact.id);
      rows.push({ artifact, depth });
      if (artifact.kind === "folder" && open.has(artifact.id)) walk(artifact.id, depth + 1);
    }
  };
  walk(null, 0);
  return rows;
}

// The target of a drop on a row: a folder itself, else the row's own folder.
export function dropTarget(over: Artifact): string | null {
  return over.kind === "folder" ? over.id : over.parent;
}
