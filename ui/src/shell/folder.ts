// The attached folder: the one workspace the agents may read, kept by path in the page's storage
// and attached again at start. A stored folder that no longer attaches is forgotten quietly; a
// folder the founder chose that cannot be attached shows why.

import { useCallback, useEffect, useRef, useState } from "react";
import { openDialog } from "../bridge/bridge";
import type { WorkspaceStatus } from "../commands/generated";
import { attachWorkspace } from "../commands/shell";
import { errorText } from "../lib/errors";
import { localDay } from "../lib/texts";
import { storedNames, useStoredState } from "../lib/storedState";
import type { FolderState } from "../views/view";

export function useAttachedFolder(): FolderState {
  const [stored, setStored] = useStoredState<string | null>(storedNames.workspace, null);
  const [folder, setFolder] = useState<WorkspaceStatus | null>(null);
  const [settled, setSettled] = useState(stored === null);
  const [attaching, setAttaching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const shown = useRef(true);
  const first = useRef(stored);

  useEffect(() => {
    shown.current = true;
    const path = first.current;
    if (path !== null) {
      attachWorkspace(path, localDay(new Date()))
        .then((status) => {
          if (shown.current) setFolder(status);
        })
        .catch(() => {
          if (shown.current) setStored(null);
        })
        .finally(() => {
          if (shown.current) setSettled(true);
        });
    }
    return () => {
      shown.current = false;
    };
  }, [setStored]);

  // Attaches the folder a choice names (null: none was chosen).
  const attachChosen = useCallback((chosen: Promise<string | null>) => {
    setAttaching(true);
    setError(null);
    chosen
      .then(async (path) => {
        if (path === null) return;
        const status = await attachWorkspace(path, localDay(new Date()));
        if (!shown.current) return;
        setFolder(status);
        setStored(status.path);
      })
      .catch((e: unknown) => {
        if (shown.current) setError(errorText(e));
      })
      .finally(() => {
        if (shown.current) setAttaching(false);
      });
  }, [setStored]);
  const attach = useCallback(
    () => attachChosen(openDialog({ directory: true, multiple: false, title: "Attach a folder" })),
    [attachChosen],
  );
  const attachPath = useCallback((path: string) => attachChosen(Promise.resolve(path)), [attachChosen]);

  const detach = useCallback(() => {
    setFolder(null);
    setStored(null);
    setError(null);
  }, [setStored]);

  const path = folder?.path ?? null;
  const reread = useCallback(() => {
    if (path === null) return;
    attachWorkspace(path, localDay(new Date()))
      .then((status) => {
        if (shown.current) setFolder(status);
      })
      .catch(() => {});
  }, [path]);

  return { folder, settled, attaching, error, attach, attachPath, detach, reread };
}
