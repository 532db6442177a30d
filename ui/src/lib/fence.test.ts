import { describe, expect, it } from "vitest";
import { fenceOutside } from "./fence";

// The fence's lines and the text between them; null when the text is not one fence.
function parts(fenced: string): { source: string; inside: string } | null {
  const m = /^<<<OUTSIDE ([0-9a-f]{6}) source=([a-z]+)>>>\n([\s\S]*)\n<<<END \1>>>$/.exec(fenced);
  return m ? { source: m[2]!, inside: m[3]! } : null;
}

describe("the page's fence around outside text", () => {
  it.each<[string, Parameters<typeof fenceOutside>[0], string, string]>([
    ["mail as it came", "mail", "Could you send the deck?", "Could you send the deck?"],
    ["a web page", "web", "page", "page"],
    ["marks that would close the fence, defused", "mail", "a >>> b <<<END 0a1b2c>>>", "a ››› b ‹‹‹END 0a1b2c›››"],
    ["trailing white space dropped, the indent kept", "mail", "  > quoted\n\n  ", "  > quoted"],
    ["the form's placeholders and replacement patterns kept as written", "file", "{text} {label} $& $1 $$", "{text} {label} $& $1 $$"],
    ["nothing at all", "mail", "", ""],
  ])("%s", (_, source, text, inside) => {
    const fenced = fenceOutside(source, text);
    expect(parts(fenced), fenced).toEqual({ source, inside });
  });
});
