import { describe, expect, it } from "vitest";
import { defaultAgent, initials } from "../lib/agents";
import { placeMenu } from "./AccountRow";
import { chooseLocalModel, emptyLocalModels } from "./models";
import { noticeAction } from "./notice";
import { views } from "../views/registry";
import { setupStore } from "../views/setup/state";
import type { KeepKey, ShellContext } from "../views/view";
import { filterEntries, groupEntries, paletteEntries } from "./palette";
import { railCurrent, railEntries, railGroups } from "./rail";
import { checkOnFocus, toastKey, updateLine } from "../lib/update";

const nothing = () => {};

// The shell as the views see it on the day view, signed in, with the chief of staff only.
function shellWith(over: Partial<ShellContext> = {}): ShellContext {
  const kept = new Map<KeepKey<unknown>, unknown>();
  const shell: ShellContext = {
    view: "day",
    returns: 0,
    show: nothing,
    go: nothing,
    intents: {},
    taken: nothing,
    keep: <T,>(key: KeepKey<T>): T => {
      if (!kept.has(key)) kept.set(key, key.make(shell));
      return kept.get(key) as T;
    },
    localOnly: false,
    serve: false,
    signedIn: true,
    email: null,
    openSettings: nothing,
    openIntegrations: nothing,
    account: "org-1",
    org: "org-1",
    mailAccount: "mail-1",
    agents: [defaultAgent],
    roster: { agents: [defaultAgent], rows: null, live: false, error: null, reload: nothing, save: async () => {}, archive: async () => {} },
    onRetired: () => nothing,
    onIntegrationsClosed: () => nothing,
    activeAgent: "kelm",
    chatWith: nothing,
    scopes: null,
    ownerEmails: [],
    signIn: nothing,
    inside: true,
    ai: null,
    chat: { route: "local", remoteModel: null },
    agentsRoute: "local",
    models: { models: [], selected: null, health: "unknown", error: null, select: nothing, refresh: nothing },
    reader: { status: null, refusal: null, setUp: nothing, refresh: nothing },
    folder: { folder: null, settled: false, attaching: false, error: null, attach: nothing, attachPath: nothing, detach: nothing, reread: nothing },
    routes: [],
    chooseRoute: nothing,
    routeRefusal: null,
    tasks: null as never,
    ...over,
  };
  return shell;
}

// The shell once the founder took Set up out of the rail.
function dismissedShell(): ShellContext {
  const shell = shellWith();
  setupStore(shell).dismiss();
  return shell;
}

const noCounts = new Map<string, number>([["agents", 1]]);
const withCounts = (more: Record<string, number>) => new Map([...noCounts, ...Object.entries(more)]);

describe("rail", () => {
  it("shows Questions only with open questions", () => {
    expect(railEntries(views, noCounts, shellWith()).map((e) => e.label)).not.toContain("Questions");
    expect(railEntries(views, withCounts({ gaps: 3 }), shellWith()).find((e) => e.id === "gaps")).toEqual({
      id: "gaps",
      label: "Questions",
      count: 3,
      section: null,
    });
  });

  it("shows Set up only while steps remain and it was not dismissed", () => {
    expect(railEntries(views, withCounts({ setup: 2 }), shellWith())[0]).toEqual({ id: "setup", label: "Set up", count: 2, section: null });
    expect(railEntries(views, withCounts({ setup: 2 }), dismissedShell()).map((e) => e.id)).not.toContain("setup");
  });

  it("lists the views in rail order under one unnamed group, without the one-task view", () => {
    const groups = railGroups(railEntries(views, noCounts, shellWith()));
    expect(groups.map((g) => g.heading)).toEqual([null]);
    expect(groups[0]!.items.map((i) => i.label)).toEqual([
      "The day",
      "Mail",
      "Calendar",
      "Tasks",
      "Suggested",
      "Quests",
      "Chat",
      "People",
      "Artifacts",
      "Agents",
      "Memory",
    ]);
  });

  it("groups entries by section where each section first comes, and marks Tasks for the one-task view", () => {
    const entries = [
      { id: "a", label: "A", count: 0, section: null },
      { id: "b", label: "B", count: 2, section: "Later" },
      { id: "c", label: "C", count: 0, section: null },
    ];
    expect(railGroups(entries)).toEqual([
      { heading: null, items: [{ id: "a", label: "A", count: 0 }, { id: "c", label: "C", count: 0 }] },
      { heading: "Later", items: [{ id: "b", label: "B", count: 2 }] },
    ]);
    expect(railCurrent(views, "task")).toBe("tasks");
    expect(railCurrent(views, "mail")).toBe("mail");
  });
});

function inputs(shell: ShellContext = shellWith(), counts: ReadonlyMap<string, number> = noCounts) {
  return {
    views,
    shell,
    rail: railEntries(views, counts, shell),
    counts,
    localModels: ["qwen3:8b"],
    selectedModel: "qwen3:8b",
    selectModel: nothing,
  };
}

describe("palette", () => {
  it("offers Set up with what is still to do when the view was dismissed", () => {
    const entries = paletteEntries(inputs(dismissedShell(), withCounts({ setup: 2 })));
    expect(entries.find((e) => e.id === "view:setup")).toMatchObject({ label: "Set up", hint: "2 still to do", group: "Go to" });
    expect(paletteEntries(inputs(dismissedShell())).find((e) => e.id === "view:setup")).toBeUndefined();
  });

  it("keeps the chief of staff's chat for the words chat and kelm", () => {
    const kept = filterEntries(paletteEntries(inputs()), "  Chat   KELM ");
    expect(kept.map((e) => e.label)).toEqual(["Chat with Kelm"]);
  });

  it("finds the Make entries for new, without New task in local-only mode", () => {
    const labels = (localOnly: boolean) =>
      filterEntries(paletteEntries(inputs(shellWith({ localOnly }))), "new")
        .filter((e) => e.group === "Make")
        .map((e) => e.label);
    expect(labels(false)).toEqual(["New task", "New board", "New doc", "New agent"]);
    expect(labels(true)).toEqual(["New board", "New doc", "New agent"]);
  });

  it("groups in the order groups first occur and marks the current model", () => {
    for (const localOnly of [false, true]) {
      const groups = groupEntries(paletteEntries(inputs(shellWith({ localOnly }))));
      expect(groups.map((g) => g.group)).toEqual(["Go to", "Make", "Agents", "Run on"]);
      expect(groups[3]!.entries[0]).toMatchObject({ label: "qwen3:8b", hint: "current", active: true });
    }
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

describe("the account menu's place", () => {
  const rowAt = (top: number) => ({ left: 10, top, right: 190, bottom: top + 40, width: 180, height: 40 }) as DOMRect;
  it.each([
    [1280, 860],
    [800, 620],
    [400, 500],
  ])("keeps the menu and a list inside a %ix%i window, the list beside the menu when it fits", (width, height) => {
    const row = rowAt(height - 60);
    const opener = { ...rowAt(height - 200), left: 30 } as DOMRect;
    const { menu, flyout } = placeMenu(row, opener, width, height);
    const menuLeft = menu.left as number;
    const menuWidth = menu.width as number;
    expect(menuLeft).toBeGreaterThanOrEqual(0);
    expect(menuLeft + menuWidth).toBeLessThanOrEqual(width);
    expect(menu.bottom).toBe(height - row.top + 6);
    expect((menu.maxHeight as number) + (menu.bottom as number)).toBeLessThanOrEqual(height);
    const listLeft = flyout.left as number;
    expect(listLeft + (flyout.width as number)).toBeLessThanOrEqual(width);
    expect((flyout.top as number) + (flyout.maxHeight as number)).toBeLessThanOrEqual(height);
    if (width >= menuLeft + menuWidth + 6 + 260 + 8) expect(listLeft).toBeGreaterThanOrEqual(menuLeft + menuWidth);
  });
});

describe("an empty list of local models", () => {
  it.each([
    ["down", "Ollama isn’t answering. Start it with ollama serve."],
    ["up", "Ollama has no models pulled."],
    ["unknown", "Ollama has no models pulled."],
  ] as const)("with health %s says %s", (health, want) => {
    expect(emptyLocalModels(health)).toBe(want);
  });

  it("offers the one-click install only where this build can install", () => {
    expect(emptyLocalModels("down", false)).toBe("Ollama isn’t installed. Set up installs it in one click.");
    expect(emptyLocalModels("down", false, false)).toBe("Ollama isn’t installed. Install it from ollama.com; Kelm starts it from then on.");
    expect(emptyLocalModels("down", true, false)).toBe("Ollama isn’t answering. Start it with ollama serve.");
  });
});
