// A button that opens a short list of choices beside it. While open, the arrow keys, Home and End
// move between the choices, Tab goes round them, Escape or a press outside closes the list, and
// the focus goes back to the button.

import type { KeyboardEvent as ReactKeyboardEvent, ReactNode } from "react";
import { useCallback, useEffect, useRef, useState } from "react";

type Props = {
  // The button's accessible name.
  label: string;
  button: ReactNode;
  className?: string;
  // Where the list opens: under the button, or over it (at the foot of the view).
  opens: "down" | "up";
  disabled?: boolean;
  // Given the list's close, and its refocus for a choice that changes what the list shows.
  children: (close: () => void, refocus: () => void) => ReactNode;
};

const kChoices = 'button:not([disabled]), [role="menuitem"]:not([aria-disabled="true"])';

export function Menu({ label, button, className, opens, disabled = false, children }: Props) {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const close = useCallback(() => {
    setOpen(false);
    opener.current?.focus();
  }, []);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>(kChoices)?.focus();
    // On the window, ahead of the shell's own Escape handling on the document.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      close();
    };
    const onPress = (event: MouseEvent) => {
      const target = event.target instanceof Node ? event.target : null;
      if (target && (list.current?.contains(target) || opener.current?.contains(target))) return;
      setOpen(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
    };
  }, [open, close]);

  // A list whose choices change (a route opened to its models) takes the focus again once drawn.
  const refocus = useCallback(() => {
    window.setTimeout(() => list.current?.querySelector<HTMLElement>(kChoices)?.focus(), 0);
  }, []);

  const onListKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const root = list.current;
    if (!root) return;
    const choices = [...root.querySelectorAll<HTMLElement>(kChoices)];
    if (choices.length === 0) return;
    const at = choices.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (event.key === "ArrowDown") next = at + 1 >= choices.length ? 0 : at + 1;
    else if (event.key === "ArrowUp") next = at <= 0 ? choices.length - 1 : at - 1;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = choices.length - 1;
    else if (event.key === "Tab") next = event.shiftKey ? (at <= 0 ? choices.length - 1 : at - 1) : at + 1 >= choices.length ? 0 : at + 1;
    if (next === null) return;
    event.preventDefault();
    choices[next]!.focus();
  };

  return (
    <div className={`chat-menu${className ? ` ${className}` : ""}`}>
      <button
        ref={opener}
        type="button"
        className="chat-menu-button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {button}
      </button>
      {open ? (
        <div ref={list} role="menu" aria-label={label} className={`chat-menu-list chat-menu-${opens}`} onKeyDown={onListKey}>
          {children(close, refocus)}
        </div>
      ) : null}
    </div>
  );
}

