import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { App } from "./App";

describe("the signed-out screen", () => {
  it("opens the privacy sheet in this platform's words, and offers the problem report", async () => {
    installMock()
      .on("session", () => ({ signedIn: false, account: null, offline: false, wantedScopes: [], localOnly: false }))
      .on("index_identity", () => null)
      .on("weather", () => ({ state: "clear", place: null }));
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "What Kelm reads, keeps and sends" }));
    const sheet = screen.getByRole("dialog", { name: "What Kelm reads, keeps and sends" });
    expect(within(sheet).getByText(/Passwords and sign-ins go in the system keyring\./)).toBeTruthy();
    expect(sheet.textContent).not.toMatch(/\bMac\b|macOS/);
    fireEvent.click(within(sheet).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "Report a problem" })).toBeTruthy();
  });
});
