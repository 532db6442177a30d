import { describe, expect, it } from "vitest";
import { clockNote, handAngles, orbPosition, seededRandom, skyLayout } from "./sky";
import { computeValue, formatRgba, mix, parseColor } from "./colorMix";

describe("orb", () => {
  it("draws an arc from the lower left through the top to the lower right", () => {
    expect(orbPosition(12)).toEqual({ x: 50, y: 75 });
    expect(orbPosition(6)).toEqual({ x: 13, y: 290 });
    expect(orbPosition(18)).toEqual({ x: 87, y: 290 });
    const t = 1 / 12;
    const n = 1 - t;
    expect(orbPosition(19).x).toBeCloseTo(n * n * 13 + 2 * n * t * 50 + t * t * 87);
    expect(orbPosition(19).x).toBeLessThan(20);
  });
});

describe("layout", () => {
  it("comes from the generator seeded with 7", () => {
    const r = seededRandom(7);
    expect(r()).toBeCloseTo(117649 / 2147483647, 12);
    const layout = skyLayout();
    expect(layout.stars).toHaveLength(70);
    expect(layout.clouds).toHaveLength(5);
    expect(layout.drops).toHaveLength(56);
    expect(layout.flakes).toHaveLength(44);
    expect(layout.wisps).toHaveLength(9);
    expect(layout.stars[0]!.left).toBe(Number(((117649 / 2147483647) * 100).toFixed(1)));
    expect(skyLayout()).toEqual(layout);
  });
});

describe("clock", () => {
  it("shows the place and weather when a place is known, else the ground's phrase", () => {
    expect(clockNote("dusk", "rain", "Porto")).toBe("Porto · raining");
    expect(clockNote("dusk", "rain", null)).toBe("winding down");
  });

  it("moves the hands by hours, minutes and seconds", () => {
    expect(handAngles(new Date(2026, 0, 1, 15, 30, 30))).toEqual({ hour: 105.25, minute: 183, second: 180 });
  });
});

describe("colour mixing", () => {
  it("uses 20 and 80 when only one percentage is given", () => {
    expect(formatRgba(mix("in srgb, white 20%, black")!)).toBe("rgba(51, 51, 51, 1)");
    expect(formatRgba(mix("in srgb, 20% #fff, #000")!)).toBe("rgba(51, 51, 51, 1)");
  });

  it("weighs 30 and 30 equally and scales the alpha by 0.6", () => {
    expect(formatRgba(mix("in srgb, #ff0000 30%, rgb(0 0 255) 30%")!)).toBe("rgba(128, 0, 128, 0.6)");
  });

  it("premultiplies by alpha", () => {
    expect(formatRgba(mix("in srgb, transparent, #ff0000")!)).toBe("rgba(255, 0, 0, 0.5)");
    expect(formatRgba(mix("in srgb, transparent, transparent")!)).toBe("rgba(0, 0, 0, 0)");
  });

  it("refuses what it cannot compute", () => {
    expect(mix("in oklab, red, blue")).toBeNull();
    expect(mix("in srgb, #fff 0%, #000 0%")).toBeNull();
    expect(mix("in srgb, #fff 120%, #000")).toBeNull();
    expect(mix("in srgb, currentcolor, #000")).toBeNull();
    expect(mix("in srgb, #fff, #000, #888")).toBeNull();
  });

  it("reads hex, rgb and rgba colours", () => {
    expect(parseColor("#abc")).toEqual({ r: 170, g: 187, b: 204, a: 1 });
    expect(parseColor("#ff000080")!.a).toBeCloseTo(128 / 255);
    expect(parseColor("rgba(10, 20, 30, 0.5)")).toEqual({ r: 10, g: 20, b: 30, a: 0.5 });
    expect(parseColor("rgb(100% 0% 0% / 25%)")).toEqual({ r: 255, g: 0, b: 0, a: 0.25 });
    expect(parseColor("#abcde")).toBeNull();
    expect(parseColor("rebeccapurple", (name) => (name === "rebeccapurple" ? "#663399" : null))).toEqual({
      r: 102,
      g: 51,
      b: 153,
      a: 1,
    });
    expect(parseColor("notacolour", () => null)).toBeNull();
  });

  it("replaces variables, falling back when empty, and nested mixtures", () => {
    const vars: Record<string, string> = { "--ink": " #000 ", "--paper": "var(--white)", "--white": "#fff", "--empty": "" };
    const lookup = (name: string) => vars[name] ?? "";
    expect(computeValue("1px solid color-mix(in srgb, var(--ink) 50%, var(--paper))", lookup)).toBe(
      "1px solid rgba(128, 128, 128, 1)",
    );
    expect(computeValue("color-mix(in srgb, var(--empty, #fff), color-mix(in srgb, #000, #000))", lookup)).toBe(
      "rgba(128, 128, 128, 1)",
    );
    const loop = (name: string) => (name === "--a" ? "var(--a)" : "");
    expect(computeValue("color-mix(in srgb, var(--a), #000)", loop)).toBeNull();
  });
});
