// Failures as the views show them. Local commands reject with a sentence, the account service's
// commands with {kind, message}; the cached cloud list, the brief and the message body reader
// normalise both to a page error, every other view shows the rejection as text.

export type CloudErrorKind =
  | "NotSignedIn"
  | "Stale"
  | "MissingScope"
  | "Refused"
  | "NoOrganization"
  | "NotFound"
  | "RateLimited"
  | "Other";

export type PageError = { kind: CloudErrorKind; message: string };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function normalise(error: unknown): PageError {
  if (isObject(error) && "kind" in error && "message" in error) return error as PageError;
  return { kind: "Other", message: String(error) };
}

// A rejection as the sentence to show.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (isObject(error) && typeof error.message === "string") return error.message;
  return String(error);
}
