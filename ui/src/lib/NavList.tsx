// A labelled list of buttons in groups: the rail of views and the sections of a sheet.

import { count } from "./texts";

export type NavItem = { id: string; label: string; count?: number | null };
export type NavGroup = { heading?: string | null; items: NavItem[] };

type Props = {
  groups: NavGroup[];
  current: string | null;
  onSelect: (id: string) => void;
  toggles?: readonly string[];
  label: string;
};

export function NavList({ groups, current, onSelect, toggles = [], label }: Props) {
  return (
    <nav className="nav-list" aria-label={label}>
      {groups.map((group, g) => (
        <div className="nav-group" key={group.heading ?? `group-${g}`}>
          {group.heading ? <div className="nav-heading">{group.heading}</div> : null}
          {group.items.map((item) => {
            const pressed = item.id === current || toggles.includes(item.id);
            return (
              <button
                type="button"
                key={item.id}
                className="nav-item"
                aria-pressed={pressed}
                aria-current={item.id === current ? "page" : undefined}
                onClick={() => onSelect(item.id)}
              >
                <span className="nav-label">{item.label}</span>
                {item.count !== undefined && item.count !== null && item.count > 0 ? (
                  <span className="nav-count">{count(item.count)}</span>
                ) : null}
              </button>
            );
          })}
        </div>
      ))}
    </nav>
  );
}
