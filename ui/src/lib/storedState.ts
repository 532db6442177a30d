// The page's own state in the web view's local storage: every key "kelm." + a name, every value
// JSON. Storage that is full, blocked or corrupt never breaks a view: reads fall back to the
// default and writes are dropped. In serve mode every change also goes to the program's copy
// (bridge/pageStorage.ts), which a page at a new address starts from.

import { useCallback, useState } from "react";
import { keepStorageItem } from "../bridge/pageStorage";

export const kStoragePrefix = "kelm.";

// The names the page keeps, each stored under "kelm." + the name. The two whose name already
// begins "kelm." are stored with the prefix twice: that is where existing installs keep them.
export const storedNames = {
  agents: "agents",
  activeAgent: "activeAgent",
  artifacts: "artifacts",
  openArtifact: "openArtifact",
  artifactDoc: (docId: string) => `artifact.doc.${docId}`,
  setupDismissed: "setupDismissed",
  workspace: "workspace",
  imagesAlwaysFrom: "kelm.mail.imagesAlwaysFrom",
  section: (sectionId: string) => `kelm.section.${sectionId}`,
  taskRuns: "taskRuns",
  taskHolders: "taskHolders",
} as const;

// The People view's lens is plain text under its full key, not JSON.
export const kContactsLensKey = "kelm.contacts.lens";

export function readStored<T>(name: string, fallback: T): T {
  try {
    const text = window.localStorage.getItem(kStoragePrefix + name);
    if (text === null) return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeStored(name: string, value: unknown): void {
  const text = JSON.stringify(value);
  try {
    window.localStorage.setItem(kStoragePrefix + name, text);
  } catch {
    // Full or blocked storage: the value lives until the page closes.
  }
  keepStorageItem(kStoragePrefix + name, text);
}

export function removeStored(name: string): void {
  try {
    window.localStorage.removeItem(kStoragePrefix + name);
  } catch {
    // Nothing to do: the key stays as it was.
  }
  keepStorageItem(kStoragePrefix + name, null);
}

export function useStoredState<T>(name: string, fallback: T): [T, (next: T | ((old: T) => T)) => void] {
  const [value, setValue] = useState<T>(() => readStored(name, fallback));
  const set = useCallback(
    (next: T | ((old: T) => T)) => {
      setValue((old) => {
        const value = typeof next === "function" ? (next as (old: T) => T)(old) : next;
        writeStored(name, value);
        return value;
      });
    },
    [name],
  );
  return [value, set];
}
