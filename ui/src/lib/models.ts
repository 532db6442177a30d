// The provider models the page offers, from the back end's own catalogue, the model choices of
// each route, the local models the back end reads mail with, and whether one is ready to read.

import type { CatalogueModel, LocalModelStatus } from "../commands/generated";
import { modelCatalogue, readingModels } from "../commands/generated";
import type { Route } from "../commands/generated";

export const claudeModels: readonly CatalogueModel[] = modelCatalogue.claude;
export const openaiModels: readonly CatalogueModel[] = modelCatalogue.openai;

// The catalogue's models of a route; none for a route without one.
export function providerModels(route: string): readonly CatalogueModel[] {
  return route === "claude" ? claudeModels : route === "openai" ? openaiModels : [];
}

// Whether the local model server answers and has a model to read the mail with.
export function readerReady(status: LocalModelStatus | null): boolean {
  return status !== null && status.running && status.model !== null;
}

// A model's name without its tag: "gemma3" for "gemma3:4b".
const untagged = (name: string) => name.split(":")[0]!;

// The reading model the back end downloads when none is installed, and the command that installs
// the one it prefers, which it switches to by itself.
export const kDownloadedReader: string = readingModels.download;
export const kPreferredReaderPull = `ollama pull ${untagged(readingModels.preferred[0])}`;
// Whether the model that reads is the downloaded one, under any tag.
export const readsWithDownloaded = (model: string) => model.startsWith(untagged(readingModels.download));

export const kOllamaDownloadPage = "https://ollama.com/download";

// A ready reader is looked at again this often while the set-up view shows it: a server that
// went away must not keep its tick there.
const kReadyRecheckMs = 10_000;

// When the local model server's status is read again: null stops the poll. `watched`: the set-up
// view is on screen.
export function nextPoll(status: LocalModelStatus, watched = false): number | null {
  if (readerReady(status) && !status.work) return watched ? kReadyRecheckMs : null;
  return status.work ? 1500 : 5000;
}

export type ModelChoice = { id: string | null; label: string };

export function modelChoices(route: Route, localModels: readonly string[]): ModelChoice[] {
  switch (route) {
    case "local":
      return localModels.map((name) => ({ id: name, label: name }));
    case "claude":
      return [{ id: null, label: "Default" }, ...claudeModels.map((m) => ({ id: m.id, label: m.label }))];
    case "openai":
      return [{ id: null, label: "Default" }, ...openaiModels.map((m) => ({ id: m.id, label: m.label }))];
    case "kelm":
      return [];
  }
}

export function modelLabel(route: string, id: string | null): string {
  if (id === null) return "Default";
  return providerModels(route).find((m) => m.id === id)?.label ?? id;
}
