import { afterEach, describe, expect, it, vi } from "vitest";
import { readStored, removeStored, writeStored } from "../lib/storedState";
import { restoreStorage } from "./pageStorage";

const kToken = "ab".repeat(32);
const served = (hash = `#token=${kToken}`, extra: object = {}) =>
  ({ location: { hash }, localStorage: window.localStorage, ...extra }) as unknown as Window;

type Sent = { method: string; token: string | null; items?: { key: string; value: string | null }[] };

// The program's side of the route: answers reads with `copy`, records every request, and holds
// each write until `release` is called when asked to.
function program(copy: { kept: boolean; items: Record<string, string> }, { holdWrites = false } = {}) {
  const sent: Sent[] = [];
  const held: (() => void)[] = [];
  const fetchStub = vi.fn((url: string, init: RequestInit = {}) => {
    expect(url).toBe("/page-storage");
    const headers = (init.headers ?? {}) as Record<string, string>;
    const method = init.method ?? "GET";
    const body = typeof init.body === "string" ? (JSON.parse(init.body) as { items: Sent["items"] }) : undefined;
    sent.push({ method, token: headers["x-kelm-token"] ?? null, items: body?.items });
    const answer = new Response(JSON.stringify(method === "GET" ? copy : {}), { status: 200 });
    if (method === "POST" && holdWrites) return new Promise<Response>((resolve) => held.push(() => resolve(answer)));
    return Promise.resolve(answer);
  });
  vi.stubGlobal("fetch", fetchStub);
  return { sent, release: () => held.splice(0).forEach((go) => go()) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("the program's copy of the page's storage", () => {
  it("replaces what the address kept with the program's copy, leaving keys that are not the page's", async () => {
    window.localStorage.setItem("kelm.artifacts", "[]");
    window.localStorage.setItem("kelm.artifact.doc.gone", '"old text"');
    window.localStorage.setItem("other.key", "x");
    const { sent } = program({
      kept: true,
      items: { "kelm.artifacts": '[{"id":"d1"}]', "kelm.setupDismissed": "true", "kelm.contacts.lens": "index" },
    });
    await restoreStorage(served());
    expect(sent).toEqual([{ method: "GET", token: kToken, items: undefined }]);
    expect(readStored("artifacts", null)).toEqual([{ id: "d1" }]);
    expect(readStored("setupDismissed", false)).toBe(true);
    expect(window.localStorage.getItem("kelm.contacts.lens")).toBe("index");
    expect(window.localStorage.getItem("kelm.artifact.doc.gone")).toBeNull();
    expect(window.localStorage.getItem("other.key")).toBe("x");
  });

  it("hands the program every key of the page when it keeps none yet", async () => {
    window.localStorage.setItem("kelm.agents", '[{"id":"mine"}]');
    window.localStorage.setItem("kelm.kelm.mail.imagesAlwaysFrom", '["a@b.example"]');
    window.localStorage.setItem("other.key", "x");
    const { sent } = program({ kept: false, items: {} });
    await restoreStorage(served());
    await settle();
    const handed = sent[1]!;
    expect(handed.method).toBe("POST");
    expect(handed.token).toBe(kToken);
    expect(handed.items).toEqual(
      expect.arrayContaining([
        { key: "kelm.agents", value: '[{"id":"mine"}]' },
        { key: "kelm.kelm.mail.imagesAlwaysFrom", value: '["a@b.example"]' },
      ]),
    );
    expect(handed.items).toHaveLength(2);
    expect(window.localStorage.getItem("kelm.agents")).toBe('[{"id":"mine"}]');
  });

  it("sends each change as it is made, and the newest value of a key changed while a batch is on its way", async () => {
    const { sent, release } = program({ kept: true, items: {} }, { holdWrites: true });
    await restoreStorage(served());
    writeStored("artifact.doc.d1", "Investor list");
    writeStored("artifact.doc.d1", "Investor list: Raj");
    writeStored("artifact.doc.d1", "Investor list: Raj Patel");
    removeStored("openArtifact");
    await settle();
    const writes = () => sent.filter((s) => s.method === "POST").map((s) => s.items);
    expect(writes()).toEqual([[{ key: "kelm.artifact.doc.d1", value: '"Investor list"' }]]);
    release();
    await settle();
    await settle();
    expect(writes()[1]).toEqual([
      { key: "kelm.artifact.doc.d1", value: '"Investor list: Raj Patel"' },
      { key: "kelm.openArtifact", value: null },
    ]);
    release();
    await settle();
    expect(writes()).toHaveLength(2);
  });

  it("is not asked for where the page has no token, nor in the window", async () => {
    const { sent } = program({ kept: true, items: { "kelm.setupDismissed": "true" } });
    window.localStorage.setItem("kelm.setupDismissed", "false");
    await restoreStorage(served(""));
    await restoreStorage(served(`#token=${kToken}`, { webkit: { messageHandlers: { kelm: { postMessage() {} } } } }));
    writeStored("setupDismissed", true);
    await settle();
    expect(sent).toEqual([]);
    expect(readStored("setupDismissed", false)).toBe(true);
  });

  it("starts with what the address kept when the program refuses the copy, and keeps what changes after", async () => {
    window.localStorage.setItem("kelm.setupDismissed", "true");
    const sent: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit = {}) => {
        sent.push(init.method ?? "GET");
        return Promise.resolve(new Response("refused", { status: init.method === "POST" ? 200 : 500 }));
      }),
    );
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await restoreStorage(served());
    expect(readStored("setupDismissed", false)).toBe(true);
    writeStored("workspace", "/home/me/company");
    await settle();
    expect(sent).toEqual(["GET", "POST"]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });
});
