import { describe, expect, it } from "vitest";
import { errorText, normalise, sentenceOf } from "./errors";

describe("normalise", () => {
  it("turns a sentence into an error of kind Other", () => {
    expect(normalise("a sync is already running")).toEqual({ kind: "Other", message: "a sync is already running" });
  });

  it("keeps an object that has a kind and a message", () => {
    const error = { kind: "NotSignedIn", message: "Sign in to Kelm first." };
    expect(normalise(error)).toBe(error);
  });

  it("takes anything else as text", () => {
    expect(normalise({ message: "no kind" })).toEqual({ kind: "Other", message: "[object Object]" });
    expect(normalise(404)).toEqual({ kind: "Other", message: "404" });
  });
});

describe("errorText", () => {
  it("shows a sentence as itself and an account-service error as its message", () => {
    expect(errorText("cannot open index: disk full")).toBe("cannot open index: disk full");
    expect(errorText({ kind: "Refused", message: "The server refused." })).toBe("The server refused.");
  });
});

describe("sentenceOf", () => {
  it("finds the sentence of a bare rejection and of one with a kind, and none in anything else", () => {
    const cases: [unknown, string | null][] = [
      ["a sync is already running", "a sync is already running"],
      [{ kind: "Tls", message: "could not start TLS with localhost" }, "could not start TLS with localhost"],
      [{ kind: "NotSignedIn", message: "Sign in again." }, "Sign in again."],
      [{ kind: "Tls" }, null],
      [404, null],
      [null, null],
    ];
    for (const [rejection, want] of cases) expect(sentenceOf(rejection)).toBe(want);
  });
});
