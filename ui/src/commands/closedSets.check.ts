// Words the page's closed sets refuse, held by the build's `tsc` like every other file: each
// misspelt word below compiles only because tsc refuses it under its directive. Were a field of
// fixed words typed as any text again, the directive would have nothing to refuse, and an unused
// directive fails the build.

import type { Obligation, Standing } from "./generated";

// Compiles only when V is one of T's words.
type OneOf<T, V extends T> = V;

export type WhoseMove = OneOf<Obligation["ballInCourt"], "me" | "them" | "shared">;
// @ts-expect-error "mine" is no word of whose move it is.
export type MisspeltWhoseMove = OneOf<Obligation["ballInCourt"], "mine">;

export type DeadlineTrust = OneOf<Obligation["dueTrust"], "none" | "ahead" | "passed" | "too_old">;
// @ts-expect-error "trusted" is no word of how far a deadline can be trusted.
export type MisspeltDeadlineTrust = OneOf<Obligation["dueTrust"], "trusted">;

export type Verdict = OneOf<Standing["verdict"], "open" | "done" | "not_owed">;
// @ts-expect-error "not owed" is an old stored synonym, never a word the back end sends.
export type MisspeltVerdict = OneOf<Standing["verdict"], "not owed">;
