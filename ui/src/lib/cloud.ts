// The permission test of the cloud views and the cached cloud list: one paged list of the account
// service, loaded when its scope is granted, one load at a time.

import { useCallback, useEffect, useRef, useState } from "react";
import type { CommandAnswers, CommandArgs } from "../commands/generated";
import { invoke } from "../bridge/bridge";
import type { PageError } from "./errors";
import { normalise } from "./errors";

export const scopeOf = {
  brief: "kelm.brief.read",
  email: "kelm.email.read",
  calendar: "kelm.calendar.read",
  contacts: "kelm.contacts.read",
  tasks: "kelm.tasks.read",
} as const;

// Null while no session is confirmed (the scope list is unknown).
export function permitted(scopes: readonly string[] | null, scope: string): boolean | null {
  if (scopes === null) return null;
  return scopes.includes(scope);
}

export type CloudPage<T, M> = { items: T[]; next: string | null; meta: M | null };

export type CloudList<T, M> = {
  items: T[];
  loading: boolean;
  paging: boolean;
  error: PageError | null;
  hasMore: boolean;
  permitted: boolean | null;
  meta: M | null;
  loadMore: () => void;
  reload: () => void;
};

// The account service's lists read a page at a time, and what each takes besides the cursor.
type PagedCommand = "tasks" | "emails" | "contacts" | "calendar";
type PageArgs<C extends PagedCommand> = Omit<CommandArgs[C], "cursor">;

// One page of the list after `cursor` (null: the first page).
function readPage<C extends PagedCommand>(command: C, args: PageArgs<C>, cursor: string | null): Promise<CommandAnswers[C]> {
  const call = invoke as (cmd: C, args: CommandArgs[C]) => Promise<CommandAnswers[C]>;
  return call(command, { ...args, cursor } as CommandArgs[C]);
}

export function useCloudList<C extends PagedCommand, T, M = null>(
  command: C,
  scopes: readonly string[] | null,
  scope: string,
  mapper: (reply: CommandAnswers[C]) => CloudPage<T, M>,
  extraArgs: PageArgs<C> = {} as PageArgs<C>,
): CloudList<T, M> {
  const allowed = permitted(scopes, scope);
  const [items, setItems] = useState<T[]>([]);
  const [meta, setMeta] = useState<M | null>(null);
  const [loading, setLoading] = useState(false);
  const [paging, setPaging] = useState(false);
  const [error, setError] = useState<PageError | null>(null);
  const [cursor, setCursorState] = useState<string | null>(null);
  // The cursor and the busy flag live outside the drawn state so a load sees the latest values.
  const cursorRef = useRef<string | null>(null);
  const busy = useRef(false);
  const shown = useRef(true);
  const latest = useRef({ command, mapper, extraArgs });
  latest.current = { command, mapper, extraArgs };

  const setCursor = (next: string | null) => {
    cursorRef.current = next;
    setCursorState(next);
  };

  const load = useCallback((first: boolean) => {
    if (busy.current) return;
    busy.current = true;
    const { command: cmd, mapper: map, extraArgs: extra } = latest.current;
    if (first) setLoading(true);
    else setPaging(true);
    readPage(cmd, extra, first ? null : cursorRef.current)
      .then((reply) => {
        if (!shown.current) return;
        const page = map(reply);
        setCursor(page.next);
        setItems((old) => (first ? page.items : [...old, ...page.items]));
        if (first) setMeta(page.meta);
        setError(null);
      })
      .catch((e: unknown) => {
        if (shown.current) setError(normalise(e));
      })
      .finally(() => {
        busy.current = false;
        if (!shown.current) return;
        setLoading(false);
        setPaging(false);
      });
  }, []);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  useEffect(() => {
    if (allowed !== true) return;
    setCursor(null);
    load(true);
  }, [allowed, load]);

  const loadMore = useCallback(() => {
    if (cursorRef.current === null) return;
    load(false);
  }, [load]);

  const reload = useCallback(() => {
    setCursor(null);
    load(true);
  }, [load]);

  return { items, loading, paging, error, hasMore: cursor !== null, permitted: allowed, meta, loadMore, reload };
}
