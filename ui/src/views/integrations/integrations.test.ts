import { describe, expect, it } from "vitest";
import { gmailArgs, imapArgs, providerLabel, readCap, readPort } from "./integrations";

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
