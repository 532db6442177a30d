// Keeping a value some time after its last change, and at once when the window loses the focus,
// the page is left (closed or reloaded, which need not blur it) or the component goes, so a switch
// or a closed window loses nothing.

import { useCallback, useEffect, useRef } from "react";

// Answers `later(value, write)`: `write(value)` runs `delayMs` after the last call, unless a later
// call replaced it, or sooner on blur, on leaving the page or on unmount.
export function useKeepLater<T>(delayMs: number): (value: T, write: (value: T) => void) => void {
  const pending = useRef<{ value: T; write: (value: T) => void } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const flush = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const due = pending.current;
    pending.current = null;
    if (due) due.write(due.value);
  }, []);

  useEffect(() => {
    window.addEventListener("blur", flush);
    window.addEventListener("pagehide", flush);
    return () => {
      window.removeEventListener("blur", flush);
      window.removeEventListener("pagehide", flush);
      flush();
    };
  }, [flush]);

  return useCallback(
    (value: T, write: (value: T) => void) => {
      pending.current = { value, write };
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(flush, delayMs);
    },
    [flush, delayMs],
  );
}
