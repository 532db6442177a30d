// The page's modal dialog, and the count of dialogs open anywhere on the page (the shell's
// keyboard handling leaves Escape to an open dialog). The dialog asks to close on Escape and on
// a press outside its panel; the caller decides.

import type { ReactNode } from "react";
import { useEffect, useId, useRef } from "react";

let openModals = 0;

export function openModalCount(): number {
  return openModals;
}

export type ModalSize = "sm" | "md" | "lg";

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
};

export function Modal({ open, onClose, title, description, size = "md", bare = false, footer, aside, children, label }: Props) {
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useEffect(() => {
    if (!open) return;
    openModals += 1;
    let counted = true;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") latestClose.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (counted) {
        counted = false;
        openModals -= 1;
      }
    };
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="modal-backdrop"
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
        className={`modal-panel modal-${size}${bare ? " modal-bare" : ""}${aside ? " modal-with-aside" : ""}`}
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
    </div>
  );
}
