import type { FormEvent, KeyboardEvent } from "react";

// A form that sends on its submit button, on Enter in a single-line field, and on Ctrl+Enter (or
// Cmd+Enter) from a text area, where Enter alone starts a new line.
export function submitProps(submit: () => void) {
  return {
    onSubmit(e: FormEvent) {
      e.preventDefault();
      submit();
    },
    onKeyDown(e: KeyboardEvent) {
      if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        submit();
      }
    },
  };
}
