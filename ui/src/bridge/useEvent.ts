// Listens to a named event while the component is shown. The newest handler is called; the
// listener stops when the component goes away, once the listen call has settled.

import { useEffect, useRef } from "react";
import type { PageEvent } from "./bridge";
import { listen } from "./bridge";

export function useEvent<T>(event: string, handler: (event: PageEvent<T>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    listen<T>(event, (e) => {
      if (!gone) latest.current(e);
    }).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [event]);
}
