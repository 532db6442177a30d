// Listens to a named event while the component is shown. The newest handler is called; the
// listener stops when the component goes away, once the listen call has settled.

import { useEffect, useRef } from "react";
import type { EventName, EventPayloads } from "../commands/generated";
import type { PageEvent } from "./bridge";
import { listen } from "./bridge";

// The name is one the back end declares, and the handler takes the payload it declares for it.
export function useEvent<N extends EventName>(event: N, handler: (event: PageEvent<EventPayloads[N]>) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    listen(event, (e) => {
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
