import { describe, expect, it } from "vitest";
import { checkLine, gmailArgs, imapArgs, latestCheck, providerLabel, readCap, readPort, syncCheck } from "./integrations";

const form = { address: " me@x.example ", password: " pass word ", host: " imap.x.example ", port: "", username: "" };

describe("integrations forms", () => {
  it("reads a port or refuses it", () => {
    expect(readPort("")).toBeUndefined();
    expect(readPort(" 993 ")).toBe(993);
    for (const bad of ["0", "65536", "99a", "-1"]) expect(readPort(bad)).toBeNull();
  });
  it("sends the IMAP form trimmed, with the password exactly as typed", () => {
    expect(imapArgs(form)).toEqual({ address: "me@x.example", appPassword: " pass word ", server: { host: "imap.x.example" } });
    expect(imapArgs({ ...form, port: " 993 ", username: " alice " })?.server).toEqual({ host: "imap.x.example", port: 993, username: "alice" });
    expect(imapArgs({ ...form, username: "   " })?.server).toEqual({ host: "imap.x.example" });
    expect(imapArgs({ ...form, port: "99a" })).toBeNull();
    expect(imapArgs({ ...form, host: " " })).toBeNull();
  });
  it("sends a Gmail app password without its blanks", () => {
    expect(gmailArgs(" me@gmail.com ", "abcd efgh ijkl mnop")).toEqual({ address: "me@gmail.com", appPassword: "abcdefghijklmnop" });
    expect(gmailArgs(" ", "x")).toBeNull();
  });
  it("reads a daily cap", () => {
    for (const text of ["1,000,000", "1 000 000", "1_000_000"]) expect(readCap(text)).toBe(1000000);
    expect(readCap("0")).toBeNull();
    expect(readCap("")).toBeNull();
    expect(readCap("1.5")).toBeUndefined();
    expect(readCap("1e6")).toBeUndefined();
    expect(readCap("99999999999999999999")).toBeUndefined();
  });
  it("labels an IMAP row without a host as Gmail", () => {
    expect(providerLabel({ id: "1", provider: "imap", address: "a", lastSyncAt: null, imapHost: null })).toBe("Gmail");
    expect(providerLabel({ id: "1", provider: "imap", address: "a", lastSyncAt: null, imapHost: "h" })).toBe("IMAP");
    expect(providerLabel({ id: "1", provider: "graph", address: "a", lastSyncAt: null, imapHost: null })).toBe("Outlook");
  });
});

describe("the last mail check", () => {
  const now = new Date("2026-03-02T10:00:00.000Z");
  const pass = (over: object) => ({ lastRunAt: "2026-03-02T09:58:00.000Z", lastOk: false, lastOutcome: "Connection refused", ...over });

  it("takes the newer of the mail pass and the reading after a connect", () => {
    const here = { at: "2026-03-02T09:59:30.000Z", ok: true, sentence: "4 new from your mailboxes" };
    expect(latestCheck(pass({}), null)).toEqual({ at: "2026-03-02T09:58:00.000Z", ok: false, sentence: "Connection refused" });
    expect(latestCheck(pass({}), here)).toBe(here);
    expect(latestCheck(pass({ lastRunAt: "2026-03-02T09:59:50.000Z" }), here)?.ok).toBe(false);
    // A pass that never ran has no outcome to show.
    expect(latestCheck(pass({ lastRunAt: null, lastOk: null, lastOutcome: null }), null)).toBeNull();
    expect(latestCheck(null, here)).toBe(here);
  });

  it("says a failure in the words of the Settings row, and what a good check found", () => {
    const cases: [Parameters<typeof checkLine>[0], ReturnType<typeof checkLine>][] = [
      [null, null],
      [{ at: "2026-03-02T09:58:00.000Z", ok: false, sentence: "Connection refused" }, { text: "Not working · Connection refused · checked 2 minutes ago", trouble: true }],
      [{ at: "2026-03-02T09:59:30.000Z", ok: true, sentence: "0 new from your mailboxes" }, { text: "Checked just now: 0 new from your mailboxes", trouble: false }],
      [{ at: null, ok: false, sentence: "no credential saved for this account" }, { text: "Not working · no credential saved for this account · checked at an unknown time", trouble: true }],
    ];
    for (const [check, want] of cases) expect(checkLine(check, now)).toEqual(want);
  });

  it("never says a good check found nothing in a mailbox that has not been read", () => {
    const good = { at: "2026-03-02T09:59:30.000Z", ok: true, sentence: "0 new from your mailboxes" };
    const read = { address: "ana@acme.example", lastSyncAt: "2026-03-02T09:59:00.000Z" };
    const unread = (address: string) => ({ address, lastSyncAt: null });
    const cases: [Parameters<typeof checkLine>[2], string][] = [
      [[read], "Checked just now: 0 new from your mailboxes"],
      [[read, unread("bo@acme.example")], "Checked just now: 0 new from your mailboxes; bo@acme.example has not been read yet"],
      [[unread("bo@acme.example"), unread("cy@acme.example")], "Checked just now: 0 new from your mailboxes; bo@acme.example, cy@acme.example have not been read yet"],
    ];
    for (const [mailboxes, want] of cases) expect(checkLine(good, now, mailboxes)?.text).toBe(want);
    // A failure is said as it is, whatever the mailboxes.
    expect(checkLine({ ...good, ok: false, sentence: "Connection refused" }, now, [unread("bo@acme.example")])?.text).toBe("Not working · Connection refused · checked just now");
  });

  it("reads the reading's troubles from its events, else counts what it stored", () => {
    const at = "2026-03-02T10:00:00.000Z";
    const refused = syncCheck([{ kind: "page" }, { kind: "trouble", step: "list", message: "Connection refused" }], [], at);
    expect(refused).toEqual({ at, ok: false, sentence: "Connection refused" });
    expect(syncCheck([{ kind: "done" }], [{ inserted: 3, updated: 1 }, { inserted: 2 }], at)).toEqual({ at, ok: true, sentence: "6 new from your mailboxes" });
    expect(syncCheck([], null, at).sentence).toBe("0 new from your mailboxes");
  });
});
