import { act, render, renderHook, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it, vi } from "vitest";
import { invoke } from "../bridge/bridge";
import type { MockBackend } from "../bridge/mock";
import { installMock } from "../bridge/mock";
import { useCommand } from "./useCommand";

// Calls `ledger_counts` for an account; the mock has no handler, so each call waits until the test
// answers it by hand.
const readFor = (account: string) => () => invoke("ledger_counts", { account }) as unknown as Promise<string>;

function calls(backend: MockBackend) {
  return backend.callsOf("ledger_counts");
}

async function settle(run: () => void) {
  await act(async () => run());
}

describe("useCommand drops answers that are no longer the newest", () => {
  const cases = [
    { trigger: "its input changes", late: "answer" },
    { trigger: "its input changes", late: "failure" },
    { trigger: "reload", late: "answer" },
    { trigger: "reload", late: "failure" },
  ] as const;
  for (const c of cases) {
    it(`keeps the newer read's answer when an older ${c.late} arrives last after ${c.trigger}`, async () => {
      const backend = installMock();
      const { result, rerender } = renderHook(({ account }) => useCommand(readFor(account), [account]), {
        initialProps: { account: "a" },
      });
      expect(result.current.loading).toBe(true);
      if (c.trigger === "reload") act(() => result.current.reload());
      else rerender({ account: "b" });
      const [older, newer] = calls(backend);
      expect(newer).toBeDefined();
      await settle(() => backend.answer(newer!.id, "newer"));
      expect(result.current).toMatchObject({ data: "newer", error: null, loading: false });
      await settle(() => (c.late === "answer" ? backend.answer(older!.id, "older") : backend.fail(older!.id, "too late")));
      expect(result.current).toMatchObject({ data: "newer", error: null, loading: false });
    });
  }

  it("drops a read still running when a value is set", async () => {
    const backend = installMock();
    const { result } = renderHook(() => useCommand(readFor("a"), []));
    act(() => result.current.set("set by the founder"));
    await settle(() => backend.answer(calls(backend)[0]!.id, "read before"));
    expect(result.current).toMatchObject({ data: "set by the founder", loading: false });
  });

  it("drops the answer of the read a remount replaced", async () => {
    const backend = installMock();
    const { result } = renderHook(() => useCommand(readFor("a"), []), { wrapper: StrictMode });
    const [first, second] = calls(backend);
    expect(second).toBeDefined();
    await settle(() => backend.answer(second!.id, "after the remount"));
    await settle(() => backend.answer(first!.id, "before the remount"));
    expect(result.current.data).toBe("after the remount");
  });

  it("takes nothing and reads nothing more once the component is gone", async () => {
    const backend = installMock();
    const logged = vi.spyOn(console, "error");
    const { result, unmount } = renderHook(() => useCommand(readFor("a"), []));
    act(() => result.current.reload());
    const [first, second] = calls(backend);
    unmount();
    await settle(() => {
      backend.answer(first!.id, "late");
      backend.fail(second!.id, "late failure");
    });
    result.current.reload();
    result.current.set("late set");
    await act(async () => {});
    expect(calls(backend)).toHaveLength(2);
    expect(logged).not.toHaveBeenCalled();
  });
});

describe("useCommand reads when there is something to read", () => {
  it("reads nothing while the read is null and forgets the answer when it becomes null again", async () => {
    const backend = installMock();
    backend.on("ledger_counts", (args) => `counts of ${String(args.account)}`);
    const { result, rerender } = renderHook(({ account }) => useCommand(account ? readFor(account) : null, [account]), {
      initialProps: { account: null as string | null },
    });
    await act(async () => {});
    expect(calls(backend)).toHaveLength(0);
    expect(result.current).toMatchObject({ data: undefined, error: null, loading: false });
    rerender({ account: "a" });
    await act(async () => {});
    expect(result.current.data).toBe("counts of a");
    rerender({ account: null });
    expect(result.current.data).toBeUndefined();
    act(() => result.current.reload());
    expect(calls(backend)).toHaveLength(1);
  });
});

function Counts({ account }: { account: string }) {
  const counts = useCommand(readFor(account), [account]);
  return (
    <div>
      <p>{counts.data ?? "nothing yet"}</p>
      {counts.error ? (
        <p role="alert" data-kind={counts.error.kind}>
          {counts.error.message}
        </p>
      ) : null}
      <button type="button" onClick={counts.reload}>
        Try again
      </button>
    </div>
  );
}

describe("useCommand shows failures", () => {
  const failures = [
    { sent: "<b>cannot open index: disk full</b>", kind: "Other", text: "<b>cannot open index: disk full</b>" },
    { sent: { kind: "NotSignedIn", message: "Sign in to Kelm first." }, kind: "NotSignedIn", text: "Sign in to Kelm first." },
  ];
  for (const f of failures) {
    it(`shows ${f.kind === "Other" ? "a sentence" : "an account-service error"} as the back end sent it, keeping the last answer`, async () => {
      const backend = installMock();
      backend.on("ledger_counts", () => "3 suggested");
      render(<Counts account="a" />);
      await act(async () => {});
      expect(screen.getByText("3 suggested")).toBeTruthy();
      backend.on("ledger_counts", () => {
        throw f.sent;
      });
      await settle(() => screen.getByRole("button", { name: "Try again" }).click());
      const alert = screen.getByRole("alert");
      expect(alert.textContent).toBe(f.text);
      expect(alert.querySelector("b")).toBeNull();
      expect(alert.getAttribute("data-kind")).toBe(f.kind);
      expect(screen.getByText("3 suggested")).toBeTruthy();
      backend.on("ledger_counts", () => "4 suggested");
      await settle(() => screen.getByRole("button", { name: "Try again" }).click());
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.getByText("4 suggested")).toBeTruthy();
    });
  }

  it("shows a read that throws before it returns a promise as a failure", async () => {
    installMock();
    const { result } = renderHook(() =>
      useCommand<string>(() => {
        throw "the arguments cannot be sent";
      }, []),
    );
    await act(async () => {});
    expect(result.current).toMatchObject({ data: undefined, error: { kind: "Other", message: "the arguments cannot be sent" }, loading: false });
  });
});
