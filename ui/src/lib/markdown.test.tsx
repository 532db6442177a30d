import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown, markdownBlocks } from "./Markdown";

describe("model text as Markdown", () => {
  it("shows links as text with their target, runs no markup, and boxes tables", () => {
    const { container } = render(
      <Markdown
        text={"See [the deck](https://x.example/deck), <https://y.example> and <b>bold</b> <script>alert(1)</script> [Ann](mailto:ann@a.example) ![chart](https://img.example/c.png)\n\n| a | b |\n|---|---|\n| 1 | 2 |"}
      />,
    );
    expect(container.querySelector("a")).toBeNull();
    expect(container.querySelector("script, b, img")).toBeNull();
    const text = container.textContent!;
    expect(text).toContain("the deck (https://x.example/deck)");
    expect(text).toContain("https://y.example and");
    expect(text).not.toContain("https://y.example (");
    expect(text).toContain("Ann (ann@a.example)");
    expect(text).toContain("chart (https://img.example/c.png)");
    expect(container.querySelector(".md-table > table")).toBeTruthy();
  });

  it("draws a link defined further on, and a reply grown piece by piece as the whole text would be", () => {
    const { container } = render(<Markdown text={"See [the deck][d].\n\nMore.\n\n[d]: https://x.example"} />);
    expect(container.textContent).toContain("the deck (https://x.example)");
    const whole = "# Plan\n\n1. one\n2. two\n\n```\ncode\n\nmore\n```\n\nDone **now**.";
    const grown = render(<Markdown text={whole.slice(0, 20)} />);
    grown.rerender(<Markdown text={whole} />);
    const once = render(<Markdown text={whole} />);
    expect(grown.container.innerHTML).toBe(once.container.innerHTML);
    expect(once.container.querySelectorAll("ol > li")).toHaveLength(2);
    expect(once.container.querySelector("pre")!.textContent).toBe("code\n\nmore\n");
  });

  it.each([
    ["a fence opened after earlier blocks", "Intro.\n\nMore.\n\n```\ncode\n\nstill code\n```\n\nAfter."],
    ["a list continued after a blank line", "Intro.\n\n- a\n\n  more of a\n- b\n\nEnd."],
    ["a link defined in the last block", "See [the deck][d].\n\nMore.\n\n[d]: https://x.example"],
  ])("draws %s, grown a few characters at a time, as the whole text", (_, whole) => {
    const grown = render(<Markdown text="" />);
    for (let end = 1; end <= whole.length; end += 3) grown.rerender(<Markdown text={whole.slice(0, end)} />);
    grown.rerender(<Markdown text={whole} />);
    expect(grown.container.innerHTML).toBe(render(<Markdown text={whole} />).container.innerHTML);
    // A text that does not continue the one drawn is split afresh.
    grown.rerender(<Markdown text={"Other.\n\nText."} />);
    expect(grown.container.innerHTML).toBe(render(<Markdown text={"Other.\n\nText."} />).container.innerHTML);
  });
});

describe("the blocks a reply is drawn in", () => {
  it.each([
    ["one paragraph", "a\nb", ["a\nb"]],
    ["two paragraphs", "a\n\nb", ["a\n", "b"]],
    ["fenced code with blank lines", "x\n\n```js\none\n\ntwo\n```\n\ny", ["x\n", "```js\none\n\ntwo\n```\n", "y"]],
    ["an indented continuation", "- a\n\n  more\n\nb", ["- a\n\n  more\n", "b"]],
    ["an unclosed fence while it streams", "```\na\n\nb", ["```\na\n\nb"]],
    ["a link defined further on", "See [the deck][d].\n\nMore.\n\n[d]: https://x.example", ["See [the deck][d].\n\nMore.\n\n[d]: https://x.example"]],
  ])("%s", (_, source, blocks) => {
    expect(markdownBlocks(source)).toEqual(blocks);
    expect(markdownBlocks(source).join("\n")).toBe(source);
  });
});
