import { describe, expect, it } from "vitest";
import { groundOf } from "./ground";

describe("ground", () => {
  it("follows the local hour", () => {
    const cases: [number, string][] = [
      [4, "night"],
      [5, "dawn"],
      [7, "dawn"],
      [8, "morning"],
      [12, "afternoon"],
      [16, "sunset"],
      [19, "dusk"],
      [21, "night"],
    ];
    for (const [hour, ground] of cases) expect(groundOf(hour)).toBe(ground);
  });
});
