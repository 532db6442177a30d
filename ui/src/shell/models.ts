// Which local model the page runs on after a fresh list from the local model server.

const kPreferred = ["llama3.1", "granite3.1-dense", "gemma4", "qwen3"];

export function chooseLocalModel(models: readonly string[], current: string | null): string | null {
  if (current !== null && models.includes(current)) return current;
  for (const prefix of kPreferred) {
    const found = models.find((m) => m.startsWith(prefix));
    if (found) return found;
  }
  return models[0] ?? null;
}

// What the Your Machine list says when it is empty.
// `canInstall`: whether this build can install the server (it can check the download).
export function emptyLocalModels(health: "unknown" | "up" | "down", installed: boolean | null = null, canInstall = true): string {
  if (health === "down" && installed === false) {
    return canInstall ? "Ollama isn’t installed. Set up installs it in one click." : "Ollama isn’t installed. Install it from ollama.com; Kelm starts it from then on.";
  }
  return health === "down" ? "Ollama isn’t answering. Start it with ollama serve." : "Ollama has no models pulled.";
}
