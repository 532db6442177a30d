import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Clock } from "./Clock";
import type { UpdateState } from "../lib/update";
import { Sky } from "./Sky";
import { UpdateToast } from "./UpdateToast";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function reduceMotion(reduce: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({ matches: reduce && query.includes("reduce"), media: query }));
  window.matchMedia = globalThis.matchMedia;
}

describe("sky", () => {
  it("marks the root element while shown and removes the marks when it goes away", () => {
    const { unmount } = render(<Sky hour={20} weather="snow" mood="violet" />);
    const root = document.documentElement;
    expect([root.dataset.ground, root.dataset.weather, root.dataset.mood]).toEqual(["dusk", "snow", "violet"]);
    unmount();
    expect(root.hasAttribute("data-ground")).toBe(false);
    expect(root.hasAttribute("data-weather")).toBe(false);
  });

  it("sends meteors at night and lightning in a storm, none under reduced motion", async () => {
    vi.useFakeTimers();
    reduceMotion(false);
    vi.spyOn(Math, "random").mockReturnValue(0);
    const moving = render(<Sky hour={23} weather="storm" />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_999);
    });
    expect(moving.container.querySelector(".meteor")).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(moving.container.querySelectorAll(".meteor")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_500);
    });
    expect(moving.container.querySelector(".meteor")).toBeNull();
    expect(moving.container.querySelector(".sky-lightning")).not.toBeNull();
    moving.unmount();
    expect(vi.getTimerCount()).toBe(0);

    reduceMotion(true);
    const still = render(<Sky hour={23} weather="storm" />);
    expect(vi.getTimerCount()).toBe(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(still.container.querySelector(".meteor")).toBeNull();
    expect(still.container.querySelector(".sky-lightning")).toBeNull();
  });
});

describe("clock", () => {
  it("has a second hand and ticks every second, or neither under reduced motion", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 2, 10, 9, 5, 0));
    reduceMotion(false);
    const ticking = render(<Clock weather="clear" place={null} />);
    expect(ticking.container.querySelector(".hand-second")).not.toBeNull();
    expect(screen.getByRole("group", { name: "Date, time and weather" }).textContent).toContain("the day is young");
    ticking.unmount();

    reduceMotion(true);
    const calm = render(<Clock weather="wind" place="Oslo" />);
    expect(calm.container.querySelector(".hand-second")).toBeNull();
    expect(calm.container.textContent).toContain("Oslo · windy");
    const minute = calm.container.querySelector(".hand-minute")!.getAttribute("x2");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(59_000);
    });
    expect(calm.container.querySelector(".hand-minute")!.getAttribute("x2")).toBe(minute);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(calm.container.querySelector(".hand-minute")!.getAttribute("x2")).not.toBe(minute);
  });
});

describe("update toast", () => {
  const nothing = () => {};
  const ready = (version: string): UpdateState => ({
    standing: { state: "ready", version, current: "0.22.1", notes: null, why: null },
    progress: null,
    installError: null,
    installed: false,
    checking: false,
    lastCheckAt: null,
    check: nothing,
    install: nothing,
    relaunch: nothing,
  });

  function Harness({ initial }: { initial: UpdateState }) {
    const [update, setUpdate] = useState(initial);
    const [dismissed, setDismissed] = useState<string | null>(null);
    return (
      <>
        <button type="button" onClick={() => setUpdate(ready("0.24.0"))}>
          newer
        </button>
        <UpdateToast update={update} dismissed={dismissed} dismiss={setDismissed} />
      </>
    );
  }

  it("stays hidden after Later until another key appears", () => {
    render(<Harness initial={ready("0.23.0")} />);
    expect(screen.getByRole("status").textContent).toContain("Kelm 0.23.0 is out. You have 0.22.1.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "newer" }));
    expect(screen.getByRole("status").textContent).toContain("Kelm 0.24.0 is out.");
  });

  it("offers no Later while an install is in progress", () => {
    render(<UpdateToast update={{ ...ready("0.23.0"), progress: { step: "downloading", got: 5, total: 10 } }} dismissed={null} dismiss={nothing} />);
    expect(screen.getByRole("status").textContent).toBe("Downloading… 50%");
  });
});
