import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installMock } from "../bridge/mock";
import { count } from "../lib/texts";
import type { Personalization } from "./personal";
import { kDefaultPrefs, kUnreadable, readPersonal, samePrefs } from "./personal";
import { PersonalSection, StyleSection } from "./VoiceSections";

const prefs = (over: Partial<Personalization> = {}): Personalization => ({ ...kDefaultPrefs, ...over });
const pill = (group: string, name: string) => within(screen.getByRole("group", { name: group })).getByRole("button", { name });

describe("the personalization answer", () => {
  it("is believed only in the promised form", () => {
    const good = { prefs: prefs({ traits: ["candid"], avoid: ["emoji"] }), block: "Be candid." };
    expect(readPersonal(good)).toEqual(good);
    expect(readPersonal({ prefs: prefs(), block: 7 }).block).toBeNull();
    const bad: unknown[] = [
      null,
      "prefs",
      {},
      { prefs: { ...prefs(), tone: "sarcastic" } },
      { prefs: { ...prefs(), length: "epic" } },
      { prefs: { ...prefs(), traits: ["candid", "rude"] } },
      { prefs: { ...prefs(), avoid: "emoji" } },
      { prefs: { ...prefs(), callMe: null } },
      { prefs: { ...prefs(), instructions: 3 } },
    ];
    for (const answer of bad) expect(() => readPersonal(answer), JSON.stringify(answer)).toThrow(kUnreadable);
  });

  it("compares the lists as sets", () => {
    expect(samePrefs(prefs({ traits: ["candid", "plain"] }), prefs({ traits: ["plain", "candid"] }))).toBe(true);
    expect(samePrefs(prefs({ traits: ["candid"] }), prefs({ traits: ["candid", "plain"] }))).toBe(false);
    expect(samePrefs(prefs({ callMe: "Ann" }), prefs({ callMe: "ann" }))).toBe(false);
  });
});

describe("the Personalization section", () => {
  it("saves picked traits, and an answer that lists them in another order leaves the copy saved", async () => {
    const backend = installMock();
    let stored = prefs();
    backend
      .on("personal_get", () => ({ prefs: stored, block: null }))
      .on("personal_set", (args) => {
        const sent = args.prefs as Personalization;
        stored = { ...sent, traits: [...sent.traits].reverse() };
        return { prefs: stored, block: "Be candid. Use plain words." };
      });
    render(<PersonalSection live />);
    await waitFor(() => expect((screen.getByPlaceholderText("Your name, or nothing to let Kelm choose") as HTMLInputElement).disabled).toBe(false));
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(screen.getByText("Nothing yet. Kelm talks the way it always has.")).toBeTruthy();
    fireEvent.click(pill("Traits", "Candid"));
    fireEvent.click(pill("Traits", "Plain words"));
    expect(pill("Traits", "Candid").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("status").textContent).toBe("Not saved yet");
    fireEvent.click(save);
    expect(await screen.findByText("Saved. Your next message uses it.")).toBeTruthy();
    expect(backend.callsOf("personal_set")[0]!.args.prefs).toEqual(prefs({ traits: ["candid", "plain"] }));
    expect(stored.traits).toEqual(["plain", "candid"]);
    expect(save.disabled).toBe(true);
    expect(document.querySelector("pre.told")!.textContent).toBe("Be candid. Use plain words.");
    // Another edit clears the saved line.
    fireEvent.click(pill("Tone", "Warm"));
    expect(screen.getByRole("status").textContent).toBe("Not saved yet");
  });

  it("resets to the defaults at once, and only when the copy is not already the defaults", async () => {
    const backend = installMock();
    backend
      .on("personal_get", () => ({ prefs: prefs({ tone: "formal" }), block: "Be formal." }))
      .on("personal_set", (args) => ({ prefs: args.prefs, block: null }));
    render(<PersonalSection live />);
    await waitFor(() => expect(pill("Tone", "Formal").getAttribute("aria-pressed")).toBe("true"));
    const reset = screen.getByRole("button", { name: "Reset to default" }) as HTMLButtonElement;
    // Edited back to the defaults while the stored ones differ: nothing to reset.
    fireEvent.click(pill("Tone", "Default"));
    expect(reset.disabled).toBe(true);
    fireEvent.click(pill("Length", "Brief"));
    expect(reset.disabled).toBe(false);
    fireEvent.click(reset);
    expect(await screen.findByText("Saved. Kelm talks the way it always has.")).toBeTruthy();
    expect(backend.callsOf("personal_set").map((c) => c.args.prefs)).toEqual([kDefaultPrefs]);
  });

  it("keeps the name to 60 characters and counts the instructions to 1500", async () => {
    const backend = installMock();
    backend.on("personal_get", () => ({ prefs: prefs(), block: null }));
    render(<PersonalSection live />);
    const name = screen.getByPlaceholderText("Your name, or nothing to let Kelm choose") as HTMLInputElement;
    await waitFor(() => expect(name.disabled).toBe(false));
    expect(name.maxLength).toBe(60);
    fireEvent.change(name, { target: { value: "x".repeat(61) } });
    expect(name.value.length).toBe(60);
    const instructions = screen.getByLabelText(/^Instructions for Kelm/) as HTMLTextAreaElement;
    fireEvent.change(instructions, { target: { value: "y".repeat(1600) } });
    expect(instructions.value.length).toBe(1500);
    expect(document.querySelector(".counter")!.textContent).toBe(`${count(1500)} / ${count(1500)}`);
  });

  it("refuses an answer with an unknown tone and keeps the form as it was", async () => {
    const backend = installMock();
    backend.on("personal_get", () => ({ prefs: { ...prefs(), tone: "sarcastic" }, block: null }));
    render(<PersonalSection live />);
    expect((await screen.findByRole("alert")).textContent).toBe(kUnreadable);
    expect((screen.getByPlaceholderText("Your name, or nothing to let Kelm choose") as HTMLInputElement).disabled).toBe(true);
  });

  it("keeps a failed save unsaved so it can be tried again", async () => {
    const backend = installMock();
    backend.on("personal_get", () => ({ prefs: prefs(), block: null })).on("personal_set", () => {
      throw "The store is read-only.";
    });
    render(<PersonalSection live />);
    await waitFor(() => expect(screen.getByRole("button", { name: "Reset to default" })).toBeTruthy());
    await waitFor(() => expect((screen.getByPlaceholderText("Your name, or nothing to let Kelm choose") as HTMLInputElement).disabled).toBe(false));
    fireEvent.click(pill("Tone", "Direct"));
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect((await screen.findByRole("alert")).textContent).toBe("The store is read-only.");
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("status").textContent).toBe("Not saved yet");
  });
});

describe("the Writing style section", () => {
  it("turns learning on, lists the samples and excludes one, reading the status after each", async () => {
    const backend = installMock();
    let enabled = false;
    let samples = [
      { messageId: "s1", to: ["dana@client.example", "b@x"], subject: "Deck", receivedAt: "", text: "Here it is." },
      { messageId: "s2", to: [], subject: null, receivedAt: "", text: "Thanks, will do." },
    ];
    backend
      .on("style_status", () => ({ enabled, available: 12, preview: samples }))
      .on("style_set_enabled", (args) => {
        enabled = args.on === true;
        return null;
      })
      .on("style_exclude", (args) => {
        samples = samples.filter((s) => s.messageId !== args.id);
        return null;
      });
    render(<StyleSection live />);
    const box = screen.getByRole("checkbox", { name: "Write drafts in my voice" }) as HTMLInputElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    expect(screen.queryByText("Here it is.")).toBeNull();
    fireEvent.click(box);
    expect(await screen.findByText("12 of your sent emails can be used. A draft sees at most three, like these:")).toBeTruthy();
    expect(screen.getByText("To dana@client.example · Deck")).toBeTruthy();
    expect(screen.getByText("To someone")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Don’t learn from this one" })[0]!);
    await waitFor(() => expect(screen.queryByText("Here it is.")).toBeNull());
    expect(backend.callsOf("style_exclude").map((c) => c.args)).toEqual([{ id: "s1" }]);
    expect(backend.callsOf("style_status").length).toBe(3);
  });

  it("says when nothing sent is long enough, lists no samples, and shows a failure on its trouble line", async () => {
    const backend = installMock();
    backend
      .on("style_status", () => ({ enabled: true, available: 0, preview: [{ messageId: "s", to: [], subject: null, receivedAt: "", text: "hi" }] }))
      .on("style_set_enabled", () => {
        throw "The store is read-only.";
      });
    render(<StyleSection live />);
    expect(await screen.findByText(/^No sent emails long enough to learn from yet\./)).toBeTruthy();
    expect(screen.queryByText("hi")).toBeNull();
    fireEvent.click(screen.getByRole("checkbox"));
    expect((await screen.findByRole("alert")).textContent).toBe("The store is read-only.");
    await act(async () => {});
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
  });
});
