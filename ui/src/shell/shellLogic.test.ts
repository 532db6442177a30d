import { describe, expect, it } from "vitest";
import { defaultAgent, initials } from "../lib/agents";
import { chooseLocalModel } from "./models";
import { noticeAction } from "./notice";
import type { PaletteInputs } from "./palette";
import { filterEntries, groupEntries, paletteEntries } from "./palette";
import { checkOnFocus, toastKey, updateLine } from "./update";
import { railEntries } from "./views";

const counts = { setupSteps: 0, setupDismissed: false, openTasks: 0, suggested: 0, artifacts: 0, agents: 1, openQuestions: 0 };

describe("rail", () => {
  it("shows Questions only with open questions", () => {
    expect(railEntries(counts).map((e) => e.label)).not.toContain("Questions");
    expect(railEntries({ ...counts, openQuestions: 3 }).find((e) => e.id === "gaps")).toEqual({ id: "gaps", label: "Questions", count: 3 });
  });

  it("shows Set up only while steps remain and it was not dismissed", () => {
    expect(railEntries({ ...counts, setupSteps: 2 })[0]).toEqual({ id: "setup", label: "Set up", count: 2 });
    expect(railEntries({ ...counts, setupSteps: 2, setupDismissed: true }).map((e) => e.id)).not.toContain("setup");
  });
});

function inputs(over: Partial<PaletteInputs> = {}): PaletteInputs {
  const nothing = () => {};
  return {
    rail: railEntries(counts),
    view: "day",
    setupRemaining: 0,
    setupDismissed: false,
    localOnly: false,
    agents: [defaultAgent],
    activeAgent: "kelm",
    localModels: ["qwen3:8b"],
    selectedModel: "qwen3:8b",
    show: nothing,
    newTask: nothing,
    newBoard: nothing,
    newDoc: nothing,
    newAgent: nothing,
    chatWith: nothing,
    selectModel: nothing,
    ...over,
  };
}

describe("palette", () => {
  it("offers Set up with what is still to do when the view was dismissed", () => {
    const entries = paletteEntries(inputs({ setupRemaining: 2, setupDismissed: true }));
    expect(entries.find((e) => e.id === "view:setup")).toMatchObject({ label: "Set up", hint: "2 still to do", group: "Go to" });
  });

  it("keeps the chief of staff's chat for the words chat and kelm", () => {
    const kept = filterEntries(paletteEntries(inputs()), "  Chat   KELM ");
    expect(kept.map((e) => e.label)).toEqual(["Chat with Kelm"]);
  });

  it("finds the Make entries for new, without New task in local-only mode", () => {
    const labels = (localOnly: boolean) =>
      filterEntries(paletteEntries(inputs({ localOnly })), "new")
        .filter((e) => e.group === "Make")
        .map((e) => e.label);
    expect(labels(false)).toEqual(["New task", "New board", "New doc", "New agent"]);
    expect(labels(true)).toEqual(["New board", "New doc", "New agent"]);
  });

  it("groups in the order groups first occur and marks the current model", () => {
    const groups = groupEntries(paletteEntries(inputs()));
    expect(groups.map((g) => g.group)).toEqual(["Go to", "Make", "Agents", "Run on"]);
    expect(groups[3]!.entries[0]).toMatchObject({ label: "qwen3:8b", hint: "current", active: true });
  });
});

describe("notification targets", () => {
  it("routes each kind of target", () => {
    expect(noticeAction("settings")).toEqual({ kind: "settings", section: "notifications" });
    expect(noticeAction("settings:filing")).toEqual({ kind: "settings", section: "filing" });
    expect(noticeAction("thread:")).toEqual({ kind: "none" });
    expect(noticeAction("thread:acc|topic:budget")).toEqual({ kind: "thread", thread: "acc|topic:budget" });
    expect(noticeAction("mail")).toEqual({ kind: "mail" });
    expect(noticeAction("quest:  q-17  ")).toEqual({ kind: "quest", quest: "q-17" });
    expect(noticeAction("quest:   ")).toEqual({ kind: "none" });
    expect(noticeAction("calendar:x")).toEqual({ kind: "none" });
    expect(noticeAction(42)).toEqual({ kind: "none" });
  });
});

describe("local model", () => {
  it("prefers the listed families in order, else the first model", () => {
    expect(chooseLocalModel(["qwen3:8b", "llama3.1:8b"], null)).toBe("llama3.1:8b");
    expect(chooseLocalModel(["mistral:7b", "phi4"], null)).toBe("mistral:7b");
    expect(chooseLocalModel(["qwen3:8b", "llama3.1:8b"], "qwen3:8b")).toBe("qwen3:8b");
    expect(chooseLocalModel([], "qwen3:8b")).toBeNull();
  });
});

describe("update state", () => {
  const standing = { state: "ready" as const, version: "0.23.0", current: "0.22.1", notes: null, why: null };
  const facts = { standing, progress: null, installError: null, installed: false };

  it("caps the download at 99 per cent", () => {
    expect(updateLine({ ...facts, progress: { step: "downloading", got: 999, total: 1000 } }).text).toBe("Downloading… 99%");
    expect(updateLine({ ...facts, progress: { step: "downloading", got: 1000, total: 1000 } }).text).toBe("Downloading… 99%");
    expect(updateLine({ ...facts, progress: { step: "downloading", got: 10 } }).text).toBe("Downloading…");
  });

  it("takes the first case that applies", () => {
    expect(updateLine(facts)).toEqual({ text: "Kelm 0.23.0 is out. You have 0.22.1.", action: "install", tone: "attention" });
    expect(updateLine({ ...facts, installError: "the download is not signed" })).toEqual({
      text: "the download is not signed",
      action: "install",
      tone: "bad",
    });
    expect(updateLine({ ...facts, installed: true, installError: "x" }).action).toBe("relaunch");
    expect(updateLine({ ...facts, standing: null }).text).toBe("Checking for updates…");
    expect(updateLine({ ...facts, standing: { ...standing, state: "idle", why: "checks are off" } }).text).toBe("Kelm 0.23.0 · checks are off");
    expect(updateLine({ ...facts, standing: { ...standing, state: "current" } }).text).toBe("Kelm 0.23.0 · up to date");
    expect(updateLine({ ...facts, standing: { ...standing, state: "unreachable", why: "offline" } })).toEqual({
      text: "offline",
      action: null,
      tone: "bad",
    });
  });

  it("keys the toast by what it shows", () => {
    expect(toastKey(facts)).toBe("ready-0.23.0");
    expect(toastKey({ ...facts, progress: { step: "installing" } })).toBe("progress");
    expect(toastKey({ ...facts, installError: "x" })).toBe("error");
    expect(toastKey({ ...facts, installed: true })).toBe("restart");
    expect(toastKey({ ...facts, standing: { ...standing, state: "current" } })).toBeNull();
  });

  it("repeats a check on focus only five minutes after the last one started", () => {
    const now = 100 * 60_000;
    expect(checkOnFocus(now - 4 * 60_000, now)).toBe(false);
    expect(checkOnFocus(now - 6 * 60_000, now)).toBe(true);
  });
});

describe("initials", () => {
  it("takes two letters of one word, else the first and last words' first letters", () => {
    expect(initials("Kelm")).toBe("KE");
    expect(initials(" ada  byron lovelace ")).toBe("AL");
    expect(initials("  ")).toBe("?");
  });
});
