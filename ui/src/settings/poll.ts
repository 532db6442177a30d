// Runs `tick` at once and then every `ms` while `active`; stops when inactive or gone.

import { useEffect, useRef } from "react";

export function usePoll(tick: () => void, ms: number, active: boolean): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    latest.current();
    const timer = window.setInterval(() => latest.current(), ms);
    return () => window.clearInterval(timer);
  }, [active, ms]);
}

// A counter of the newest request, so that an answer to an older one can be dropped.
export function useNewest() {
  const n = useRef(0);
  return {
    next: () => ++n.current,
    isNewest: (mine: number) => mine === n.current,
    drop: () => {
      n.current += 1;
    },
  };
}
