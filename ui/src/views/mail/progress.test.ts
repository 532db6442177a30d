import { describe, expect, it } from "vitest";
import type { AccountProgress } from "../../commands/generated";
import { acceptProgress } from "../../lib/progress";
import { doingLine, explanation, normaliseDoing, stageView, timeLeft } from "./progress";

const now = new Date(2026, 5, 15, 12, 0, 0);
const ago = (minutes: number) => new Date(now.getTime() - minutes * 60_000).toISOString();

function progress(over: Partial<AccountProgress> = {}): AccountProgress {
  const stage = { done: 10, total: 100, lastHour: 30, lastAt: ago(1), firstInHour: ago(59) };
  return {
    account: "acc",
    address: "me@x.example",
    downloaded: stage,
    read: stage,
    summarised: stage,
    withText: 10,
    withSummary: 2,
    measuredAt: ago(0),
    waitingForUnlock: false,
    totalFromServer: false,
    ...over,
  };
}

describe("stages", () => {
  it("reads nothing to do yet for an empty stage, even with an old last time", () => {
    const p = progress({ downloaded: { done: 0, total: 0, lastHour: 0, lastAt: ago(600), firstInHour: null } });
    expect(stageView("downloaded", p, now)).toMatchObject({ status: "nothing to do yet", tone: "done", share: 0 });
  });
  it("pauses downloading after 25 minutes while reading still moves at 30", () => {
    const stage = { done: 10, total: 100, lastHour: 30, lastAt: ago(30), firstInHour: ago(59) };
    const p = progress({ downloaded: stage, read: stage });
    expect(stageView("downloaded", p, now).status).toMatch(/^paused since 11:30/);
    expect(stageView("read", p, now)).toMatchObject({ status: "30 in the last hour · about 3 hours left", tone: "moving" });
  });
  it("waits for the unlock on the downloaded stage only", () => {
    const p = progress({ waitingForUnlock: true });
    expect(stageView("downloaded", p, now).status).toBe("waiting for the system keyring to be unlocked");
    expect(stageView("read", p, now).tone).toBe("moving");
  });
  it("estimates the time left from the pace seen since the work began", () => {
    // 100 of 500 done in the 12 minutes since the first: about 500 an hour, 400 left.
    const cases: [string | null, number, number, string][] = [
      [ago(12), 100, 400, "100 in the last hour · under an hour left"],
      [ago(60), 100, 400, "100 in the last hour · about 4 hours left"],
      [null, 100, 400, "100 in the last hour · about 4 hours left"],
      [ago(30), 30, 60, "30 in the last hour · about an hour left"],
      [ago(1), 2, 100, "2 in the last hour · about 4 hours left"],
    ];
    for (const [firstInHour, lastHour, left, want] of cases) {
      const stage = { done: 500 - left, total: 500, lastHour, lastAt: ago(1), firstInHour };
      expect(stageView("read", progress({ read: stage }), now).status, `${firstInHour} ${lastHour}`).toBe(want);
    }
  });
  it("estimates hours and days left", () => {
    expect(timeLeft(1000, 30)).toBe("about 33 hours left");
    expect(timeLeft(1000, 20)).toBe("about 2 days left");
    expect(timeLeft(10, 30)).toBe("under an hour left");
    expect(timeLeft(30, 30)).toBe("about an hour left");
    expect(timeLeft(30, 0)).toBeNull();
  });
  it("says the download's total grows only while it is not the server's count", () => {
    expect(explanation("downloaded", progress({ totalFromServer: true }))).toContain("the total is what the mail server says the mailbox holds");
    expect(explanation("downloaded", progress({ totalFromServer: true }))).not.toContain("the total grows");
    expect(explanation("downloaded", progress())).toContain("so the total grows until the whole mailbox is listed");
    expect(acceptProgress({ ...progress(), totalFromServer: true })?.totalFromServer).toBe(true);
    expect(acceptProgress({ ...progress(), totalFromServer: "yes" })?.totalFromServer).toBe(false);
  });
  it("rejects a record whose counts are text", () => {
    const bad = { ...progress(), read: { done: "10", total: 100, lastHour: 0, lastAt: null } };
    expect(acceptProgress(bad)).toBeNull();
    expect(acceptProgress(progress())).not.toBeNull();
    expect(acceptProgress({ ...progress(), waitingForUnlock: "yes" })?.waitingForUnlock).toBe(false);
  });
});

describe("what is happening now", () => {
  it("names the last model only when it answered recently enough", () => {
    const running = normaliseDoing({ doing: [], running: [{ key: "k", says: "Reading mail", since: ago(2) }], lastModel: ["llama", ago(5)] });
    expect(doingLine(running, now)).toBe("Reading mail · started 2 min ago");
    const idle = normaliseDoing({ doing: [], running: [], lastModel: ["llama", ago(5)] });
    expect(doingLine(idle, now)).toBe("Nothing running right now · llama last answered 5 min ago");
  });
  it("describes the first piece of work with its subject, model, age and step", () => {
    const report = normaliseDoing({
      doing: [
        { pass: "triage", what: "Reading", since: ago(1), subject: "Budget", model: "llama", step: [2, 5] },
        { pass: "mail", what: "ignored", since: ago(1) },
      ],
      running: [{ key: 1, says: "bad" }],
      lastModel: ["only one"],
    });
    expect(report.running).toEqual([]);
    expect(report.lastModel).toBeNull();
    expect(doingLine(report, now)).toBe("Reading “Budget” with llama · 60s · 2 of 5");
    expect(doingLine(normaliseDoing("nonsense"), now)).toBe("Nothing running right now");
  });
});
