import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge/bridge";
import { installMock } from "../bridge/mock";
import type { CloudPage } from "./cloud";
import { permitted, scopeOf, useCloudList } from "./cloud";

afterEach(() => {
  setTransport(null);
});

type Reply = { tasks: string[]; next_cursor: string | null; total?: number };
const mapper = (reply: unknown): CloudPage<string, number> => {
  const r = reply as Reply;
  return { items: r.tasks, next: r.next_cursor, meta: r.total ?? null };
};

describe("permitted", () => {
  it("is null while the scope list is unknown, else whether it holds the scope", () => {
    expect(permitted(null, scopeOf.tasks)).toBeNull();
    expect(permitted(["kelm.email.read"], scopeOf.tasks)).toBe(false);
    expect(permitted(["kelm.tasks.read"], scopeOf.tasks)).toBe(true);
  });
});

describe("useCloudList", () => {
  it("loads nothing while the permission is unknown or refused", async () => {
    const backend = installMock();
    backend.on("tasks", () => ({ tasks: ["a"], next_cursor: null }));
    const { result, rerender } = renderHook(({ scopes }) => useCloudList("tasks", scopes, scopeOf.tasks, mapper), {
      initialProps: { scopes: null as string[] | null },
    });
    expect(result.current.permitted).toBeNull();
    rerender({ scopes: ["kelm.email.read"] });
    expect(result.current.permitted).toBe(false);
    await act(async () => {});
    expect(backend.callsOf("tasks")).toHaveLength(0);
  });

  it("pages by cursor, keeps the first page's meta and stops after the last page", async () => {
    const backend = installMock();
    backend.on("tasks", (args) =>
      args.cursor === null ? { tasks: ["a", "b"], next_cursor: "c1", total: 3 } : { tasks: ["c"], next_cursor: null, total: 9 },
    );
    const { result } = renderHook(() => useCloudList("tasks", ["kelm.tasks.read"], scopeOf.tasks, mapper, { limit: 100 }));
    await waitFor(() => expect(result.current.items).toEqual(["a", "b"]));
    expect(backend.calls[0]!.args).toEqual({ limit: 100, cursor: null });
    expect(result.current.hasMore).toBe(true);
    act(() => result.current.loadMore());
    await waitFor(() => expect(result.current.items).toEqual(["a", "b", "c"]));
    expect(backend.calls[1]!.args).toEqual({ limit: 100, cursor: "c1" });
    expect(result.current.meta).toBe(3);
    expect(result.current.hasMore).toBe(false);
    act(() => result.current.loadMore());
    await act(async () => {});
    expect(backend.callsOf("tasks")).toHaveLength(2);
  });

  it("ignores a second loadMore while a page is loading", async () => {
    const backend = installMock();
    backend.on("tasks", () => ({ tasks: ["a"], next_cursor: "c1" }));
    const { result } = renderHook(() => useCloudList("tasks", ["kelm.tasks.read"], scopeOf.tasks, mapper));
    await waitFor(() => expect(result.current.hasMore).toBe(true));
    backend.on("tasks", () => new Promise(() => {}));
    act(() => {
      result.current.loadMore();
      result.current.loadMore();
    });
    expect(result.current.paging).toBe(true);
    expect(backend.callsOf("tasks")).toHaveLength(2);
  });

  it("keeps the items and sets the normalised error on a failure", async () => {
    const backend = installMock();
    backend.on("tasks", () => ({ tasks: ["a"], next_cursor: null }));
    const { result } = renderHook(() => useCloudList("tasks", ["kelm.tasks.read"], scopeOf.tasks, mapper));
    await waitFor(() => expect(result.current.items).toEqual(["a"]));
    backend.on("tasks", () => {
      throw "the account service did not answer";
    });
    act(() => result.current.reload());
    await waitFor(() => expect(result.current.error).toEqual({ kind: "Other", message: "the account service did not answer" }));
    expect(result.current.items).toEqual(["a"]);
    expect(result.current.loading).toBe(false);
  });

  it("reloads from the first page each time the permission becomes true again", async () => {
    const backend = installMock();
    backend.on("tasks", () => ({ tasks: ["a"], next_cursor: "c1" }));
    const { result, rerender } = renderHook(({ scopes }) => useCloudList("tasks", scopes, scopeOf.tasks, mapper), {
      initialProps: { scopes: ["kelm.tasks.read"] as string[] | null },
    });
    await waitFor(() => expect(result.current.items).toEqual(["a"]));
    rerender({ scopes: null });
    rerender({ scopes: ["kelm.tasks.read"] });
    await waitFor(() => expect(backend.callsOf("tasks")).toHaveLength(2));
    expect(backend.calls[1]!.args).toEqual({ cursor: null });
  });
});
