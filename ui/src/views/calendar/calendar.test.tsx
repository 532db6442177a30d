import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import { dayLabel, shortDate } from "../../lib/texts";
import { attendeeName, dayGroups, participantsLine, whereLine, windowLine } from "./calendar";
import { CalendarView } from "./CalendarView";

const now = new Date(2026, 2, 4, 9);
const at = (day: number, hour = 10) => new Date(2026, 2, day, hour).toISOString();

describe("calendar texts", () => {
  it("names attendees and lists two of them with the count of the rest", () => {
    expect(attendeeName("dana@x")).toBe("dana@x");
    expect(attendeeName({ name: "  Dana ", email: "d@x" })).toBe("Dana");
    expect(attendeeName({ name: " ", email: "d@x" })).toBe("d@x");
    expect(attendeeName({})).toBe("Unknown");
    const five = ["a@x", { name: "Bo" }, "c@x", "d@x", { email: "e@x" }];
    expect(participantsLine(five)).toEqual({ text: "a@x, Bo +3", all: "a@x\nBo\nc@x\nd@x\ne@x" });
    expect(participantsLine(["a@x", "b@x"])!.text).toBe("a@x, b@x");
    expect(participantsLine([])).toBeNull();
  });

  it("gives the organizer alone when there is no location", () => {
    expect(whereLine({ id: "1", organizer: { name: "Sam" } })).toBe("Sam");
    expect(whereLine({ id: "1", location: " Room 2 ", organizer: "sam@x" })).toBe("Room 2 · sam@x");
    expect(whereLine({ id: "1", location: "  " })).toBe("");
  });

  it("heads days a week apart differently, and groups only consecutive days", () => {
    const groups = dayGroups([{ id: "a", start_at: at(10) }, { id: "b", start_at: at(10, 15) }, { id: "c", start_at: at(17) }, { id: "d", start_at: "??" }], now);
    expect(groups.map((g) => [g.heading, g.events.length])).toEqual([
      [dayLabel(at(10), now), 2],
      [dayLabel(at(17), now), 1],
      ["—", 1],
    ]);
    expect(groups[0]!.heading).not.toBe(groups[1]!.heading);
    expect(dayGroups([{ id: "t", start_at: at(4) }, { id: "m", start_at: at(5) }], now).map((g) => g.heading)).toEqual(["Today", "Tomorrow"]);
  });

  it("says a window from midnight UTC starts at the start of that day, UTC", () => {
    const midnight = "2026-03-02T00:00:00.000Z";
    expect(windowLine(midnight, now)).toBe(`Everything from the start of ${shortDate(midnight, now)}, UTC`);
    expect(windowLine("2026-03-02T08:30:00.000Z", now)).toBe(`Everything from ${shortDate("2026-03-02T08:30:00.000Z", now)}`);
    expect(windowLine("later", now)).toBe("");
  });
});

describe("the Calendar view", () => {
  it("reads page by page once permitted, marks tentative events and shows Untitled", async () => {
    const backend = installMock();
    backend.on("calendar", (args) =>
      args.cursor === null
        ? { events: [{ id: "e1", title: "", start_at: at(4), end_at: at(4, 11), status: "tentative" }], next_cursor: "p2", window: { from: "2026-03-02T00:00:00.000Z" } }
        : { events: [{ id: "e2", title: "Board", is_all_day: true, start_at: at(6) }], next_cursor: null },
    );
    render(<CalendarView scopes={["kelm.calendar.read"]} localOnly={false} signIn={() => {}} />);
    expect(await screen.findByText("Untitled")).toBeTruthy();
    expect(screen.getByText("tentative").closest("li")!.className).toContain("tentative");
    expect(screen.getByText("1 event · 1 day")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Further ahead" }));
    expect(await screen.findByText("All day")).toBeTruthy();
    expect(screen.getByText("2 events · 2 days")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Further ahead" })).toBeNull();
    expect(backend.callsOf("calendar").map((c) => c.args)).toEqual([
      { limit: 50, cursor: null },
      { limit: 50, cursor: "p2" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByRole("button", { name: "checked just now" })).toBeTruthy();
  });

  it("asks nothing without the scope or in local-only mode", async () => {
    const backend = installMock();
    backend.on("calendar", () => ({ events: [] }));
    const { unmount } = render(<CalendarView scopes={[]} localOnly={false} signIn={() => {}} />);
    expect(screen.getByText(/^Kelm can read your calendar, but this app signed in before/)).toBeTruthy();
    unmount();
    render(<CalendarView scopes={["kelm.calendar.read"]} localOnly signIn={() => {}} />);
    expect(screen.getByText(/There is no local source for your calendar yet/)).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("calendar")).toEqual([]));
  });
});
