// Reads what a component shows through a command, for as long as the component is shown.
//
// The read runs when the component mounts, whenever one of its inputs changes, and on reload().
// Only the newest read counts: an answer or a failure that arrives after a newer read started (or
// after set() took a value), or after the component went away, is dropped. A failure is kept as
// the page error to show (lib/errors.ts): the back end's sentence, or the account service's
// {kind, message}. The last answer stays while a newer read runs and when it fails, so a re-read
// never blanks what is on screen; a null read means there is nothing to read (its input is not
// known yet) and forgets the answer.

import type { DependencyList } from "react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { PageError } from "./errors";
import { normalise } from "./errors";

export type CommandState<T> = {
  // The newest answer; undefined before the first one and while the read is null.
  data: T | undefined;
  // The failure of the newest read that settled; null once a read answers.
  error: PageError | null;
  // The newest read has not settled yet.
  loading: boolean;
  // Reads again now; nothing while the read is null or the component is gone.
  reload: () => void;
  // Takes a value the founder's own action answered (a write that returns the new state) as the
  // newest answer; a read still running is dropped.
  set: (value: T) => void;
};

// Whether a server a read asks answers: unknown before the first read settled.
export type Health = "unknown" | "up" | "down";

type Settled<T> = { data: T | undefined; error: PageError | null; loading: boolean };

const kNothing: Settled<never> = { data: undefined, error: null, loading: false };

// `read` may be a new function on every render; the one of the latest render is called. `inputs`
// are what the read depends on, as for useEffect.
export function useCommand<T>(read: (() => Promise<T>) | null, inputs: DependencyList): CommandState<T> {
  const [state, setState] = useState<Settled<T>>({ data: undefined, error: null, loading: read !== null });
  const latest = useRef(read);
  latest.current = read;
  const generation = useRef(0);
  const shown = useRef(true);

  const start = useCallback(() => {
    const mine = ++generation.current;
    const current = latest.current;
    if (current === null) {
      setState((s) => (s.data === undefined && s.error === null && !s.loading ? s : kNothing));
      return;
    }
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    let answer: Promise<T>;
    try {
      answer = current();
    } catch (error) {
      answer = Promise.reject(error);
    }
    // Unmounting counts as a newer request: its cleanup moves the generation on too.
    const isNewest = () => mine === generation.current;
    answer.then(
      (data) => {
        if (isNewest()) setState({ data, error: null, loading: false });
      },
      (error: unknown) => {
        if (isNewest()) setState((s) => ({ data: s.data, error: normalise(error), loading: false }));
      },
    );
  }, []);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  useEffect(() => {
    start();
    return () => {
      generation.current += 1;
    };
    // The caller's inputs, and whether there is a read at all.
  }, [...inputs, read === null]);

  const reload = useCallback(() => {
    if (shown.current && latest.current !== null) start();
  }, [start]);

  const set = useCallback((value: T) => {
    if (!shown.current) return;
    generation.current += 1;
    setState({ data: value, error: null, loading: false });
  }, []);

  return { data: state.data, error: state.error, loading: state.loading, reload, set };
}
