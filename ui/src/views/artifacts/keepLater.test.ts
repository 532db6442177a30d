import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useKeepLater } from "./keepLater";

describe("keeping a value later", () => {
  afterEach(() => vi.useRealTimers());

  // Each case: the calls made (value, then ms waited after it), what ends it, and what was written.
  const cases: { name: string; calls: [string, number][]; end: "wait" | "blur" | "pagehide" | "unmount"; written: string[] }[] = [
    { name: "the last of quick changes, once, after the delay", calls: [["a", 100], ["ab", 100], ["abc", 0]], end: "wait", written: ["abc"] },
    { name: "each change that was left alone for the delay", calls: [["a", 300], ["ab", 0]], end: "wait", written: ["a", "ab"] },
    { name: "what is pending, at once on blur", calls: [["a", 10]], end: "blur", written: ["a"] },
    { name: "what is pending, at once when the page is left", calls: [["a", 10], ["ab", 10]], end: "pagehide", written: ["ab"] },
    { name: "what is pending, at once when the component goes", calls: [["a", 10], ["ab", 10]], end: "unmount", written: ["ab"] },
    { name: "nothing again on blur once it was written", calls: [["a", 300]], end: "blur", written: ["a"] },
  ];

  it.each(cases)("writes $name", ({ calls, end, written }) => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const write = (v: string) => seen.push(v);
    const { result, unmount } = renderHook(() => useKeepLater<string>(300));
    for (const [value, wait] of calls) {
      act(() => result.current(value, write));
      act(() => vi.advanceTimersByTime(wait));
    }
    if (end === "wait") act(() => vi.advanceTimersByTime(300));
    if (end === "blur" || end === "pagehide") act(() => void window.dispatchEvent(new Event(end)));
    if (end === "unmount") unmount();
    expect(seen).toEqual(written);
    // Nothing more comes later, nor when the component goes afterwards.
    act(() => vi.advanceTimersByTime(1000));
    if (end !== "unmount") unmount();
    expect(seen).toEqual(written);
  });

  it("writes through the function given with the value, not an earlier one", () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const { result } = renderHook(() => useKeepLater<string>(300));
    act(() => result.current("x", (v) => seen.push(`first ${v}`)));
    act(() => result.current("y", (v) => seen.push(`second ${v}`)));
    act(() => vi.advanceTimersByTime(300));
    expect(seen).toEqual(["second y"]);
  });
});
