// The Settings sheet's texts that follow from records: intervals, model time, pass lines, filing
// rows, the address check, devices and sync, notifications and the update line.

import type {
  DeviceView,
  FilingKindRow,
  Notification,
  OwnerAddresses,
  PassStatus,
  SyncStatus,
  UpdateStanding,
} from "../commands/generated";
import type { Instant } from "../lib/texts";
import { clockTime, relativePhrase } from "../lib/texts";

export function intervalText(seconds: number): string {
  if (seconds < 60) return `every ${seconds}s`;
  const m = Math.round(seconds / 60);
  if (m === 1) return "every minute";
  if (m < 60) return `every ${m} minutes`;
  const h = Math.round(m / 60);
  return h === 1 ? "hourly" : `every ${h} hours`;
}

export function modelTime(minutes: number): string {
  if (minutes < 60) return `${minutes} min`;
  const h = Math.floor(minutes / 60);
  const r = minutes % 60;
  return r === 0 ? `${h} h` : `${h} h ${r} min`;
}

export function passTiming(p: PassStatus, localOnly: boolean, now = new Date()): string {
  let line = `${intervalText(p.everySeconds)} · last ${p.lastRunAt ? relativePhrase(p.lastRunAt, now) : "not yet"}`;
  if (p.needsAuth) {
    if (p.key === "mail") line += localOnly ? " · your mailboxes only" : " · partly needs you signed in";
    else line += " · needs you signed in";
  }
  if (p.needsWindow) line += " · needs the app open";
  return line;
}

export type OutcomeLine = { text: string; trouble: boolean } | null;

export function passOutcome(p: PassStatus, ranNow: string | undefined, now = new Date()): OutcomeLine {
  if (ranNow !== undefined) return { text: ranNow, trouble: false };
  if (p.unfinishedSince) return { text: `Started ${relativePhrase(p.unfinishedSince, now)}, still going`, trouble: false };
  if (p.lastOutcome) {
    const failed = p.lastOk === false;
    return { text: `${failed ? "Not working · " : ""}${p.lastOutcome}`, trouble: failed };
  }
  return null;
}

export const kPaces = [
  { value: "gentle", label: "Gentle", meaning: "At most a quarter of any ten minutes on power, a tenth on battery. The default." },
  { value: "normal", label: "Normal", meaning: "At most half of any ten minutes on power, a fifth on battery." },
  { value: "fast", label: "Fast", meaning: "Up to four fifths of any ten minutes on power, under a third on battery." },
  { value: "paused", label: "Pause", meaning: "Nothing in the background. Chat and Run now still use the model when you ask." },
] as const;

export const kChoiceLabels: Record<string, string> = {
  add: "Add to my tasks",
  suggest: "Suggest it",
  hide: "Don’t show",
};

export const kFilingKinds: Record<string, { title: string; sentence: string }> = {
  correspondent: {
    title: "Asks from people you’ve written to",
    sentence: "Someone you have sent mail to asked you to do something.",
  },
  new_person: { title: "Asks from someone new", sentence: "A person you have never written to asked you to do something." },
  money_or_expiry: {
    title: "Failed payments and lapsing services",
    sentence:
      "An automated sender says a payment failed or is due, or something is expiring or has lapsed: a card, a plan, a domain.",
  },
  machine_stake: {
    title: "Other automated asks with something at stake",
    sentence: "An order to accept, tokens that stop working, a key to rotate.",
  },
  security: {
    title: "Security alerts",
    sentence:
      "A new sign-in, “check activity”, “review your devices”. Kelm’s reader already drops most of these before they reach you (your ruling of 3 October); this covers any that get through.",
  },
  no_stake: {
    title: "Invitations, and asks with nothing at stake",
    sentence: "Invitations, upsells, “you may want to”, and asks Kelm hung on a machine rather than on a person.",
  },
  theirs: { title: "What others owe you", sentence: "Their move: something someone else said they would do for you." },
};

// The choices a row offers, and the one shown as chosen: without an account nothing is added to a
// task list, so "add" is neither offered nor shown.
export function filingChoices(row: FilingKindRow, localOnly: boolean): { offers: string[]; chosen: string } {
  const offers = localOnly ? row.offers.filter((o) => o !== "add") : row.offers;
  const chosen = localOnly && row.choice === "add" ? "suggest" : row.choice;
  return { offers, chosen };
}

export function filingCounts(row: FilingKindRow): string {
  const parts = [`${row.open} waiting now`];
  if (row.added > 0) parts.push(`${row.added} added by Kelm`);
  if (row.choice !== row.defaultChoice) parts.push(`default: ${(kChoiceLabels[row.defaultChoice] ?? row.defaultChoice).toLowerCase()}`);
  return parts.join(" · ");
}

// Letters, digits and _ ' + - in runs joined by single dots, not ending with a dot or an
// apostrophe; then labels that start with a letter or digit, each followed by a dot; then at least
// two letters.
const kAddressShape =
  /^[\p{L}\p{N}_'+-]+(?:\.[\p{L}\p{N}_'+-]+)*@(?:[\p{L}\p{N}][\p{L}\p{N}-]*\.)+\p{L}{2,}$/u;

// The address to send, or null when it is no e-mail address.
export function checkedAddress(text: string): string | null {
  const address = text.trim().toLowerCase();
  if (!kAddressShape.test(address)) return null;
  const local = address.slice(0, address.lastIndexOf("@"));
  if (local.endsWith("'")) return null;
  return address;
}

export function readOwnerAddresses(value: unknown): OwnerAddresses {
  const list = (v: unknown) => Array.isArray(v) && v.every((x) => typeof x === "string");
  const o = value as Record<string, unknown> | null;
  if (!o || typeof o !== "object" || !list(o.signedIn) || !list(o.connected) || !list(o.aliases)) {
    throw "Kelm answered with a list of addresses it could not read.";
  }
  return { signedIn: o.signedIn as string[], connected: o.connected as string[], aliases: o.aliases as string[] };
}

const kPlatforms: Record<string, string> = { macos: "Mac", windows: "Windows", linux: "Linux" };

export function deviceLine(d: DeviceView, now = new Date()): string {
  return `${kPlatforms[d.platform] ?? d.platform} · Kelm ${d.appVersion} · seen ${relativePhrase(d.lastSeenAt, now)}`;
}

export function syncLine(status: SyncStatus | null, now = new Date()): { text: string; trouble: boolean } {
  const last = status?.last;
  if (!last) return { text: "Not synced yet.", trouble: false };
  if (last.trouble) return { text: last.trouble, trouble: true };
  const parts = [`${last.pushed} sent`, `${last.pulled} received`];
  if (last.stale > 0) parts.push(`${last.stale} already newer elsewhere`);
  let text = parts.join(" · ");
  if (last.more) text += " · more on the next pass";
  return { text: `${text} · ${relativePhrase(last.at, now)}`, trouble: false };
}

const kReceived: Record<string, [string, string]> = {
  brief: ["brief", "briefs"],
  narrative: ["narrative", "narratives"],
  summary: ["conversation summary", "conversation summaries"],
  obligation: ["thing owed", "things owed"],
};

export function receivedLine(received: { kind: string; count: number }[]): string | null {
  if (received.length === 0) return null;
  const items = received.map(({ kind, count }) => {
    const [one, many] = kReceived[kind] ?? [kind, kind];
    return `${count} ${count === 1 ? one : many}`;
  });
  return `From your other computers: ${items.join(", ")}`;
}

export const kFocusShape = /^\d{2}:\d{2}-\d{2}:\d{2}$/;

export function focusEnds(focus: string | null): [string, string] | null {
  if (focus === null || !kFocusShape.test(focus)) return null;
  const [from, to] = focus.split("-");
  return [from!, to!];
}

export function fate(n: Notification): string {
  switch (n.delivery) {
    case "shown":
      return n.opened_at ? "Shown · opened" : "Shown";
    case "held":
      return "Held for after focus hours";
    case "coalesced":
      return "Counted in one banner";
    case "off":
      return "Not shown · notifications off";
    case "failed":
      return "The system would not show it";
    case "expired":
      return "Not shown · no longer news when focus hours ended";
    case "resolved":
      return "Not shown · already settled by a later message";
    default:
      return n.delivery;
  }
}

export function testAnswer(delivery: unknown): string {
  if (delivery === "shown") return "Sent. If nothing appeared, allow Kelm in your system's notification settings.";
  if (delivery === "off") return "Not sent: notifications are off.";
  return "The system would not show it.";
}

export type UpdateSectionFacts = {
  installed: boolean;
  installing: boolean;
  checking: boolean;
  standing: UpdateStanding | null;
  lastCheckAt: Instant;
};

export function updateStateLine(f: UpdateSectionFacts): string {
  if (f.installed) return "Installed. Restart to finish.";
  if (f.installing) return "Installing…";
  if (f.checking || f.standing === null) return "Checking…";
  const s = f.standing;
  const at = f.lastCheckAt !== null && f.lastCheckAt !== undefined ? clockTime(f.lastCheckAt) : null;
  switch (s.state) {
    case "ready":
      return `${s.version} is available. You have ${s.current}.`;
    case "current":
      return `Up to date — ${s.version}.${at ? ` Checked at ${at}.` : ""}`;
    case "unreachable":
      return `Could not check — ${s.why ?? ""}${at ? ` (tried at ${at})` : ""}`;
    default:
      return s.why ?? "";
  }
}
