// The people the founder deals with, as the People view reads them from the account service's
// contact records: strength and quiet, where each sits in the orbit, who has met whom, and the
// alphabetical index. Plain functions, checked against a fixed clock.

import { keepStorageItem } from "../../bridge/pageStorage";
import type { ContactListItem, ContactsPage } from "../../commands/generated";
import { kContactsLensKey } from "../../lib/storedState";

export type Strength = "strong" | "medium" | "weak" | "new" | "automated";

export type Person = {
  id: string;
  name: string;
  role: string;
  company: string;
  strength: Strength;
  kind: "person" | "automated";
  daysAgo: number;
  source: string;
  enrichmentStatus: string;
  interactions: number | null;
  note: string;
};

// What a person is read from: a contact record, any of whose keys may be missing or odd.
type ContactSeen = Partial<Record<keyof ContactListItem, unknown>>;

const text = (v: unknown) => (typeof v === "string" ? v : "");
const kStrengths = ["strong", "medium", "weak", "automated"];
const kSources = ["email", "slack", "manual", "calendar"];

function daysSince(value: unknown, now: Date): number | null {
  if (typeof value !== "string" || value === "") return null;
  const t = new Date(value).getTime();
  if (Number.isNaN(t)) return null;
  return Math.max(0, Math.floor((now.getTime() - t) / 86_400_000));
}

export function toPerson(c: ContactSeen, now = new Date()): Person {
  const strength = (kStrengths.includes(text(c.relationship_strength)) ? c.relationship_strength : "new") as Strength;
  const enrichment = text(c.enrichment_status);
  return {
    id: text(c.id),
    name: text(c.name).trim() || text(c.email) || text(c.id),
    role: text(c.role),
    company: text(c.company),
    strength,
    kind: strength === "automated" ? "automated" : "person",
    daysAgo: daysSince(c.last_interaction_at, now) ?? daysSince(c.created_at, now) ?? 0,
    source: kSources.includes(text(c.source)) ? text(c.source) : "email",
    enrichmentStatus: enrichment === "completed" ? "enriched" : enrichment === "pending" || enrichment === "failed" ? enrichment : "none",
    interactions: typeof c.email_count === "number" && Number.isFinite(c.email_count) ? c.email_count : null,
    note: text(c.headline).trim(),
  };
}

export function contactsPage(reply: ContactsPage | null) {
  const r: Partial<ContactsPage> = reply ?? {};
  return { items: Array.isArray(r.contacts) ? r.contacts : [], next: r.next_cursor ?? null, meta: null };
}

const kQuietAfter: Partial<Record<Strength, number>> = { strong: 14, medium: 21, weak: 60 };

export function isQuiet(p: Pick<Person, "strength" | "daysAgo">): boolean {
  const threshold = kQuietAfter[p.strength];
  return threshold !== undefined && p.daysAgo >= threshold;
}

export function drift(p: Pick<Person, "strength" | "daysAgo">): number {
  const threshold = kQuietAfter[p.strength];
  return threshold === undefined ? 0 : Math.min(1, p.daysAgo / (2 * threshold));
}

// Inner and outer edge of each band, as fractions of the orbit's radius.
export const kBands: Record<Strength, [number, number]> = {
  strong: [0.2, 0.34],
  medium: [0.44, 0.58],
  weak: [0.66, 0.8],
  new: [0.88, 0.98],
  automated: [0.88, 0.98],
};
export const kRings: Strength[] = ["strong", "medium", "weak", "new"];

// How far from the centre a person should sit, in the orbit's own units.
export function targetDistance(p: Pick<Person, "strength" | "daysAgo">, radius: number): number {
  const [inner, outer] = kBands[p.strength];
  return (inner + (outer - inner) * drift(p)) * radius;
}

export function dotRadius(interactions: number | null): number {
  return interactions === null ? 11 : 7 + Math.min(11, Math.log2(interactions + 1) * 2.2);
}

export const haloRadius = (r: number) => r + Math.max(3, r * 0.3);

// People of one company have met: each linked to the next, at most eight links per company.
export function meetings(people: Person[]): { source: string; target: string }[] {
  const byCompany = new Map<string, Person[]>();
  for (const p of people) {
    if (p.kind !== "person" || p.company === "" || p.company === "Independent" || p.company === "Stealth") continue;
    const list = byCompany.get(p.company) ?? [];
    list.push(p);
    byCompany.set(p.company, list);
  }
  const links: { source: string; target: string }[] = [];
  const seen = new Set<string>();
  for (const list of byCompany.values()) {
    let made = 0;
    for (let i = 0; i + 1 < list.length && made < 8; i += 1) {
      const [a, b] = [list[i]!.id, list[i + 1]!.id];
      const key = a < b ? `${a}\n${b}` : `${b}\n${a}`;
      if (a === b || seen.has(key)) continue;
      seen.add(key);
      links.push({ source: a, target: b });
      made += 1;
    }
  }
  return links;
}

export function lastTouch(daysAgo: number): string {
  if (daysAgo < 1) return "today";
  if (daysAgo < 7) return `${daysAgo}d`;
  if (daysAgo < 56) return `${Math.round(daysAgo / 7)}w`;
  return `${Math.round(daysAgo / 30)}mo`;
}

const words = (name: string) => name.trim().split(/\s+/).filter(Boolean);

export function surnameKey(name: string): string {
  const w = words(name);
  return (w[w.length - 1] ?? "").toUpperCase();
}

export function indexName(name: string): string {
  const w = words(name);
  if (w.length < 2) return name;
  return `${w[w.length - 1]}, ${w.slice(0, -1).join(" ")}`;
}

export function initials(name: string): string {
  const w = words(name);
  if (w.length === 0) return "";
  if (w.length === 1) return w[0]!.slice(0, 2).toUpperCase();
  return (w[0]!.charAt(0) + w[w.length - 1]!.charAt(0)).toUpperCase();
}

export type Band = "all" | Exclude<Strength, "automated">;
export const kBandChoices: { band: Band; label: string }[] = [
  { band: "all", label: "All" },
  { band: "strong", label: "Strong" },
  { band: "medium", label: "Medium" },
  { band: "weak", label: "Weak" },
  { band: "new", label: "New" },
];

export function shownSet(people: Person[], showAutomated: boolean): Person[] {
  return showAutomated ? people : people.filter((p) => p.kind === "person");
}

export function visible(people: Person[], showAutomated: boolean, band: Band, query: string): Person[] {
  const q = query.trim().toLowerCase();
  return shownSet(people, showAutomated).filter(
    (p) =>
      (band === "all" || p.strength === band) &&
      (q === "" || p.name.toLowerCase().includes(q) || p.role.toLowerCase().includes(q) || p.company.toLowerCase().includes(q)),
  );
}

export function bandCounts(shown: Person[]): Record<Band, number> {
  const counts: Record<Band, number> = { all: shown.length, strong: 0, medium: 0, weak: 0, new: 0 };
  for (const p of shown) if (p.strength !== "automated") counts[p.strength] += 1;
  return counts;
}

export function countLine(people: Person[]): string {
  const quiet = people.filter(isQuiet).length;
  return `${people.length} people${quiet > 0 ? ` · ${quiet} quiet` : ""}`;
}

export function accessibleName(p: Person): string {
  return `${p.name}, ${p.strength}${isQuiet(p) ? ", gone quiet" : ""}, last touch ${lastTouch(p.daysAgo)}`;
}

export const roleLine = (p: Pick<Person, "role" | "company">) => [p.role, p.company].filter(Boolean).join(" · ");

// The index: persons by surname in the locale's order, grouped by the surname's first letter.
export function letterGroups(people: Person[]): { letter: string; people: Person[] }[] {
  const sorted = [...people].sort((a, b) => surnameKey(a.name).localeCompare(surnameKey(b.name)));
  const groups: { letter: string; people: Person[] }[] = [];
  for (const p of sorted) {
    const first = surnameKey(p.name).charAt(0);
    const letter = /^[A-Z]$/.test(first) ? first : first === "" ? "#" : first;
    const last = groups[groups.length - 1];
    if (last && last.letter === letter) last.people.push(p);
    else groups.push({ letter, people: [p] });
  }
  return groups;
}

export const kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("");

export type Lens = "orbit" | "index";
export function storedLens(): Lens {
  try {
    return window.localStorage.getItem(kContactsLensKey) === "index" ? "index" : "orbit";
  } catch {
    return "orbit";
  }
}
export function storeLens(lens: Lens): void {
  try {
    window.localStorage.setItem(kContactsLensKey, lens);
  } catch {
    // A page without storage opens on the orbit next time.
  }
  keepStorageItem(kContactsLensKey, lens);
}
