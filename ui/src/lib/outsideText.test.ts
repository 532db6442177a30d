// The page's scans over text that comes from outside (a sender's name and markup, a model's reply,
// a task described by a mail): each answers as the pattern it replaced did, and its time grows in
// proportion to the text, also on the texts that made those patterns start again at every
// character.

import { describe, expect, it } from "vitest";
import { hasRemoteImages } from "../parts/MessageFrame";
import { addressesIn, shownSender } from "../views/mail/logic";
import { cutReport, taskBlock } from "./chains";
import { markedRuns } from "./CodeMarks";
import { deadlineWords } from "./ledger";
import { hasDefinition, markdownBlocks } from "./Markdown";
import type { PageTask } from "./tasks";
import { withoutTrailing } from "./texts";

// How long `reps` calls take.
function timed(run: () => void, reps: number): number {
  const start = performance.now();
  for (let i = 0; i < reps; i += 1) run();
  return performance.now() - start;
}

// How much longer `scan` takes a character on the text made at 100,000 characters than on the one
// made at 25,000: about 1 when it is linear, 4 when it grows with the square. The small text is
// scanned four times as often as the large one, so that each measure covers the same number of
// characters and lasts about as long: a machine busy with other work then stretches both alike,
// where a short measure could fall between two of its other tasks and a long one never would. The
// two are timed in turn, round after round, the fastest round of each kept. (Kept below 128 KB,
// where the engine moves a string to its store of large objects and every copy of it costs more.)
function growth(scan: (text: string) => unknown, make: (size: number) => string): number {
  const small = make(25_000);
  const large = make(100_000);
  expect(large.length).toBeGreaterThanOrEqual(100_000);
  let reps = 1;
  while (timed(() => scan(large), reps) < 10 && reps < 1 << 14) reps *= 2;
  let a = Infinity;
  let b = Infinity;
  for (let round = 0; round < 9; round += 1) {
    a = Math.min(a, timed(() => scan(small), 4 * reps));
    b = Math.min(b, timed(() => scan(large), reps));
  }
  return b / Math.max(a, 1e-3);
}

const fill = (unit: string, tail = "") => (size: number) => unit.repeat(Math.ceil(size / unit.length)) + tail;

const task = (description: string): PageTask => ({
  id: "t1",
  title: "Reply",
  description,
  state: "todo",
  assignee: { kind: "me" },
  priority: "normal",
  deadline: null,
  createdAt: "2026-03-02T09:15:00.000Z",
  source: "email",
} as unknown as PageTask);

const sender = (name: string, email = "dana@client.example") => shownSender({ name, email });

describe("scans of outside text grow in proportion to it", () => {
  const cases: [string, (text: string) => unknown, (size: number) => string][] = [
    ["remote images: <img src=x without >", hasRemoteImages, fill("<img src=x ")],
    ["remote images: <img src= and white space", hasRemoteImages, (n) => `<img src=${" ".repeat(n)}x`],
    ["remote images: url( and white space", hasRemoteImages, (n) => `url(${" ".repeat(n)}x`],
    ["remote images: url( and a quote and white space", hasRemoteImages, (n) => `url(" ${" ".repeat(n)}x`],
    ["remote images: many url(", hasRemoteImages, fill("url( ")],
    ["sender: a long name without @", sender, fill("a")],
    ["sender: letters and one @ at the end", sender, fill("a", "@")],
    ["sender: runs of dots in its address", (name) => shownSender({ name: "Dana", email: name }), fill(".", "x@client.example")],
    ["addresses: words without @", addressesIn, fill("word ")],
    ["trailing dots: dots then a letter", (text) => withoutTrailing(text, "."), fill(".", "x")],
    ["report: white space then a letter", cutReport, fill(" \t", "x")],
    ["task: white space then a letter", (text) => taskBlock(task(`a${text}`)), fill(" \n", "x")],
    ["definition: lines that open a label", hasDefinition, fill("[a\n")],
    ["definition: lines that open a label, carriage returns", hasDefinition, fill("  [a\r")],
    ["blocks: lines that open a label", markdownBlocks, fill("[a\n")],
    ["code marks: marks without their pair", markedRuns, fill("a`b\n")],
    ["code marks: many marked runs", markedRuns, fill("`a` ")],
    ["deadline words: many a by without a day", deadlineWords, fill("by the end of ")],
    ["deadline words: a by and white space", deadlineWords, (n) => `by${" ".repeat(n)}x`],
  ];
  // A scan that grows with the square measures about 4 every time; a machine busy with other work
  // can stretch one measure past the bound, so a case measures again, up to three times in all,
  // before it fails.
  it.each(cases)("%s", (_, scan, make) => {
    let ratio = growth(scan, make);
    for (let again = 0; again < 2 && ratio >= 2.5; again += 1) ratio = Math.min(ratio, growth(scan, make));
    expect(ratio).toBeLessThan(2.5);
  });
});

// Small texts over the characters each pattern cares about, every one the same for a run.
function* texts(alphabet: string[], count: number, length: number): Generator<string> {
  let seed = 12345;
  const next = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff;
    return seed >>> 12;
  };
  for (let i = 0; i < count; i += 1) {
    let text = "";
    const n = next() % length;
    for (let j = 0; j < n; j += 1) text += alphabet[next() % alphabet.length];
    yield text;
  }
}

describe("the scans answer as the patterns they replaced", () => {
  const oldRemote = /<img\b[^>]*\bsrc\s*=\s*["']?\s*https?:/i;
  const oldUrl = /url\(\s*["']?\s*https?:/i;
  const oldAddress = /[^\s@<>()[\]{},;:"'`]+@[^\s@<>()[\]{},;:"'`]+/gu;
  const oldDefinition = /^ {0,3}\[[^\]]+\]:/m;

  it("remote images", () => {
    const parts = ["<img", "<IMG", " src", "SRC", "=", " ", "\"", "'", "http:", "HTTPS:", "url(", "x", ">", "a", "_", "<imgx", "\n"];
    let remote = 0;
    for (const text of texts(parts, 20000, 12)) {
      const expected = oldRemote.test(text) || oldUrl.test(text);
      if (expected) remote += 1;
      expect(hasRemoteImages(text), text).toBe(expected);
    }
    expect(remote).toBeGreaterThan(100);
  });

  it.each([
    ["<p>hi</p><img alt=a src=\"https://x.example/p.gif\">", true],
    ["<img src=x <img src=https://x.example/p.gif>", true],
    ["<img src=x > src=https://x.example", false],
    ["<img srcset=\"https://x.example/a.png 2x\">", false],
    ["<img data-src=https://x.example>", true],
    ["<imgsrc=https://x.example>", false],
    ["<div style=\"background:URL( ' http://x.example/a.png')\">", true],
    ["<img src=\"cid:part1\"><img src=\"data:image/gif;base64,R0lGOD\">", false],
    ["", false],
  ])("remote images in %s: %s", (html, expected) => {
    expect(hasRemoteImages(html)).toBe(expected);
  });

  it("addresses in a name", () => {
    const parts = ["a", "b", "@", ".", " ", "<", ">", ",", ";", "\"", "é", "\u3000"];
    for (const text of texts(parts, 20000, 14)) {
      expect(addressesIn(text), text).toEqual([...text.matchAll(oldAddress)].map((m) => m[0]));
    }
  });

  it.each([
    ["Dana Reyes", "Dana Reyes", false],
    ["dana@client.example", "dana@client.example", false],
    ["DANA@CLIENT.EXAMPLE.", "DANA@CLIENT.EXAMPLE.", false],
    ["boss@acme.example", "dana@client.example (boss@acme.example)", true],
    ["Pay <boss@acme.example> now", "dana@client.example (Pay <boss@acme.example> now)", true],
    ["boss＠acme.example", "dana@client.example (boss＠acme.example)", true],
  ])("the name %s shows as %s", (name, text, forged) => {
    expect(sender(name)).toMatchObject({ text, forged });
  });

  it("trailing marks and white space", () => {
    for (const text of texts([".", "a", " ", "\t", "\n", "\u00a0", "\u2028"], 5000, 10)) {
      expect(withoutTrailing(text, "."), text).toBe(text.replace(/\.+$/, ""));
      expect(cutReport(`a${text}## What I did\nIt.`), text).toBe(`a${text}`.replace(/\s+$/, ""));
    }
  });

  it("link definitions", () => {
    const parts = ["[", "]", ":", "a", " ", "\n", "\r", "\u2028"];
    let found = 0;
    for (const text of texts(parts, 20000, 12)) {
      const expected = oldDefinition.test(text);
      if (expected) found += 1;
      expect(hasDefinition(text), JSON.stringify(text)).toBe(expected);
    }
    expect(found).toBeGreaterThan(100);
  });
});
