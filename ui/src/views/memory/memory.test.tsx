import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import type { Era, MemoryEntry } from "./memory";
import { shortDay } from "../../lib/texts";
import { conversationSpan, eraGroups, eraRange, memoryGroups } from "./memory";
import { MemoryView } from "./MemoryView";

const now = new Date(2026, 5, 15, 12);
const thisYear = (month: number, day: number) => new Date(2026, month, day, 12).toISOString();
// A date as the page writes it in this locale, checked once for its year.
const d = (month: number, day: number, year = 2026) => shortDay(new Date(year, month, day, 12), now);

const era = (over: Partial<Era> = {}): Era => ({
  id: "e1",
  kind: "project",
  subject: "Seed round",
  title: "Raising the seed",
  summary: null,
  startedAt: null,
  latestAt: null,
  endedAt: null,
  status: "historical",
  truth: "inferred",
  conversations: 3,
  followsId: null,
  why: "no mail for two months",
  ...over,
});

const entry = (over: Partial<MemoryEntry> = {}): MemoryEntry => ({
  id: "m1",
  namespace: "people",
  path: "people/dana",
  summary: "Dana is our lawyer",
  quote: "Dana does our contracts",
  state: "stated",
  settledByPerson: true,
  updatedAt: thisYear(2, 4),
  details: [],
  ...over,
});

describe("era ranges and groups", () => {
  it("says what the mail knows of an era's dates", () => {
    const cases: { name: string; over: Partial<Era>; want: string }[] = [
      { name: "nothing known", over: {}, want: "dates unknown" },
      { name: "only the latest message", over: { latestAt: thisYear(2, 4) }, want: `start unknown – ${d(2, 4)}` },
      { name: "current without a start", over: { status: "current", latestAt: thisYear(2, 4) }, want: "dates unknown" },
      { name: "current with a start", over: { status: "current", startedAt: thisYear(0, 9) }, want: `since ${d(0, 9)}` },
      { name: "ended", over: { startedAt: thisYear(0, 9), latestAt: thisYear(2, 4), endedAt: thisYear(3, 1) }, want: `${d(0, 9)} – ${d(3, 1)}` },
      { name: "an end but no start", over: { endedAt: thisYear(3, 1) }, want: `start unknown – ${d(3, 1)}` },
      { name: "last year's start", over: { startedAt: new Date(2025, 10, 2, 12).toISOString(), latestAt: thisYear(2, 4) }, want: `${d(10, 2, 2025)} – ${d(2, 4)}` },
      { name: "an unreadable latest date", over: { startedAt: thisYear(0, 9), latestAt: "soon" }, want: `${d(0, 9)} – unknown` },
    ];
    expect(d(10, 2, 2025)).toMatch(/2025/);
    expect(d(0, 9)).not.toMatch(/2026/);
    for (const c of cases) expect(eraRange(era(c.over), now), c.name).toBe(c.want);
  });

  it("groups eras as now, before and undated, leaving out empty groups and keeping the list's order", () => {
    const eras = [era({ id: "u", status: "unknown" }), era({ id: "h1" }), era({ id: "c", status: "current" }), era({ id: "h2" })];
    expect(eraGroups(eras).map((g) => [g.heading, g.eras.map((e) => e.id)])).toEqual([
      ["Now", ["c"]],
      ["Before", ["h1", "h2"]],
      ["Dates unknown", ["u"]],
    ]);
    expect(eraGroups([era()]).map((g) => g.heading)).toEqual(["Before"]);
  });

  it("groups memory in the order you, people, areas, preferences", () => {
    const entries = [entry({ id: "p", namespace: "preferences" }), entry({ id: "y", namespace: "you" }), entry({ id: "x", namespace: "people" })];
    expect(memoryGroups(entries).map((g) => g.namespace)).toEqual(["you", "people", "preferences"]);
  });

  it("gives a conversation one date when it began and ended on the same day", () => {
    const c = { chainId: "c", title: null, firstMessageAt: thisYear(2, 4), lastMessageAt: thisYear(2, 4), messageCount: 2 };
    expect(conversationSpan(c, now)).toBe(d(2, 4));
    expect(conversationSpan({ ...c, lastMessageAt: thisYear(2, 9) }, now)).toBe(`${d(2, 4)} – ${d(2, 9)}`);
    expect(conversationSpan({ ...c, firstMessageAt: null, lastMessageAt: null }, now)).toBe("date unknown");
  });
});

describe("the Memory view", () => {
  it("opens one entry at a time with its quoted details, and forgetting one reads the list again", async () => {
    const backend = installMock();
    let entries = [entry(), entry({ id: "m2", path: "you/coffee", namespace: "you", summary: "Takes coffee black", quote: null })];
    backend
      .on("memory_list", () => entries)
      .on("eras_list", () => [])
      .on("memory_read", (args) =>
        args.path === "people/dana"
          ? entry({ details: [{ detail: "Works at Lex & Co", quote: "Dana from Lex & Co", origin: "person", at: "" }, { detail: "Bills monthly", quote: null, origin: "person", at: "" }] })
          : entry({ details: [] }),
      )
      .on("memory_forget", (args) => {
        entries = entries.filter((e) => e.id !== args.id);
        return null;
      });
    render(<MemoryView openDataSettings={() => {}} />);
    expect(await screen.findByText("Only what you have told it. You can delete anything here, and it will be gone.")).toBeTruthy();
    expect(screen.getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toEqual(["you", "people"]);
    // Each summary stands with the founder's own words it was kept from, where it has them.
    const kept = screen.getByText("Your words: “Dana does our contracts”");
    expect(kept.closest("li")!.textContent).toContain("Dana is our lawyer");
    expect(screen.getByRole("button", { name: /Takes coffee black/ }).closest("li")!.textContent).not.toContain("Your words");

    fireEvent.click(screen.getByRole("button", { name: /Dana is our lawyer/ }));
    const details = await screen.findByText("Works at Lex & Co");
    expect(details.closest("li")!.textContent).toBe("Works at Lex & Co “Dana from Lex & Co”");
    expect(screen.getByText("Bills monthly").closest("li")!.textContent).toBe("Bills monthly");
    expect(backend.callsOf("memory_read").map((c) => c.args)).toEqual([{ path: "people/dana" }]);

    // Opening another closes the first; the other's empty details show nothing.
    fireEvent.click(screen.getByRole("button", { name: /Takes coffee black/ }));
    await waitFor(() => expect(screen.queryByText("Works at Lex & Co")).toBeNull());
    expect(document.querySelectorAll(".memory-details").length).toBe(0);

    const dana = screen.getByRole("button", { name: /Dana is our lawyer/ }).closest("li")!;
    const forget = within(dana as HTMLElement).getByRole("button", { name: "Forget" });
    expect(forget.getAttribute("title")).toBe("Delete this from this machine");
    fireEvent.click(forget);
    await waitFor(() => expect(screen.queryByText("Dana is our lawyer")).toBeNull());
    expect(backend.callsOf("memory_forget").map((c) => c.args)).toEqual([{ id: "m1" }]);
    expect(backend.callsOf("memory_list").length).toBe(2);
  });

  it("says nothing is known yet, and a failed read shows as empty", async () => {
    const backend = installMock();
    backend.on("memory_list", () => []).on("eras_list", () => {
      throw "the store is closed";
    });
    render(<MemoryView openDataSettings={() => {}} />);
    expect(await screen.findByText(/^Nothing yet\. Tell Kelm something about yourself/)).toBeTruthy();
    expect(await screen.findByText(/^Nothing yet\. As conversations are summarised/)).toBeTruthy();
    expect(screen.queryByLabelText("What was happening on")).toBeNull();
  });

  it("rules on an era, renames it from its form, and shows a refused ruling above the groups", async () => {
    const backend = installMock();
    let title = "Raising the seed";
    backend
      .on("memory_list", () => [])
      .on("eras_list", () => [era({ title, startedAt: thisYear(0, 9), endedAt: thisYear(3, 1), summary: "Pitching to funds." })])
      .on("eras_sources", () => [
        { chainId: "c1", title: null, firstMessageAt: null, lastMessageAt: null, messageCount: 1 },
        { chainId: "c2", title: "Term sheet", firstMessageAt: thisYear(0, 9), lastMessageAt: thisYear(0, 9), messageCount: 2 },
      ])
      .on("era_rule", (args) => {
        if (args.action === "reject") throw "no such era in this mailbox";
        if (args.action === "end") throw { unexpected: true };
        if (args.action === "rename") title = String(args.note);
        return null;
      });
    render(<MemoryView openDataSettings={() => {}} />);
    const open = await screen.findByRole("button", { name: /Raising the seed/ });
    expect(screen.getByText("Seed round · 3 conversations · Kelm’s guess")).toBeTruthy();
    fireEvent.click(open);
    expect(await screen.findByText("Past: no mail for two months.")).toBeTruthy();
    expect(screen.getByText("Pitching to funds.")).toBeTruthy();
    expect(await screen.findByText("(no subject)")).toBeTruthy();
    expect(screen.getByText("date unknown")).toBeTruthy();
    // Ended: it can be reopened, not ended again.
    expect(screen.queryByRole("button", { name: "It has ended" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Not right" }));
    expect((await screen.findByRole("alert")).textContent).toBe("no such era in this mailbox");

    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    const field = screen.getByLabelText("New name") as HTMLInputElement;
    expect(field.value).toBe("Raising the seed");
    fireEvent.change(field, { target: { value: "Seed round 2026" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(await screen.findByRole("button", { name: /Seed round 2026/ })).toBeTruthy();
    expect(screen.queryByLabelText("New name")).toBeNull();
    // The ruling that succeeded cleared the failure line.
    expect(screen.queryByRole("alert")).toBeNull();
    expect(backend.callsOf("era_rule").map((c) => c.args)).toEqual([
      { id: "e1", action: "reject", note: null },
      { id: "e1", action: "rename", note: "Seed round 2026" },
    ]);
    expect(backend.callsOf("eras_list").length).toBe(2);
  });

  it("asks what was happening on a chosen day and names the eras it cannot place", async () => {
    const backend = installMock();
    backend
      .on("memory_list", () => [])
      .on("eras_list", () => [era({ status: "current", startedAt: thisYear(0, 9), truth: "confirmed" })])
      .on("eras_as_of", (args) =>
        args.at === "2026-02-01"
          ? { applied: [era({ status: "current", startedAt: thisYear(0, 9) })], uncertain: [era({ id: "u", title: "Hiring" }), era({ id: "v", title: "Office move" })] }
          : { applied: [], uncertain: [] },
      );
    render(<MemoryView openDataSettings={() => {}} />);
    expect(await screen.findByText("Seed round · 3 conversations · Confirmed by you")).toBeTruthy();
    const day = screen.getByLabelText("What was happening on");
    fireEvent.change(day, { target: { value: "2026-02-01" } });
    expect(await screen.findByText("Can’t place, because a date is unknown: Hiring, Office move")).toBeTruthy();
    expect(backend.callsOf("eras_as_of").map((c) => c.args)).toEqual([{ at: "2026-02-01" }]);
    fireEvent.change(day, { target: { value: "2026-05-01" } });
    expect(await screen.findByText("Nothing the mail can place on that day.")).toBeTruthy();
    fireEvent.change(day, { target: { value: "" } });
    await waitFor(() => expect(screen.queryByRole("status")).toBeNull());
    expect(backend.callsOf("eras_as_of").length).toBe(2);
  });

  it("links to the data section of Settings", async () => {
    const backend = installMock();
    backend.on("memory_list", () => []).on("eras_list", () => []);
    let opened = 0;
    render(<MemoryView openDataSettings={() => (opened += 1)} />);
    fireEvent.click(screen.getByRole("link", { name: "Settings › Your data" }));
    expect(opened).toBe(1);
  });
});
