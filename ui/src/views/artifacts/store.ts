// The list of artifacts and the open one, kept for the whole page in its local storage: the rail's
// count, the palette's "New board" and "New doc" and the view itself read and change the same list.
// Each change is stored at once; storage that cannot be written keeps the change until the page
// closes. A doc's text and a board's drawing are kept by the artifact's id and go with it.

import { useSyncExternalStore } from "react";
import { kStoragePrefix, readStored, removeStored, storedNames, writeStored } from "../../lib/storedState";
import type { Artifact, ArtifactKind } from "./artifacts";
import { byId, canMove, newArtifact, readArtifacts, starterArtifacts, subtree } from "./artifacts";
import { forgetBoard } from "./boardStorage";

export type ArtifactState = { list: Artifact[]; open: string | null };

// What storage held when the state was last read or written: the state is read again only when
// storage changed under it (another writer, a cleared storage). A write that storage refused
// leaves storage as it was, so the change stays in memory until the page closes.
let held: { raw: string; state: ArtifactState } | null = null;
const watchers = new Set<() => void>();

function rawStorage(): string {
  try {
    const item = (name: string) => window.localStorage.getItem(kStoragePrefix + name);
    return `${item(storedNames.artifacts)}\u0000${item(storedNames.openArtifact)}`;
  } catch {
    return "";
  }
}

function current(): ArtifactState {
  const raw = rawStorage();
  if (held !== null && held.raw === raw) return held.state;
  let list = readArtifacts(readStored<unknown>(storedNames.artifacts, null));
  if (list === null) {
    // Kept at once: a board's drawing is found by its id, which must outlive this page.
    list = starterArtifacts();
    writeStored(storedNames.artifacts, list);
  }
  const stored = readStored<unknown>(storedNames.openArtifact, null);
  held = { raw: rawStorage(), state: { list, open: typeof stored === "string" ? stored : null } };
  return held.state;
}

function commit(next: ArtifactState): void {
  const before = current();
  if (next.list !== before.list) writeStored(storedNames.artifacts, next.list);
  if (next.open !== before.open) writeStored(storedNames.openArtifact, next.open);
  held = { raw: rawStorage(), state: next };
  for (const watcher of [...watchers]) watcher();
}

function subscribe(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

export function useArtifacts(): ArtifactState {
  return useSyncExternalStore(subscribe, current, current);
}

export function select(id: string | null): void {
  commit({ ...current(), open: id });
}

// Appends the artifact and opens it.
export function create(artifact: Artifact): void {
  const now = current();
  commit({ list: [...now.list, artifact], open: artifact.id });
}

export function createKind(kind: ArtifactKind, parent: string | null): Artifact {
  const artifact = newArtifact(kind, parent);
  create(artifact);
  return artifact;
}

function change(id: string, patch: Partial<Artifact>): void {
  const now = current();
  if (!byId(now.list, id)) return;
  const updated = new Date().toISOString();
  commit({ ...now, list: now.list.map((a) => (a.id === id ? { ...a, ...patch, updated } : a)) });
}

export function rename(id: string, name: string): void {
  change(id, { name });
}

// Moves the artifact when the move is allowed; answers whether it moved.
export function move(id: string, parent: string | null): boolean {
  if (!canMove(current().list, id, parent)) return false;
  change(id, { parent });
  return true;
}

// Removes the artifacts with everything beneath them, and the texts and drawings they kept. When
// the open artifact goes, nothing is open.
export function remove(ids: readonly string[]): void {
  const now = current();
  const gone = new Map<string, Artifact>();
  for (const id of ids) for (const a of subtree(now.list, id)) gone.set(a.id, a);
  if (gone.size === 0) return;
  for (const a of gone.values()) {
    if (a.kind === "doc") removeStored(storedNames.artifactDoc(a.id));
    if (a.kind === "canvas") forgetBoard(a.id);
  }
  const open = now.open !== null && gone.has(now.open) ? null : now.open;
  commit({ list: now.list.filter((a) => !gone.has(a.id)), open });
}

export function readDoc(id: string): string {
  const text = readStored<unknown>(storedNames.artifactDoc(id), "");
  return typeof text === "string" ? text : "";
}

export function writeDoc(id: string, text: string): void {
  writeStored(storedNames.artifactDoc(id), text);
}
