// The local model server's status, read while the founder is inside the application: at once, on
// every focus of the window, and then every 1.5 s while an install or pull runs, every 5 s
// otherwise, until the reader is ready. A ready reader is read again when the set-up view comes on
// screen, every 10 s while it stays there, and after a pass that reads with the model ran, so a
// server that went away loses its tick. A failed read keeps the last status; no poll starts before
// a first answer.

import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/bridge";
import { useEvent } from "../bridge/useEvent";
import type { LocalModelStatus } from "../commands/generated";
import { errorText } from "../lib/errors";
import { nextPoll } from "../lib/models";
import type { ReaderState } from "../views/view";

export const readOllamaStatus = () => invoke("ollama_status");
export const setupOllama = () => invoke("setup_ollama");

// The passes that read with the local model: their run is news about the server.
const kModelPasses = new Set(["summarise", "triage", "verify", "eras", "prepare", "brief"]);

export function useReaderStatus(active: boolean, watched: boolean): ReaderState {
  const [status, setStatus] = useState<LocalModelStatus | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const last = useRef<LocalModelStatus | null>(null);
  const watching = useRef(watched);
  watching.current = watched;
  const timer = useRef<number | null>(null);
  const generation = useRef(0);

  const read = useCallback(() => {
    const mine = ++generation.current;
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    readOllamaStatus().then(
      (answer) => {
        if (mine !== generation.current) return;
        last.current = answer;
        setStatus(answer);
        const wait = nextPoll(answer, watching.current);
        if (wait !== null) timer.current = window.setTimeout(read, wait);
      },
      () => {
        // Keep what was shown; a poll that had started goes on from the last answer.
        if (mine !== generation.current) return;
        const wait = last.current ? nextPoll(last.current, watching.current) : null;
        if (wait !== null) timer.current = window.setTimeout(read, wait);
      },
    );
  }, []);

  useEffect(() => {
    if (!active) return;
    read();
    window.addEventListener("focus", read);
    return () => {
      generation.current += 1;
      window.removeEventListener("focus", read);
      if (timer.current !== null) window.clearTimeout(timer.current);
      timer.current = null;
    };
  }, [active, read]);

  // Coming on screen: what the view shows is read now, not trusted from the last look.
  useEffect(() => {
    if (active && watched && last.current) read();
  }, [active, watched, read]);

  useEvent("kelm://pass-ran", (event) => {
    const key = Array.isArray(event.payload) ? event.payload[0] : null;
    if (active && typeof key === "string" && kModelPasses.has(key)) read();
  });

  const setUp = useCallback(() => {
    setRefusal(null);
    setupOllama()
      .catch((e: unknown) => setRefusal(errorText(e)))
      .finally(read);
  }, [read]);

  return { status, refusal, setUp, refresh: read };
}
