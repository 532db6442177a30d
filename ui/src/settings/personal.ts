// The founder's voice preferences as the Personalization section holds them, the check an answer
// must pass before the page believes it, and the Writing style section's texts.

import type { Personalization, PersonalView, StyleSample, StyleStatus } from "../commands/generated";
import { invoke } from "../bridge/bridge";
import type { Choice } from "./Pills";

export type { Personalization, StyleSample, StyleStatus };

export const kCallMeMost = 60;
export const kInstructionsMost = 1500;

export const kTones: Choice[] = [
  { value: "default", label: "Default" },
  { value: "direct", label: "Direct" },
  { value: "warm", label: "Warm" },
  { value: "formal", label: "Formal" },
  { value: "playful", label: "Playful" },
];
export const kLengths: Choice[] = [
  { value: "default", label: "Default" },
  { value: "brief", label: "Brief" },
  { value: "thorough", label: "Thorough" },
];
export const kTraits: Choice[] = [
  { value: "candid", label: "Candid" },
  { value: "skeptical", label: "Double-checks" },
  { value: "humor", label: "Humour" },
  { value: "forward_looking", label: "Forward-looking" },
  { value: "encouraging", label: "Encouraging" },
  { value: "plain", label: "Plain words" },
];
export const kAvoid: Choice[] = [
  { value: "em_dashes", label: "Em dashes" },
  { value: "emoji", label: "Emoji" },
  { value: "closing_questions", label: "Suggested follow-ups" },
];

export const kDefaultPrefs: Personalization = { callMe: "", tone: "default", length: "default", traits: [], avoid: [], instructions: "" };

export const kUnreadable = "Kelm could not read your personalization settings.";

const allowed = (choices: Choice[], v: unknown) => typeof v === "string" && choices.some((c) => c.value === v);
const allAllowed = (choices: Choice[], v: unknown) => Array.isArray(v) && v.every((x) => allowed(choices, x));

// The answer of personal_get and personal_set, believed only in the form the back end promises;
// anything else is refused with the section's one sentence.
export function readPersonal(answer: unknown): { prefs: Personalization; block: string | null } {
  const a = answer as Partial<PersonalView> | null;
  const p = a?.prefs as Record<string, unknown> | undefined;
  if (
    typeof a !== "object" ||
    a === null ||
    typeof p !== "object" ||
    p === null ||
    typeof p.callMe !== "string" ||
    typeof p.instructions !== "string" ||
    !allowed(kTones, p.tone) ||
    !allowed(kLengths, p.length) ||
    !allAllowed(kTraits, p.traits) ||
    !allAllowed(kAvoid, p.avoid)
  ) {
    throw kUnreadable;
  }
  return { prefs: p as unknown as Personalization, block: typeof a.block === "string" ? a.block : null };
}

const sameSet = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x) => b.includes(x)) && b.every((x) => a.includes(x));

export function samePrefs(a: Personalization, b: Personalization): boolean {
  return (
    a.callMe === b.callMe &&
    a.tone === b.tone &&
    a.length === b.length &&
    a.instructions === b.instructions &&
    sameSet(a.traits, b.traits) &&
    sameSet(a.avoid, b.avoid)
  );
}

// Adds the value to the list, or takes it out when it is there.
export function toggled<T extends string>(list: readonly T[], value: T): T[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

export const savedLine = (block: string | null) => (block ? "Saved. Your next message uses it." : "Saved. Kelm talks the way it always has.");

export function availableLine(available: number): string {
  if (available === 0) return "No sent emails long enough to learn from yet. Drafts are written in a plain voice until there are.";
  return `${available} of your sent emails can be used. A draft sees at most three, like these:`;
}

export const sampleHead = (s: Pick<StyleSample, "to" | "subject">) => `To ${s.to[0] ?? "someone"}${s.subject ? ` · ${s.subject}` : ""}`;

export const personalGet = () => invoke("personal_get").then(readPersonal);
export const personalSet = (prefs: Personalization) => invoke("personal_set", { prefs }).then(readPersonal);
export const styleStatus = () => invoke("style_status");
export const styleSetEnabled = (on: boolean) => invoke("style_set_enabled", { on });
export const styleExclude = (id: string) => invoke("style_exclude", { id });
