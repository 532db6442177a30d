import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { readStored, storedNames, useStoredState, writeStored } from "./storedState";

afterEach(() => {
  window.localStorage.clear();
});

describe("stored state", () => {
  it("keeps every value as JSON under kelm. and the name", () => {
    const { result } = renderHook(() => useStoredState("setupDismissed", false));
    expect(result.current[0]).toBe(false);
    act(() => result.current[1](true));
    expect(result.current[0]).toBe(true);
    expect(window.localStorage.getItem("kelm.setupDismissed")).toBe("true");
  });

  it("sets from a function of the old value", () => {
    window.localStorage.setItem("kelm.agents", JSON.stringify(["a"]));
    const { result } = renderHook(() => useStoredState<string[]>("agents", []));
    act(() => result.current[1]((old) => [...old, "b"]));
    expect(JSON.parse(window.localStorage.getItem("kelm.agents")!)).toEqual(["a", "b"]);
  });

  it("gives the default for a value that is not JSON and replaces it on the next set", () => {
    window.localStorage.setItem("kelm.openArtifact", "{not json");
    const { result } = renderHook(() => useStoredState<string | null>("openArtifact", null));
    expect(result.current[0]).toBeNull();
    act(() => result.current[1]("board-1"));
    expect(window.localStorage.getItem("kelm.openArtifact")).toBe('"board-1"');
  });

  it("falls back to the default when storage cannot be read and drops failed writes", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("blocked");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(readStored("workspace", "none")).toBe("none");
    expect(() => writeStored("workspace", "/tmp")).not.toThrow();
  });

  it("stores the two names that already carry the prefix with it twice", () => {
    writeStored(storedNames.imagesAlwaysFrom, ["a@example.org"]);
    writeStored(storedNames.section("doing"), true);
    expect(window.localStorage.getItem("kelm.kelm.mail.imagesAlwaysFrom")).toBe('["a@example.org"]');
    expect(window.localStorage.getItem("kelm.kelm.section.doing")).toBe("true");
  });
});
