import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { Modal, openModalCount } from "./Modal";
import { NavList } from "./NavList";
import { sourceNotice } from "./SourceNotice";
import { CodeMarks } from "./CodeMarks";

describe("Modal", () => {
  it("counts two open dialogs and none after both close", () => {
    const close = () => {};
    const { rerender } = render(
      <>
        <Modal open onClose={close} title="One" />
        <Modal open onClose={close} title="Two" />
      </>,
    );
    expect(openModalCount()).toBe(2);
    rerender(
      <>
        <Modal open={false} onClose={close} title="One" />
        <Modal open onClose={close} title="Two" />
      </>,
    );
    expect(openModalCount()).toBe(1);
    rerender(<></>);
    expect(openModalCount()).toBe(0);
  });

  it("asks to close on Escape and on a press outside the panel, not inside", () => {
    const onClose = vi.fn();
    render(
      <Modal open onClose={onClose} title="Sheet">
        <button type="button">inside</button>
      </Modal>,
    );
    fireEvent.mouseDown(screen.getByText("inside"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.mouseDown(screen.getByRole("dialog").parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe("NavList", () => {
  it("shows counts above zero and presses the current and toggled items", () => {
    const onSelect = vi.fn();
    render(
      <NavList
        label="Kelm"
        current="mail"
        toggles={["settings"]}
        onSelect={onSelect}
        groups={[{ items: [{ id: "mail", label: "Mail", count: 0 }, { id: "tasks", label: "Tasks", count: 1234 }] }, { heading: "More", items: [{ id: "settings", label: "Settings" }] }]}
      />,
    );
    expect(screen.getByRole("navigation", { name: "Kelm" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Mail" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "Settings" }).getAttribute("aria-pressed")).toBe("true");
    const tasks = screen.getByRole("button", { name: /Tasks/ });
    expect(tasks.getAttribute("aria-pressed")).toBe("false");
    expect(tasks.textContent).toBe(`Tasks${new Intl.NumberFormat().format(1234)}`);
    expect(screen.getByText("More")).toBeTruthy();
    fireEvent.click(tasks);
    expect(onSelect).toHaveBeenCalledWith("tasks");
  });
});

describe("source notice", () => {
  const base = {
    subject: "your tasks",
    permitted: true as boolean | null,
    localOnly: false,
    error: null,
    empty: false,
    emptyLine: "Nothing on your list.",
    onSignIn: () => {},
    onRetry: () => {},
  };

  it("asks to sign in again when the scope list lacks the scope", () => {
    const notice = sourceNotice({ ...base, permitted: false });
    expect(notice?.lead).toBe("Kelm can read your tasks, but this app signed in before it was allowed to.");
    expect(notice?.button?.label).toBe("Sign in again");
  });

  it("takes the first case that applies", () => {
    expect(sourceNotice({ ...base, localOnly: true, permitted: false })?.lead).toBe("This Kelm runs on your machine only.");
    expect(sourceNotice({ ...base, permitted: null })?.second).toBe(
      "Everything local still works. Your tasks will appear once Kelm can be reached.",
    );
    expect(sourceNotice({ ...base, error: { kind: "NotSignedIn", message: "Sign in first." } })?.button?.label).toBe("Sign in");
    expect(sourceNotice({ ...base, error: { kind: "Other", message: "down" }, empty: true })?.button?.label).toBe("Try again");
    expect(sourceNotice({ ...base, empty: true })).toMatchObject({ lead: "Nothing on your list.", quiet: true });
    expect(sourceNotice(base)).toBeNull();
  });
});

describe("code marks", () => {
  it("draw each marked run as code and never show a mark", () => {
    const cases: [string, string, string[]][] = [
      ["Waiting on: `you`", "Waiting on: you", ["you"]],
      ["Run `codex login` once in a terminal to sign in.", "Run codex login once in a terminal to sign in.", ["codex login"]],
      ["Try `ollama pull qwen3:8b`, then `ollama serve`.", "Try ollama pull qwen3:8b, then ollama serve.", ["ollama pull qwen3:8b", "ollama serve"]],
      ["A lone ` mark is dropped", "A lone  mark is dropped", []],
      ["No marks at all", "No marks at all", []],
      ["``", "", []],
    ];
    for (const [text, shown, code] of cases) {
      const { container, unmount } = render(
        <p>
          <CodeMarks text={text} />
        </p>,
      );
      expect(container.textContent, text).toBe(shown);
      expect([...container.querySelectorAll("code")].map((c) => c.textContent), text).toEqual(code);
      unmount();
    }
  });
});
