// Whether the component is still shown: answers that settle after it went away are dropped.

import { useEffect, useRef } from "react";

export function useShown() {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}
