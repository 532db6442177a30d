import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import { kContactsLensKey } from "../../lib/storedState";
import type { Person } from "./people";
import {
  drift,
  indexName,
  initials,
  isQuiet,
  kBands,
  lastTouch,
  letterGroups,
  meetings,
  surnameKey,
  targetDistance,
  toPerson,
  visible,
} from "./people";
import { PeopleView } from "./PeopleView";

const now = new Date("2026-03-30T12:00:00.000Z");
const daysBack = (d: number) => new Date(now.getTime() - d * 86_400_000).toISOString();
const person = (over: Partial<Person> = {}): Person => ({
  id: "p",
  name: "Dana Scully",
  role: "",
  company: "",
  strength: "strong",
  kind: "person",
  daysAgo: 0,
  source: "email",
  enrichmentStatus: "none",
  interactions: null,
  note: "",
  ...over,
});

describe("people from contacts", () => {
  it("names a contact by its name, else its address, else its id, and reads its fields", () => {
    expect(toPerson({ id: "c1", name: "  Dana ", email: "d@x" }, now).name).toBe("Dana");
    expect(toPerson({ id: "c1", name: " ", email: "d@x" }, now).name).toBe("d@x");
    expect(toPerson({ id: "c1" }, now).name).toBe("c1");
    const p = toPerson(
      { id: "c", relationship_strength: "bestie", last_interaction_at: "nope", created_at: daysBack(3.5), source: "fax", enrichment_status: "completed", email_count: 4, headline: " CEO " },
      now,
    );
    expect(p).toMatchObject({ strength: "new", kind: "person", daysAgo: 3, source: "email", enrichmentStatus: "enriched", interactions: 4, note: "CEO" });
    expect(toPerson({ id: "c", relationship_strength: "automated", last_interaction_at: daysBack(-2) }, now)).toMatchObject({ kind: "automated", daysAgo: 0 });
    expect(toPerson({ id: "c", enrichment_status: "queued" }, now).enrichmentStatus).toBe("none");
  });

  it("places a strong contact across its band by how long it has been quiet", () => {
    const [inner, outer] = kBands.strong;
    const cases: [number, boolean, number][] = [
      [28, true, outer],
      [14, true, inner + (outer - inner) / 2],
      [7, false, inner + (outer - inner) / 4],
      [60, true, outer],
    ];
    for (const [days, quiet, at] of cases) {
      const p = { strength: "strong" as const, daysAgo: days };
      expect(isQuiet(p), `${days}`).toBe(quiet);
      expect(targetDistance(p, 100), `${days}`).toBeCloseTo(at * 100);
    }
    expect(isQuiet({ strength: "medium", daysAgo: 21 })).toBe(true);
    expect(isQuiet({ strength: "weak", daysAgo: 59 })).toBe(false);
    // New and automated people have no threshold: never quiet, no drift, the outer band.
    expect(isQuiet({ strength: "new", daysAgo: 900 })).toBe(false);
    expect(drift({ strength: "new", daysAgo: 900 })).toBe(0);
    expect(targetDistance({ strength: "new", daysAgo: 900 }, 100)).toBeCloseTo(88);
  });

  it("links twelve people of one company eight times, and none at Stealth or among automated senders", () => {
    const twelve = Array.from({ length: 12 }, (_, i) => person({ id: `a${i}`, company: "Acme" }));
    expect(meetings(twelve)).toHaveLength(8);
    expect(meetings([person({ id: "s1", company: "Stealth" }), person({ id: "s2", company: "Stealth" })])).toEqual([]);
    expect(meetings([person({ id: "b1", company: "Beta" }), person({ id: "b2", company: "Beta", kind: "automated", strength: "automated" }), person({ id: "b3", company: "Beta" })])).toEqual([
      { source: "b1", target: "b3" },
    ]);
  });

  it("writes the last touch short and the names as the index wants them", () => {
    expect([0, 6, 7, 55, 56, 400].map(lastTouch)).toEqual(["today", "6d", "1w", "8w", "2mo", "13mo"]);
    expect(surnameKey("Dana Katherine Scully")).toBe("SCULLY");
    expect(indexName("Dana Katherine Scully")).toBe("Scully, Dana Katherine");
    expect(indexName("Madonna")).toBe("Madonna");
    expect(initials("Madonna")).toBe("MA");
    expect(initials("dana k scully")).toBe("DS");
  });

  it("groups the index by the surname's first letter", () => {
    const groups = letterGroups([person({ id: "1", name: "Fox Mulder" }), person({ id: "2", name: "Dana Scully" }), person({ id: "3", name: "Walter Skinner" }), person({ id: "4", name: "9000" })]);
    expect(groups.map((g) => [g.letter, g.people.map((p) => p.id)])).toEqual([
      ["9", ["4"]],
      ["M", ["1"]],
      ["S", ["2", "3"]],
    ]);
  });

  it("filters by band and search, and hides automated people unless asked", () => {
    const people = [person({ id: "s", name: "Dana Scully", role: "Agent" }), person({ id: "w", name: "Walter", strength: "weak" }), person({ id: "a", name: "Robot", kind: "automated", strength: "automated" })];
    expect(visible(people, false, "all", "").map((p) => p.id)).toEqual(["s", "w"]);
    expect(visible(people, true, "all", "").map((p) => p.id)).toEqual(["s", "w", "a"]);
    expect(visible(people, false, "all", "  AGENT ").map((p) => p.id)).toEqual(["s"]);
    expect(visible(people, false, "weak", "agent")).toEqual([]);
  });
});

describe("the People view", () => {
  const contacts = (n: number, from = 0) =>
    Array.from({ length: n }, (_, i) => ({ id: `c${from + i}`, name: `Person ${String.fromCharCode(65 + ((from + i) % 20))}name`, relationship_strength: "strong", last_interaction_at: new Date(Date.now() - 20 * 86_400_000).toISOString(), company: "Acme", email_count: 3 }));

  it("reads every page, opens on the stored lens, jumps by letter and reads the dossier of the one chosen", async () => {
    window.localStorage.setItem(kContactsLensKey, "index");
    const backend = installMock();
    backend
      .on("contacts", (args) => (args.cursor === null ? { contacts: contacts(100), next_cursor: "p2" } : { contacts: contacts(20, 100), next_cursor: null }))
      .on("contact", (args) => {
        if (args.id === "c1") throw { kind: "NotFound", message: "  " };
        return { contact: { stats: { email_count: 42 }, notes: "Met at the offsite." } };
      });
    render(<PeopleView scopes={["kelm.contacts.read"]} localOnly={false} signIn={() => {}} />);
    expect(await screen.findByText("120 people · 120 quiet")).toBeTruthy();
    expect(backend.callsOf("contacts").map((c) => c.args)).toEqual([
      { limit: 100, cursor: null },
      { limit: 100, cursor: "p2" },
    ]);
    expect(screen.getByRole("heading", { name: "The index" })).toBeTruthy();
    expect((screen.getByRole("button", { name: "Jump to U" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Jump to P" }));
    expect(document.querySelector('[data-letter="P"]')!.className).toContain("lit");
    expect(screen.getByText("No one selected")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: /^Aname, Person/ })[0]!);
    const dossier = await screen.findByRole("complementary", { name: /^About Person Aname/ });
    expect(await within(dossier).findByText("42")).toBeTruthy();
    expect(within(dossier).getByText("Met at the offsite.")).toBeTruthy();
    expect(within(dossier).getByText("3w · quiet")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: /^Bname, Person/ })[0]!);
    expect(await screen.findByText("Kelm could not open this person.")).toBeTruthy();

    fireEvent.click(screen.getByRole("tab", { name: "01 · Orbit" }));
    expect(window.localStorage.getItem(kContactsLensKey)).toBe("orbit");
    expect(await screen.findByText("Distance = relationship · Drift = silence")).toBeTruthy();
    const nodes = document.querySelectorAll(".orbit-node");
    expect(nodes.length).toBe(120);
    expect(nodes[0]!.getAttribute("aria-label")).toBe("Person Aname, strong, gone quiet, last touch 3w");
    expect(document.querySelectorAll(".orbit-link").length).toBe(8);
    fireEvent.keyDown(nodes[2]!, { key: "Enter" });
    expect(await screen.findByRole("complementary", { name: /^About Person Cname/ })).toBeTruthy();
  });

  it("says who matches nobody in a band, with the query as typed", async () => {
    const backend = installMock();
    backend.on("contacts", () => ({ contacts: contacts(3), next_cursor: null }));
    render(<PeopleView scopes={["kelm.contacts.read"]} localOnly={false} signIn={() => {}} />);
    await screen.findByText("3 people · 3 quiet");
    fireEvent.change(screen.getByLabelText("Search contacts"), { target: { value: "Person " } });
    fireEvent.click(screen.getByRole("button", { name: /^Weak/ }));
    expect(screen.getByText("Nobody here matches “Person ”.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Search contacts"), { target: { value: "" } });
    expect(screen.getByText(/^Nobody at this range\./)).toBeTruthy();
  });
});
