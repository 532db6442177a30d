import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import type { UpdateState } from "../lib/update";
import type { DebugCall, FilingKindRow, PassStatus } from "../commands/generated";
import { digestEntry, durationText, kDigestBytes, packDigest, plainReport } from "./calls";
import { SettingsSheet } from "./SettingsSheet";
import { checkedAddress, filingChoices, focusEnds, intervalText, modelTime, passOutcome, passTiming } from "./texts";

describe("settings texts", () => {
  it("say intervals and model time in words", () => {
    const intervals: [number, string][] = [
      [30, "every 30s"],
      [89, "every minute"],
      [90, "every 2 minutes"],
      [3600, "hourly"],
      [5400, "every 2 hours"],
      [86400, "every 24 hours"],
    ];
    for (const [s, want] of intervals) expect(intervalText(s)).toBe(want);
    expect([59, 60, 135].map(modelTime)).toEqual(["59 min", "1 h", "2 h 15 min"]);
  });

  const pass = (over: Partial<PassStatus> = {}): PassStatus => ({
    key: "mail",
    says: "Reads new mail.",
    everySeconds: 60,
    lastRunAt: null,
    lastOutcome: null,
    lastOk: null,
    lastKind: null,
    unfinishedSince: null,
    needsAuth: true,
    needsWindow: false,
    ...over,
  });

  it("a running pass whose last run failed says it is still going, not the failure", () => {
    const now = new Date("2026-03-02T10:00:00.000Z");
    const p = pass({ unfinishedSince: "2026-03-02T09:58:00.000Z", lastOutcome: "IMAP refused", lastOk: false });
    expect(passOutcome(p, undefined, now)).toEqual({ text: "Started 2 minutes ago, still going", trouble: false });
    expect(passOutcome(pass({ lastOutcome: "IMAP refused", lastOk: false }), undefined, now)).toEqual({
      text: "Not working · IMAP refused",
      trouble: true,
    });
    expect(passOutcome(p, "Ran: 3 new.", now)?.text).toBe("Ran: 3 new.");
  });

  it("in local-only mode the mail pass reads your mailboxes only and filing never offers adding", () => {
    expect(passTiming(pass(), true)).toBe("every minute · last not yet · your mailboxes only");
    expect(passTiming(pass(), false)).toBe("every minute · last not yet · partly needs you signed in");
    expect(passTiming(pass({ key: "brief", needsWindow: true }), false)).toBe(
      "every minute · last not yet · needs you signed in · needs the app open",
    );
    const row: FilingKindRow = { kind: "security", choice: "add", defaultChoice: "suggest", offers: ["add", "suggest", "hide"], open: 1, added: 0 };
    expect(filingChoices(row, true)).toEqual({ offers: ["suggest", "hide"], chosen: "suggest" });
    expect(filingChoices(row, false)).toEqual({ offers: ["add", "suggest", "hide"], chosen: "add" });
  });

  it("checks an address's shape, trimmed and lower-cased", () => {
    const cases: [string, string | null][] = [
      ["  Ada.Byron@Example.ORG ", "ada.byron@example.org"],
      ["o'neil+kelm@mail.example.co", "o'neil+kelm@mail.example.co"],
      ["ada@localhost", null],
      ["ada.@example.org", null],
      ["ada'@example.org", null],
      ["ada..b@example.org", null],
      ["ada@-example.org", null],
      ["ada@example.o", null],
      ["not an address", null],
    ];
    for (const [text, want] of cases) expect(checkedAddress(text), text).toBe(want);
  });

  it("reads focus hours only in their exact form", () => {
    expect(focusEnds("22:00-08:00")).toEqual(["22:00", "08:00"]);
    expect(focusEnds("22:00")).toBeNull();
    expect(focusEnds(null)).toBeNull();
  });
});

const call = (over: Partial<DebugCall>): DebugCall => ({
  id: 1,
  at: "2026-03-02T10:00:00.000Z",
  kind: "http",
  method: "GET",
  path: "/v1/tasks",
  host: "api.kelm.example",
  status: 200,
  ok: true,
  duration_ms: 12,
  model: null,
  route: null,
  sent: null,
  response: null,
  error: null,
  redacted: false,
  ...over,
});

describe("the report's digest", () => {
  it("cuts long bodies to 800 characters and an ellipsis", () => {
    const entry = digestEntry(call({ sent: "x".repeat(10_000) }));
    expect(entry.split("\n")[1]).toBe(`  sent: ${"x".repeat(800)}…`);
    expect(digestEntry(call({ kind: "ai", model: "gemma3:4b", route: null, ok: false }))).toBe(
      "2026-03-02T10:00:00.000Z ai gemma3:4b (?) → FAILED 12ms",
    );
    expect(digestEntry(call({ redacted: true, sent: "secret", status: null }))).toBe(
      "2026-03-02T10:00:00.000Z http GET api.kelm.example/v1/tasks → — ok 12ms\n  (body withheld — Kelm account data)",
    );
  });

  it("skips an entry too large for the limit and still packs older ones, newest first", () => {
    const big = call({ id: 3, at: "2026-03-02T12:00:00.000Z", error: "e".repeat(700), path: `/${"p".repeat(kDigestBytes)}` });
    const older = call({ id: 2, at: "2026-03-02T11:00:00.000Z", path: "/older" });
    const oldest = call({ id: 1, at: "2026-03-02T09:00:00.000Z", kind: "ai", model: "m", route: "local" });
    const digest = packDigest([oldest, big], [older].map((c) => ({ ...c })));
    const lines = digest.split("\n");
    expect(lines[0]).toContain("/older");
    expect(lines[1]).toContain(" ai m (local)");
    expect(digest).not.toContain("ppp");
  });

  it("writes the plain-text report with its activity", () => {
    const text = plainReport({
      message: "It froze.",
      app_version: "0.22.1",
      os: "linux",
      arch: "x86_64",
      install_id: null,
      route: "local",
      signed_in: false,
      diagnostics: "a line",
    });
    expect(text).toBe(
      "— Kelm problem report —\nKelm 0.22.1 · linux/x86_64\nroute: local · signed in: no\ninstall id: —\n\nIt froze.\n\n— recent activity (redacted at capture) —\na line",
    );
    expect([999, 1000].map(durationText)).toEqual(["999ms", "1.0s"]);
  });
});

const update: UpdateState = {
  standing: { state: "current", version: "0.22.1", current: "0.22.1", notes: null, why: null },
  progress: null,
  installError: null,
  installed: false,
  checking: false,
  lastCheckAt: null,
  check: () => {},
  install: () => {},
  relaunch: () => {},
};

function sheet(section: string, localOnly = false) {
  return (
    <SettingsSheet
      open
      section={section}
      onSelect={() => {}}
      onClose={() => {}}
      update={update}
      localOnly={localOnly}
      account="acc-1"
      mailAccount="mail-1"
      signedIn={false}
    />
  );
}

describe("the settings sheet", () => {
  it("adds an alias lower-cased and trimmed, and refuses a bad one without a call", async () => {
    const mock = installMock()
      .on("pass_status", () => [])
      .on("owner_addresses", () => ({ signedIn: [], connected: ["ada@work.example"], aliases: [] }))
      .on("owner_alias_add", (args) => ({ signedIn: [], connected: ["ada@work.example"], aliases: [args.address] }));
    render(sheet("addresses"));
    const field = await screen.findByRole("textbox", { name: "Another address that is yours" });
    fireEvent.change(field, { target: { value: "ada@nodot" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(screen.getByText("That is not an email address.")).toBeTruthy();
    expect(mock.callsOf("owner_alias_add")).toHaveLength(0);
    fireEvent.change(field, { target: { value: "  Old.Ada@Example.ORG " } });
    // The refusal was about the text before; the fixed text no longer carries it.
    expect(screen.queryByText("That is not an email address.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Remove old.ada@example.org" })).toBeTruthy());
    expect(mock.callsOf("owner_alias_add")[0]!.args).toEqual({ address: "old.ada@example.org" });
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getByText("ada@work.example")).toBeTruthy();
  });

  it("refuses an addresses answer that lacks a list", async () => {
    installMock()
      .on("pass_status", () => [])
      .on("owner_addresses", () => ({ signedIn: [], connected: [] }));
    render(sheet("addresses"));
    await waitFor(() => expect(screen.getByText("Kelm answered with a list of addresses it could not read.")).toBeTruthy());
  });

  it("turns focus hours on and off, and re-reads the preferences after a failed change", async () => {
    let fail = false;
    const mock = installMock()
      .on("pass_status", () => [])
      .on("notify_prefs", () => ({ enabled: true, focus: null }))
      .on("notify_history", () => [])
      .on("notify_set_prefs", (args) => {
        if (fail) throw "The setting could not be stored.";
        return args;
      });
    render(sheet("notifications"));
    const focus = await screen.findByRole("checkbox", { name: "Focus hours" });
    await waitFor(() => expect((focus as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(focus);
    await act(async () => {});
    expect(mock.callsOf("notify_set_prefs")[0]!.args).toEqual({ enabled: true, focus: "22:00-08:00" });
    expect((screen.getByLabelText("From") as HTMLInputElement).value).toBe("22:00");
    fail = true;
    const before = mock.callsOf("notify_prefs").length;
    fireEvent.click(focus);
    await waitFor(() => expect(screen.getByText("The setting could not be stored.")).toBeTruthy());
    expect(mock.callsOf("notify_set_prefs")[1]!.args).toEqual({ enabled: true, focus: null });
    expect(mock.callsOf("notify_prefs").length).toBe(before + 1);
    // The stored value came back: focus hours are off again.
    await waitFor(() => expect((focus as HTMLInputElement).checked).toBe(false));
  });

  it("runs a pass now, shows its answer on the row and disables every Run now meanwhile", async () => {
    let answer: (v: string) => void = () => {};
    const mock = installMock()
      .on("pass_status", () => [
        { key: "mail", says: "Reads new mail.", everySeconds: 60, lastRunAt: null, lastOutcome: null, lastOk: null, lastKind: null, unfinishedSince: null, needsAuth: false, needsWindow: false },
        { key: "brief", says: "Writes the brief.", everySeconds: 3600, lastRunAt: null, lastOutcome: null, lastOk: null, lastKind: null, unfinishedSince: null, needsAuth: false, needsWindow: false },
      ])
      .on("background_reading", () => ({ pace: "normal", state: "caughtUp", says: "Caught up.", minutesToday: 75 }))
      .on("pass_now", () => new Promise<string>((resolve) => (answer = resolve)));
    render(sheet("passes"));
    const run = await screen.findByRole("button", { name: "Run now: Writes the brief." });
    expect(await screen.findByText("Model time today: 1 h 15 min · chat included")).toBeTruthy();
    expect(within(screen.getByRole("group", { name: "Background reading pace" })).getByRole("button", { name: "Normal" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(run);
    await act(async () => {});
    expect(run.textContent).toBe("Running…");
    expect((screen.getByRole("button", { name: "Run now: Reads new mail." }) as HTMLButtonElement).disabled).toBe(true);
    answer("The brief is written.");
    await waitFor(() => expect(screen.getByText("The brief is written.")).toBeTruthy());
    expect(mock.callsOf("pass_now")[0]!.args).toEqual({ key: "brief" });
  });

  it("shows a section's command not built as its own sentence", async () => {
    installMock()
      .on("pass_status", () => [])
      .on("filing_kinds", () => {
        throw "filing_kinds is not available yet";
      });
    render(sheet("filing", true));
    await waitFor(() => expect(screen.getByText("filing_kinds is not available yet")).toBeTruthy());
    expect(screen.getByText(/This install has no Kelm account/)).toBeTruthy();
  });
});
