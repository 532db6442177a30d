import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../../bridge/mock";
import type { ShellContext } from "../view";
import { GapsView } from "./GapsView";
import { gapAnswerArgs, questionsChanged, raisedNote } from "./questions";
import { gapsView } from "./view";

const gap = (id: string, question: string, subject: string | null) => ({
  id,
  question,
  subject,
  attempts: null,
  createdAt: "2026-03-01T00:00:00.000Z",
  updatedAt: "2026-03-01T00:00:00.000Z",
});

describe("questions", () => {
  it("answers about the gap's subject, or with the answer itself as the path when it has none", () => {
    expect(gapAnswerArgs({ id: "g1", subject: "sam@acme.example" }, "  Our designer ")).toEqual({
      gapId: "g1",
      namespace: "people",
      path: "sam@acme.example",
      summary: "Our designer",
      detail: null,
    });
    expect(gapAnswerArgs({ id: "g2", subject: null }, " Board member ").path).toBe("Board member");
    expect(gapAnswerArgs({ id: "g3", subject: "" }, "Board member").path).toBe("Board member");
  });

  it("counts the people raised", () => {
    expect(raisedNote(0)).toBe("No one new — Kelm already knows everyone who keeps coming up.");
    expect(raisedNote(1)).toBe("1 person to ask about.");
    expect(raisedNote(3)).toBe("3 people to ask about.");
  });

  it("remembers a typed answer by button or Enter, never a blank one, and dismisses", async () => {
    const backend = installMock();
    let open = [gap("g1", "Who is Sam?", "sam@acme.example"), gap("g2", "Who keeps writing about the lease?", null)];
    backend
      .on("gaps_open", () => open)
      .on("gap_answer", (args) => {
        open = open.filter((g) => g.id !== args.gapId);
        return null;
      })
      .on("gap_dismiss", (args) => {
        open = open.filter((g) => g.id !== args.id);
        return null;
      });
    render(<GapsView />);
    const sam = (await screen.findByLabelText("Who is Sam?")) as HTMLInputElement;
    expect(sam.placeholder).toBe("Who are they to you?");
    const remember = screen.getAllByRole("button", { name: "Remember" })[0] as HTMLButtonElement;
    fireEvent.change(sam, { target: { value: "   " } });
    expect(remember.disabled).toBe(true);
    fireEvent.keyDown(sam, { key: "Enter" });
    fireEvent.click(remember);
    await act(async () => {});
    expect(backend.callsOf("gap_answer")).toEqual([]);

    fireEvent.change(sam, { target: { value: " Our designer " } });
    fireEvent.keyDown(sam, { key: "Enter" });
    await waitFor(() => expect(screen.queryByLabelText("Who is Sam?")).toBeNull());
    expect(backend.callsOf("gap_answer").map((c) => c.args)).toEqual([
      { gapId: "g1", namespace: "people", path: "sam@acme.example", summary: "Our designer", detail: null },
    ]);

    fireEvent.click(screen.getByRole("button", { name: "Don't ask" }));
    expect(await screen.findByText(/^No open questions\./)).toBeTruthy();
    expect(backend.callsOf("gap_dismiss").map((c) => c.args)).toEqual([{ id: "g2" }]);
  });

  it("leaves the typed answer in place when remembering fails", async () => {
    const backend = installMock();
    backend.on("gaps_open", () => [gap("g1", "Who is Sam?", "sam")]).on("gap_answer", () => {
      throw "no founder is signed in";
    });
    render(<GapsView />);
    const field = (await screen.findByLabelText("Who is Sam?")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Designer" } });
    fireEvent.click(screen.getByRole("button", { name: "Remember" }));
    await waitFor(() => expect(backend.callsOf("gap_answer").length).toBe(1));
    await act(async () => {});
    expect(field.value).toBe("Designer");
    expect(screen.queryByText("no founder is signed in")).toBeNull();
  });

  it("looks for new people, says how many, and shows a failure as text", async () => {
    const backend = installMock();
    let raised: unknown = { considered: 9, alreadyKnown: 7, raised: 2 };
    backend.on("gaps_open", () => []).on("gaps_generate", () => {
      if (typeof raised === "string") throw raised;
      return raised;
    });
    render(<GapsView />);
    const button = screen.getByRole("button", { name: "Look for people I haven't mentioned" });
    fireEvent.click(button);
    expect(screen.getByRole("button", { name: "Looking…" })).toHaveProperty("disabled", true);
    expect(await screen.findByText("2 people to ask about.")).toBeTruthy();
    expect(backend.callsOf("gaps_open").length).toBe(2);
    raised = "Kelm does not know your own email address yet. Connect a mailbox, or sign in.";
    fireEvent.click(screen.getByRole("button", { name: "Look for people I haven't mentioned" }));
    expect(await screen.findByText(String(raised))).toBeTruthy();
  });

  it("reads the rail's count again when the questions change", async () => {
    const backend = installMock();
    let count = 2;
    backend.on("gap_count", () => count);
    const shell = { account: "acc", view: "gaps" } as ShellContext;
    const { result } = renderHook(() => gapsView.rail!.useCount!(shell));
    await waitFor(() => expect(result.current).toBe(2));
    count = 1;
    act(() => questionsChanged());
    await waitFor(() => expect(result.current).toBe(1));
    expect(backend.callsOf("gap_count").length).toBe(2);
  });
});
