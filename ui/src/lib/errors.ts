// Failures as the views show them. A command rejects with its sentence, or with {kind, message}
// when what failed has a kind: the account service's ("NotSignedIn", "Stale", ...) or the back
// end's own ("Tls", "ConnectTimeout", "Keyring", ...), all names of one vocabulary. The cached
// cloud list, the brief and the message body reader normalise both to a page error, every other
// view shows the rejection as text.

import type { ErrorKind } from "../commands/generated";

export type PageError = { kind: ErrorKind; message: string };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function normalise(error: unknown): PageError {
  if (isObject(error) && "kind" in error && "message" in error) return error as PageError;
  return { kind: "Other", message: String(error) };
}

// The sentence a rejection carries; null for anything that carries none.
export function sentenceOf(error: unknown): string | null {
  if (typeof error === "string") return error;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return null;
}

// A rejection as the sentence to show.
export function errorText(error: unknown): string {
  return sentenceOf(error) ?? String(error);
}
