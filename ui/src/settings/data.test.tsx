import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { byteSize, count } from "../lib/texts";
import { chainsBehind, deleteSentence, duration, factLabel, lastMailTrouble, summariseNote, summaryTimes, syncNote, syncProgress, tokensText } from "./data";
import { YourData } from "./YourData";

const stats = (over = {}) => ({
  path: "/x",
  messages: 1234,
  withBody: 1200,
  bodiesOnlyHere: 40,
  chains: 300,
  summarisedChains: 250,
  extractedChains: 0,
  oldestMessage: null,
  newestMessage: null,
  bytes: 5_242_880,
  lastAttemptAt: null,
  lastTrouble: null,
  ...over,
});

describe("the data section's texts", () => {
  it("writes sizes and durations as the founder reads them", () => {
    expect([1023, 1536, 5_242_880].map(byteSize)).toEqual(["1023 B", "2 KB", "5.0 MB"]);
    const cases: [number | null, string][] = [
      [null, ""],
      [12.4, "12ms"],
      [999.6, "1000ms"],
      [1500, "1.5s"],
      [90_000, "2m"],
    ];
    for (const [ms, want] of cases) expect(duration(ms), String(ms)).toBe(want);
  });

  it("leaves the times of a row that was never timed blank", () => {
    const cases: [number | null, number | null, [string, string]][] = [
      [0, 0, ["", ""]],
      [null, null, ["", ""]],
      [0.4, 1, ["0ms", "1ms"]],
      [250, 1500, ["250ms", "1.5s"]],
    ];
    for (const [averageMs, slowestMs, want] of cases) expect(summaryTimes({ averageMs, slowestMs }), `${averageMs} ${slowestMs}`).toEqual(want);
  });

  it("labels each kind of fact", () => {
    const cases: [string, string | null, string][] = [
      ["launched", null, "opened Kelm"],
      ["synced", "rescued", "saved message text before the server purged it"],
      ["synced", "constructor", "checked for new mail"],
      ["synced", "", "checked for new mail"],
      ["triaged", "date", "dropped a claim — it invented a deadline"],
      ["triaged", "secret", "read conversations for what is owed"],
      ["model_called", "route_default", "asked the default model"],
      ["model_called", "llama3.1:8b", "asked llama3.1:8b"],
      ["model_called", null, "asked a model"],
      ["model_failed", "truncated", "a prompt was cut short before the model saw it"],
      ["model_failed", null, "a model call failed — unknown"],
      ["command_failed", "index_sync", "something failed — index_sync"],
      ["command_failed", "other", "something failed — an error Kelm has no name for"],
      ["command_failed", "unreachable", "something failed — a service did not answer"],
      ["command_failed", "constructor", "something failed — constructor"],
      ["command_failed", null, "something failed — unknown"],
      ["called", "post:identity", "reached Kelm’s sign-in service"],
      ["called", "post:ollama", "reached the model server on this computer"],
      ["called", "get:nowhere", "reached another server"],
      ["called", null, "reached another server"],
      ["sync_failed", "credentials", "a mailbox was not read — Kelm could not get its password"],
      ["sync_failed", "pass", "a mailbox was not read"],
      ["viewed", "", "opened a page"],
      ["ruled", null, "you marked something"],
      ["ruled", "done", "you marked something done"],
      ["update", "installed", "update — installed"],
      ["contended", null, "waited for the local index"],
      ["sparkled", "twice", "sparkled · twice"],
      ["sparkled", "", "sparkled"],
    ];
    for (const [event, name, want] of cases) expect(factLabel(event, name), `${event} ${name}`).toBe(want);
  });

  it("notes what a sync and a summary did", () => {
    expect(syncNote({ inserted: 3, updated: 1, bodiesRescued: 0, chains: 2, truncated: true })).toBe(
      "3 new, 1 updated · 2 conversations · more to read — run it again",
    );
    expect(syncNote({ inserted: 0, updated: 0, bodiesRescued: 5, chains: 9, truncated: false })).toBe(
      "0 new, 0 updated · 5 kept before Kelm deletes them · 9 conversations",
    );
    expect(syncProgress({ kind: "page", page: 2, inserted: 50, updated: 3 })).toEqual({ busy: "page 2 — 50 new, 3 updated" });
    expect(syncProgress({ kind: "trouble", step: "bodies", message: "timed out" })).toEqual({ trouble: "bodies: timed out" });
    expect(syncProgress({ kind: "other" })).toEqual({});
    expect(summariseNote({ summarised: 4, starved: 1, sentencesDropped: 0, failed: 2 })).toBe("4 summarised · 1 too thin to summarise · 2 failed");
    expect(tokensText({ tokensIn: 120, tokensOut: null })).toBe("120 → ?");
    expect(tokensText({ tokensIn: null, tokensOut: null })).toBe("");
  });

  it("counts the conversations behind and says what a delete takes", () => {
    expect(chainsBehind([{ pendingMessages: 2 }, { pendingMessages: 0 }, { pendingMessages: 1 }])).toBe(2);
    expect(chainsBehind({ not: "a list" })).toBe(0);
    expect(deleteSentence(stats())).toBe(
      `This deletes every message, conversation and summary from this computer — ${count(1234)} messages, 5.0 MB.`,
    );
  });
});

describe("the last failed read of the mail", () => {
  const failed = { lastTrouble: "local-only mode: Kelm's mailbox is not read.", lastAttemptAt: "2026-03-02T09:00:00.000Z" } as never;
  it("stands until a connected mailbox has been read after it", () => {
    expect(lastMailTrouble(failed, [])).toBe("local-only mode: Kelm's mailbox is not read.");
    expect(lastMailTrouble(failed, [{ lastSyncAt: null }])).toBe("local-only mode: Kelm's mailbox is not read.");
    expect(lastMailTrouble(failed, [{ lastSyncAt: "2026-03-02T08:59:00.000Z" }])).toBe("local-only mode: Kelm's mailbox is not read.");
    expect(lastMailTrouble(failed, [{ lastSyncAt: null }, { lastSyncAt: "2026-03-02T09:01:00.000Z" }])).toBeNull();
    expect(lastMailTrouble({ lastTrouble: null } as never, [])).toBeNull();
  });
});

describe("the Your data section", () => {
  const quietRecord = (backend: ReturnType<typeof installMock>) =>
    backend.on("facts", () => []).on("fact_summary", () => []).on("otel_state", () => ({ endpoint: null, waiting: 0 }));

  it("shows the totals, summarises with progress, and reads the totals again after", async () => {
    const backend = installMock();
    let finish = () => {};
    quietRecord(backend);
    backend
      .on("index_stats", () => stats())
      .on("index_chains", () => [{ pendingMessages: 3 }, { pendingMessages: 0 }])
      .on("index_summarise", (args) => {
        const ch = (args.onEvent as Record<string, number>)["$channel"]!;
        backend.chan(ch, 0, { kind: "started", chains: 2 });
        backend.chan(ch, 1, { kind: "chain", done: 1, of: 2, title: null, id: "acc|c1" });
        backend.chan(ch, 2, { kind: "trouble", message: "the model timed out" });
        return new Promise((done) => (finish = () => done({ summarised: 1, starved: 0, sentencesDropped: 2, failed: 1 })));
      });
    render(<YourData account="acc" signedIn={false} />);
    expect(await screen.findByText(count(1234))).toBeTruthy();
    expect(screen.getByText("5.0 MB")).toBeTruthy();
    expect(screen.getByText("summarised").closest(".data-figure")!.getAttribute("title")).toBe("1 behind their latest messages");
    expect(screen.getByText(/^Sign in to read your mail into this computer\./)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Catch up" }) as HTMLButtonElement).disabled).toBe(true);
    const summarise = await screen.findByRole("button", { name: "Summarise (1)" });
    fireEvent.click(summarise);
    expect(await screen.findByText("1 of 2 — acc|c1")).toBeTruthy();
    expect((await screen.findByRole("alert")).textContent).toBe("the model timed out");
    expect((screen.getByRole("button", { name: "Delete everything" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => finish());
    expect(await screen.findByText("1 summarised · 2 line(s) dropped for dates not in the messages · 1 failed")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(backend.callsOf("index_stats").length).toBe(2);
    expect(backend.callsOf("index_chains").map((c) => c.args.limit)).toEqual([200, 200]);
  });

  it("says why Catch up and Read everything are off, and names no servers in local-only mode", async () => {
    const cases = [
      { signedIn: false, localOnly: true, why: /^Catch up and Read everything read the mail of a Kelm account, and this Kelm runs without one\./, servers: false },
      { signedIn: false, localOnly: false, why: /^Sign in to read your mail into this computer\./, servers: true },
      { signedIn: true, localOnly: false, why: null, servers: true },
    ];
    for (const c of cases) {
      const backend = installMock();
      quietRecord(backend);
      backend.on("index_stats", () => stats()).on("index_chains", () => []).on("mail_accounts", () => []);
      const { unmount } = render(<YourData account={null} signedIn={c.signedIn} localOnly={c.localOnly} />);
      await screen.findByText(count(1234));
      for (const name of ["Catch up", "Read everything"]) {
        const button = screen.getByRole("button", { name }) as HTMLButtonElement;
        expect(button.disabled, `${name} ${JSON.stringify(c)}`).toBe(c.why !== null);
        const described = button.getAttribute("aria-describedby");
        if (c.why === null) {
          expect(described).toBeNull();
        } else {
          expect(document.getElementById(described!)?.textContent).toMatch(c.why);
        }
      }
      expect(document.body.textContent!.includes("Kelm’s servers"), JSON.stringify(c)).toBe(c.servers);
      unmount();
    }
  });

  it("without an account deletes everything with no id; with one it offers the account's mail alone", async () => {
    for (const account of [null, "acc-1"]) {
      const backend = installMock();
      quietRecord(backend);
      let messages = 10;
      backend
        .on("index_stats", () => stats({ messages }))
        .on("index_chains", () => [])
        .on("index_forget", () => {
          messages = 0;
          return 10;
        });
      const view = render(<YourData account={account} signedIn />);
      const remove = (await screen.findByRole("button", { name: "Delete everything" })) as HTMLButtonElement;
      await waitFor(() => expect(remove.disabled).toBe(false));
      fireEvent.click(remove);
      const dialog = await screen.findByRole("dialog", { name: "Delete everything?" });
      expect(within(dialog).queryByRole("button", { name: "Delete only this account’s mail" }) !== null).toBe(account !== null);
      fireEvent.click(within(dialog).getByRole("button", { name: account ? "Delete only this account’s mail" : "Delete everything" }));
      expect(await screen.findByText("10 message(s) deleted from this machine.")).toBeTruthy();
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(backend.callsOf("index_forget").map((c) => c.args)).toEqual([account ? { scope: "account", id: account } : { scope: "all" }]);
      view.unmount();
    }
  });

  it("catches up when signed in, reads the totals on the synced event, and keeps a failed delete's dialog open", async () => {
    const backend = installMock();
    quietRecord(backend);
    backend
      .on("index_stats", () => stats({ lastTrouble: "the server hung up" }))
      .on("index_chains", () => [])
      .on("index_sync", (args) => {
        expect(args.full).toBe(true);
        return { inserted: 2, updated: 0, bodiesRescued: 0, chains: 1, truncated: true };
      })
      .on("index_forget", () => {
        throw "The index is locked by another Kelm.";
      });
    render(<YourData account={null} signedIn />);
    expect(await screen.findByText("Last attempt to read your mail failed: the server hung up")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Read everything" }));
    expect(await screen.findByText("2 new, 0 updated · 1 conversations · more to read — run it again")).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("index_stats").length).toBe(2));
    await waitFor(() => expect(backend.listenerCount("kelm://index-synced")).toBe(1));
    act(() => backend.emit("kelm://index-synced", { ok: true }));
    await waitFor(() => expect(backend.callsOf("index_stats").length).toBe(3));
    const remove = screen.getByRole("button", { name: "Delete everything" }) as HTMLButtonElement;
    await waitFor(() => expect(remove.disabled).toBe(false));
    fireEvent.click(remove);
    const dialog = await screen.findByRole("dialog", { name: "Delete everything?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete everything" }));
    expect(await within(dialog).findByText("The index is locked by another Kelm.")).toBeTruthy();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("in local-only mode asks for no sign-in and names no collector the mode never sends to", async () => {
    installMock()
      .on("index_stats", () => stats())
      .on("index_chains", () => [])
      .on("facts", () => [])
      .on("fact_summary", () => [])
      .on("otel_state", () => ({ endpoint: "http://127.0.0.1:9", waiting: 0 }));
    render(<YourData account="acc" signedIn={false} localOnly />);
    expect(await screen.findByText(/This build reports nothing\.$/)).toBeTruthy();
    expect(screen.queryByText(/Marked lines have gone/)).toBeNull();
    expect(screen.queryByText(/^Sign in to read your mail/)).toBeNull();
  });

  it("shows the activity record as a week's table or every line, and erasing it reads it again", async () => {
    const backend = installMock();
    let facts = [
      { event: "model_called", name: "route_default", n: null, ms: 1500, at: "2026-03-02T09:15:00.000Z", traceId: null, spanId: null, parentId: null, tokensIn: 120, tokensOut: 40, exported: true },
      { event: "launched", name: null, n: null, ms: null, at: "nonsense", traceId: null, spanId: null, parentId: null, tokensIn: null, tokensOut: null, exported: false },
    ];
    backend
      .on("index_stats", () => stats())
      .on("index_chains", () => [])
      .on("facts", () => facts)
      .on("fact_summary", () => (facts.length ? [{ event: "synced", name: "", times: 4, counted: 0, averageMs: 90_000, slowestMs: 999.6 }] : []))
      .on("otel_state", () => ({ endpoint: "http://127.0.0.1:4318", waiting: 0 }))
      .on("forget_facts", () => {
        facts = [];
        return 2;
      })
      .on("forget_debug_calls", () => {
        throw "nope";
      });
    render(<YourData account={null} signedIn />);
    expect(await screen.findByText(/Marked lines have gone to http:\/\/127\.0\.0\.1:4318\.$/)).toBeTruthy();
    const row = screen.getByText("checked for new mail").closest("tr")!;
    expect([...row.querySelectorAll("td")].map((td) => td.textContent)).toEqual(["checked for new mail", "4", "", "2m", "1000ms"]);
    fireEvent.click(screen.getByRole("button", { name: "Every line 2" }));
    expect(screen.getByText("asked the default model")).toBeTruthy();
    expect(screen.getByTitle("prompt tokens read / tokens written").textContent).toBe(" 120 → 40");
    expect(screen.getAllByTitle("sent to your collector").length).toBe(1);
    expect(screen.getByText("nonsense")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Erase the debug log" }));
    fireEvent.click(screen.getByRole("button", { name: "Erase this record" }));
    expect(await screen.findByText(/^Nothing recorded yet\./)).toBeTruthy();
    expect(backend.callsOf("facts").map((c) => c.args)).toEqual([{ limit: 300 }, { limit: 300 }]);
    expect(backend.callsOf("fact_summary")[0]!.args).toEqual({ days: 7 });
  });
});
