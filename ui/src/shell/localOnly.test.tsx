// Local-only mode has no account by configuration: no surface may promise what only an account
// gives (a task list, being signed in), and each says in its own words that the account is not used.

import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { SetupView } from "../views/setup/SetupView";
import type { SetupInputs } from "../views/setup/SetupView";
import { SuggestedView } from "../views/suggested/SuggestedView";

const nothing = () => {};
const setup = (localOnly: boolean): SetupInputs => ({
  email: null,
  localOnly,
  facts: { folder: false, routes: null, mailboxes: 1, reader: null },
  folder: null,
  attaching: false,
  folderError: null,
  chatRoute: "local",
  attach: nothing,
  pickRoute: nothing,
  connectMail: nothing,
  setUpReader: nothing,
  getReader: nothing,
  dismiss: nothing,
});

function ledger(total: number) {
  installMock()
    .on("ledger_page", () => [])
    .on("ledger_tally", () => ({ accepted: 0, dropped: [] }))
    .on("ledger_counts", () => ({ suggestedMine: 0, suggested: 0, total }))
    .on("ledger_guard_window", () => [])
    .on("prepared_list", () => []);
}

const suggested = (localOnly: boolean) => (
  <SuggestedView account="acc" signedIn={!localOnly} localOnly={localOnly} onTaskAdded={nothing} openFilingSettings={nothing} />
);

describe("local-only mode", () => {
  it("does not call itself signed in on the set-up view, and says it runs without an account", () => {
    const { rerender } = render(<SetupView {...setup(true)} />);
    expect(screen.queryByRole("heading", { name: "Signed in" })).toBeNull();
    expect(screen.queryByText(/Your mail, calendar and tasks are reachable/)).toBeNull();
    const step = screen.getByRole("heading", { name: "This Kelm runs here" }).closest("li")!;
    expect(step.textContent).toContain("No Kelm account, by configuration.");
    expect(step.querySelector(".setup-mark")!.textContent).toBe("✓");
    rerender(<SetupView {...setup(false)} />);
    expect(screen.getByText("Your mail, calendar and tasks are reachable.")).toBeTruthy();
    expect(screen.getByText(/Ctrl\+K finds this page again/)).toBeTruthy();
  });

  it("offers no task list on Suggested, and says nothing is added to one", async () => {
    ledger(3);
    const { unmount } = render(suggested(true));
    await screen.findByText("Nothing waiting on you.");
    const head = screen.getByRole("heading", { name: "Suggested" }).parentElement!.textContent!;
    expect(head).not.toContain("Add one as a task");
    expect(head).toContain("This install has no Kelm account, so nothing is added to a task list.");
    expect(screen.queryByText(/is on your task list/)).toBeNull();
    unmount();

    ledger(3);
    render(suggested(false));
    await screen.findByText("Nothing waiting on you. What Kelm was sure of is on your task list.");
  });
});
