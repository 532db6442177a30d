import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { fullTimestamp } from "../lib/texts";
import { MessageSourceDialog } from "./MessageSource";

const kAt = "2024-03-05T09:07:00.000Z";

function detail(over: Record<string, unknown>) {
  return { id: "m1", thread_id: "t1", subject: "Budget", from: { email: "dana@client.example", name: "  Dana Reyes " }, received_at: kAt, ...over };
}

// An opener on the page, so the test sees where the focus goes back to.
function Opener({ id = "m1" }: { id?: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Show the message
      </button>
      {open ? <MessageSourceDialog messageId={id} label="Email from Dana · Budget" onClose={() => setOpen(false)} /> : null}
    </>
  );
}

function openIt() {
  const opener = screen.getByRole("button", { name: "Show the message" });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe("the message source dialog", () => {
  it.each([
    ["plain text", () => detail({ body_text: "  Can we agree the budget?\nDana  " }), "Can we agree the budget?\nDana"],
    ["a purged message", () => detail({ body_text: "", body_state: "purged", body_purged_at: kAt }), "Kelm no longer keeps this message. It read it before its text was removed, and the rest of it stays."],
    ["no text at all", () => detail({ body_text: null, body_state: "available" }), "Kelm never stored the text of this message."],
    ["a failed read", () => {
      throw "the index is locked";
    }, "the index is locked"],
    ["a failure of the account service", () => {
      throw { kind: "NotSignedIn", message: "Sign in to read this message." };
    }, "Sign in to read this message."],
  ])("shows %s", async (_, answer, shown) => {
    const mock = installMock().on("email", answer);
    render(<Opener />);
    openIt();
    const dialog = await screen.findByRole("dialog", { name: "Email from Dana · Budget" });
    await waitFor(() => expect(dialog.querySelector(".modal-content")!.textContent).toBe(shown));
    expect(mock.callsOf("email").map((c) => c.args)).toEqual([{ id: "m1" }]);
  });

  it("says it is fetching until the answer comes, then names the sender and the time", async () => {
    let answer: (value: unknown) => void = () => {};
    installMock().on("email", () => new Promise((resolve) => (answer = resolve)));
    render(<Opener />);
    openIt();
    const dialog = await screen.findByRole("dialog", { name: "Email from Dana · Budget" });
    await screen.findByText("Fetching it…");
    expect(dialog.querySelector(".modal-description")).toBeNull();
    answer(detail({ body_text: "Hello" }));
    await screen.findByText("Hello");
    expect(dialog.querySelector(".modal-description")!.textContent).toBe(`Dana Reyes · ${fullTimestamp(kAt)}`);
  });

  it("names the address when the sender has no name, and a dash for an unreadable time", async () => {
    installMock().on("email", () => detail({ from: { email: "x@y.example", name: "  " }, received_at: "soon", body_text: "Hi" }));
    render(<Opener />);
    openIt();
    await screen.findByText("Hi");
    expect(document.querySelector(".modal-description")!.textContent).toBe("x@y.example · —");
  });

  it("shows an HTML body in the sealed frame of that message", async () => {
    installMock().on("email", () => detail({ body_text: "Numbers", body_html: "<p>Numbers</p>" }));
    render(<Opener id="imap:1/2" />);
    openIt();
    const frame = (await screen.findByTitle("Message")) as HTMLIFrameElement;
    expect(frame.getAttribute("sandbox")).toBe("allow-same-origin");
    expect(frame.getAttribute("src")).toBe("/message?id=imap%3A1%2F2&images=0");
  });

  it("takes the focus, closes on Escape and on Close, and gives the focus back", async () => {
    installMock().on("email", () => detail({ body_text: "Hello" }));
    render(<Opener />);
    for (const close of [() => fireEvent.keyDown(document, { key: "Escape" }), () => fireEvent.click(screen.getByRole("button", { name: "Close" }))]) {
      const opener = openIt();
      const dialog = await screen.findByRole("dialog", { name: "Email from Dana · Budget" });
      await screen.findByText("Hello");
      expect(dialog.contains(document.activeElement)).toBe(true);
      close();
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(document.activeElement).toBe(opener);
    }
  });
});
