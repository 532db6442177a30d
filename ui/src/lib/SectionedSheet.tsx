// A large bare dialog with a rail of sections and a pane: the Integrations and Settings sheets.
// The title is said once, at the head of the rail, and names the dialog; a close button sits in the
// pane's corner. The dialog holds the focus while open (lib/Modal).

import type { ReactNode } from "react";
import { Modal } from "./Modal";

export type Section = { id: string; label: string; group?: string | null; badge?: ReactNode };

type Props = {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  sections: Section[];
  active: string | null;
  onSelect: (id: string) => void;
  label?: string;
  children?: ReactNode;
};

export function SectionedSheet({ open, onClose, title, sections, active, onSelect, label, children }: Props) {
  const groups: { name: string | null; sections: Section[] }[] = [];
  for (const section of sections) {
    const name = section.group ?? null;
    let group = groups.find((g) => g.name === name);
    if (!group) {
      group = { name, sections: [] };
      groups.push(group);
    }
    group.sections.push(section);
  }
  const railLabel = label ?? (typeof title === "string" ? title : undefined);
  return (
    <Modal open={open} onClose={onClose} size="lg" bare label={typeof title === "string" ? title : undefined} className="sheet-panel">
      <div className="sheet">
        <nav className="sheet-rail" aria-label={railLabel}>
          <h2 className="sheet-title">{title}</h2>
          {groups.map((g) => (
            <div className="sheet-group" key={g.name ?? ""}>
              {g.name ? <div className="nav-heading">{g.name}</div> : null}
              {g.sections.map((s) => (
                <button
                  type="button"
                  key={s.id}
                  aria-pressed={s.id === active}
                  aria-current={s.id === active ? "true" : undefined}
                  onClick={() => onSelect(s.id)}
                >
                  {s.label}
                  {s.badge !== undefined && s.badge !== null ? <span className="badge">{s.badge}</span> : null}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="sheet-pane">
          <button type="button" className="sheet-close" aria-label="Close" title="Close" onClick={onClose}>
            <span aria-hidden="true">×</span>
          </button>
          {children}
        </div>
      </div>
    </Modal>
  );
}
