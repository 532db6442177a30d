// The page's modal dialog, and the count of dialogs open anywhere on the page (the shell's
// keyboard handling leaves Escape to an open dialog). The dialog asks to close on Escape and on
// a press outside its panel; the caller decides. While open it holds the keyboard focus: the
// focus moves into it, Tab and Shift+Tab go round its controls only, and when it closes the focus
// goes back to where it was before.

import type { ReactNode } from "react";
import { useEffect, useId, useRef } from "react";
import { createPortal } from "react-dom";

let openModals = 0;
// The open panels, the newest last: only the newest holds the focus.
const stack: HTMLElement[] = [];

export function openModalCount(): number {
  return openModals;
}

export type ModalSize = "sm" | "md" | "lg";

const kFocusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(kFocusable)].filter((e) => !e.closest("[inert]"));
}

type Props = {
  open: boolean;
  onClose: () => void;
  title?: ReactNode;
  description?: ReactNode;
  size?: ModalSize;
  bare?: boolean;
  footer?: ReactNode;
  aside?: ReactNode;
  children?: ReactNode;
  label?: string;
  // "top": the panel stays at a fixed distance from the top, so it does not move as its content
  // grows or shrinks (the palette's results).
  anchor?: "center" | "top";
  className?: string;
};

export function Modal({
  open,
  onClose,
  title,
  description,
  size = "md",
  bare = false,
  footer,
  aside,
  children,
  label,
  anchor = "center",
  className,
}: Props) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    openModals += 1;
    let counted = true;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const mine = panel.current;
    if (mine) stack.push(mine);
    const onTop = () => mine !== null && stack[stack.length - 1] === mine;
    const onKey = (event: KeyboardEvent) => {
      // Only the newest dialog closes: a viewer opened from a sheet goes, the sheet stays.
      if (event.key === "Escape" && onTop()) latestClose.current();
      if (event.key !== "Tab" || !panel.current || !onTop()) return;
      const controls = focusables(panel.current);
      if (controls.length === 0) {
        event.preventDefault();
        panel.current.focus();
        return;
      }
      const first = controls[0]!;
      const last = controls[controls.length - 1]!;
      const at = document.activeElement;
      const inside = at instanceof Node && panel.current.contains(at);
      if (event.shiftKey && (at === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (at === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    // Focus that lands outside (a click on the backdrop's page behind, a script) is taken back.
    const onFocusIn = (event: FocusEvent) => {
      const root = panel.current;
      if (!root || !onTop() || !(event.target instanceof Node) || root.contains(event.target)) return;
      (focusables(root)[0] ?? root).focus();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    // The caller's own choice of field (the palette's search) wins over the first control.
    const root = panel.current;
    if (root && !(document.activeElement instanceof Node && root.contains(document.activeElement))) {
      (root.querySelector<HTMLElement>("[data-autofocus]") ?? focusables(root)[0] ?? root).focus();
    }
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      const at = mine ? stack.indexOf(mine) : -1;
      if (at >= 0) stack.splice(at, 1);
      if (counted) {
        counted = false;
        openModals -= 1;
      }
      if (opener && opener.isConnected) opener.focus();
    };
  }, [open]);

  if (!open) return null;
  // On the page's body, so no scrolling column that happens to hold the opener clips the dialog.
  return createPortal(
    <div
      className={`modal-backdrop${anchor === "top" ? " modal-top" : ""}`}
      onMouseDown={(event) => {
        if (panel.current && !panel.current.contains(event.target as Node)) latestClose.current();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        aria-label={title ? undefined : label}
        tabIndex={-1}
        className={`modal-panel modal-${size}${bare ? " modal-bare" : ""}${aside ? " modal-with-aside" : ""}${className ? ` ${className}` : ""}`}
      >
        <div className="modal-main">
          {title || description ? (
            <header className="modal-header">
              {title ? (
                <h2 id={titleId} className="modal-title">
                  {title}
                </h2>
              ) : null}
              {description ? <p className="modal-description">{description}</p> : null}
            </header>
          ) : null}
          <div className="modal-content">{children}</div>
          {footer ? <footer className="modal-footer">{footer}</footer> : null}
        </div>
        {aside ? <aside className="modal-aside">{aside}</aside> : null}
      </div>
    </div>,
    document.body,
  );
}
