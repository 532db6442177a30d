import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { IntegrationsSheet } from "./IntegrationsSheet";

const justNow = () => new Date(Date.now() - 20_000).toISOString();
const mailbox = (lastSyncAt: string | null) => ({ id: "m1", provider: "imap", address: "ada@example.org", lastSyncAt, imapHost: "imap.example.org" });
const mailPass = (ok: boolean, outcome: string) => ({
  key: "mail",
  says: "Check for new mail",
  everySeconds: 600,
  lastRunAt: justNow(),
  lastOutcome: outcome,
  lastOk: ok,
  unfinishedSince: null,
  needsAuth: true,
  needsWindow: false,
});

function sheet() {
  return <IntegrationsSheet open section="mail" onSelect={() => {}} onClose={() => {}} onAiChange={() => {}} />;
}

describe("the Mail section of the Integrations sheet", () => {
  it("shows a mailbox that stopped answering as not working, beside its last good sync", async () => {
    let pass = mailPass(false, "Connection refused");
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [mailbox(justNow())])
      .on("pass_status", () => [pass]);
    render(sheet());
    const line = await screen.findByText("Not working · Connection refused · checked just now");
    expect(line.className).toContain("error");
    expect(screen.getByText("synced now")).toBeTruthy();

    // The next pass got through: the line follows it, and the old failure is gone.
    pass = mailPass(true, "2 new from your mailboxes");
    await act(async () => mock.emit("kelm://pass-ran", ["mail", "2 new from your mailboxes"]));
    await screen.findByText("Checked just now: 2 new from your mailboxes");
    expect(screen.queryByText(/Connection refused/)).toBeNull();
  });

  it("says how the reading after a connect went, from its own events", async () => {
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [mailbox(null)])
      .on("pass_status", () => [])
      .on("mail_connect_imap", () => null);
    render(sheet());
    await screen.findByText("never synced");
    fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "ada@example.org" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.change(screen.getByLabelText("IMAP server"), { target: { value: "imap.example.org" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect mailbox" }));
    await waitFor(() => expect(mock.callsOf("mail_sync_local")).toHaveLength(1));
    const sync = mock.callsOf("mail_sync_local")[0]!;
    const channel = Number(Object.values(sync.args.onEvent as Record<string, number>)[0]);
    await act(async () => {
      mock.chan(channel, 0, { kind: "trouble", step: "list", message: "Connection refused" });
      mock.chanEnd(channel, 1);
      mock.answer(sync.id, []);
    });
    await screen.findByText("Not working · Connection refused · checked just now");
  });

  it("clears a connect's failure once the form is changed, and brings it into view when it comes", async () => {
    const mock = installMock()
      .on("integrations_status", () => [])
      .on("mail_accounts", () => [])
      .on("pass_status", () => [])
      .on("mail_connect_imap", () => {
        throw "imap.example.org refused the connection.";
      });
    const seen: Element[] = [];
    const before = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push(this);
    };
    try {
      render(sheet());
      await screen.findByText("No mailboxes connected yet.");
      fireEvent.change(screen.getByLabelText("Email address"), { target: { value: "ada@example.org" } });
      fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
      fireEvent.change(screen.getByLabelText("IMAP server"), { target: { value: "imap.example.org" } });
      fireEvent.click(screen.getByRole("button", { name: "Connect mailbox" }));
      const error = await screen.findByText("imap.example.org refused the connection.");
      // The sentence scrolls itself into view once it is drawn, which may come after it is found.
      await waitFor(() => expect(seen).toContain(error));
      fireEvent.change(screen.getByLabelText("Port"), { target: { value: "1993" } });
      expect(screen.queryByText("imap.example.org refused the connection.")).toBeNull();
      expect(mock.callsOf("mail_connect_imap")).toHaveLength(1);
    } finally {
      Element.prototype.scrollIntoView = before;
    }
  });
});
