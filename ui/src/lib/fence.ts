// The fence around outside text in a prompt the page writes, in the back end's own form: each form
// in the generated declarations is the back end's fence around a placeholder for the text, under a
// placeholder for its label, and the marks inside the text are defused by the back end's table.

import { outsideFence } from "../commands/generated";

export type OutsideSource = keyof typeof outsideFence.forms;

// Six lower-case hex digits of a random 24-bit number, fresh for every fence.
function fenceLabel(): string {
  const bytes = new Uint8Array(3);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The text between the fence's lines: its marks defused in the table's order and its trailing
// white space dropped, as the back end writes it.
function defused(text: string): string {
  let out = text;
  for (const [mark, harmless] of outsideFence.defused) out = out.replaceAll(mark, harmless);
  return out.trimEnd();
}

// The label goes in before the text, so a text that holds a placeholder keeps it as written.
export function fenceOutside(source: OutsideSource, text: string): string {
  const form = outsideFence.forms[source].replaceAll(outsideFence.label, fenceLabel());
  const inside = defused(text);
  return form.replace(outsideFence.text, () => inside);
}
