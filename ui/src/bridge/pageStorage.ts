// The program's copy of the page's local storage, in serve mode. A browser keeps local storage per
// address, and serve mode's address changes whenever the port it had is taken by the time it starts
// again: what the founder made and chose (docs, an agent of their own, a dismissal, whose images
// always load) would stay behind at the old address. So every change of a "kelm." key is sent to
// the program as it is made, and a page that starts takes the program's copy for its own. The
// window keeps one address and its storage for good, and needs none of this.

import { tokenFromFragment } from "./bridge";

const kPath = "/page-storage";
const kTokenHeader = "x-kelm-token";
const kPrefix = "kelm.";
// The program reads a change of at most a mebibyte; a batch is kept well below.
const kMostBatchBytes = 512 * 1024;
// A browser sends a request that outlives its page only up to 64 KiB.
const kMostKeptAliveBytes = 60 * 1024;
// A page whose copy does not come in this long starts with what its address kept.
const kMostRestoreMs = 5000;

type Answer = { kept: boolean; items: Record<string, string> };
type Item = { key: string; value: string | null };

let token: string | null = null;
const pending = new Map<string, string | null>();
let sending = false;

function pageKeys(storage: Storage): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(kPrefix)) keys.push(key);
  }
  return keys;
}

function isAnswer(value: unknown): value is Answer {
  if (typeof value !== "object" || value === null) return false;
  const { kept, items } = value as Answer;
  return typeof kept === "boolean" && typeof items === "object" && items !== null && Object.values(items).every((v) => typeof v === "string");
}

function post(items: Item[], bytes: number): Promise<void> {
  return fetch(kPath, {
    method: "POST",
    headers: { [kTokenHeader]: token!, "content-type": "application/json" },
    body: JSON.stringify({ items }),
    cache: "no-store",
    keepalive: bytes <= kMostKeptAliveBytes,
  }).then((response) => {
    if (!response.ok) throw new Error(`the program did not keep the page's storage (${response.status})`);
  });
}

// Sends what changed, one batch at a time; a change made while a batch is on its way goes in the
// next one with the newest value of its key.
function send(): void {
  if (sending || pending.size === 0 || token === null) return;
  const items: Item[] = [];
  let bytes = 0;
  for (const [key, value] of pending) {
    const size = key.length + (value?.length ?? 0) + 32;
    if (items.length > 0 && bytes + size > kMostBatchBytes) break;
    items.push({ key, value });
    bytes += size;
  }
  for (const { key } of items) pending.delete(key);
  sending = true;
  post(items, bytes)
    .catch((error: unknown) => console.error("page storage:", error))
    .finally(() => {
      sending = false;
      send();
    });
}

// Called for every change of a "kelm." key (a value, or null when it was removed). Does nothing
// outside serve mode.
export function keepStorageItem(key: string, value: string | null): void {
  if (token === null || !key.startsWith(kPrefix)) return;
  pending.set(key, value);
  send();
}

// Before the page draws: in serve mode, the program's copy replaces the "kelm." keys this address
// holds; when the program has none yet, this address's keys are handed to it. Settles when done,
// or after a few seconds without an answer, or at once when the page is not served with a token.
export async function restoreStorage(w: Window = window): Promise<void> {
  const webkit = (w as Window & { webkit?: { messageHandlers?: { kelm?: unknown } } }).webkit?.messageHandlers?.kelm;
  const found = webkit ? null : tokenFromFragment(w.location.hash);
  if (found === null) return;
  let storage: Storage;
  try {
    storage = w.localStorage;
  } catch {
    return;
  }
  let settled = false;
  const restore = async () => {
    const response = await fetch(kPath, { headers: { [kTokenHeader]: found }, cache: "no-store" });
    if (!response.ok) throw new Error(`the program did not give the page's storage (${response.status})`);
    const answer: unknown = await response.json();
    if (!isAnswer(answer)) throw new Error("the program's copy of the page's storage is not readable");
    if (settled) return;
    settled = true;
    token = found;
    if (answer.kept) {
      for (const key of pageKeys(storage)) if (!(key in answer.items)) storage.removeItem(key);
      for (const [key, value] of Object.entries(answer.items)) {
        try {
          storage.setItem(key, value);
        } catch {
          // Full storage: the page reads the default for that key, and the program keeps its value.
        }
      }
    } else {
      for (const key of pageKeys(storage)) pending.set(key, storage.getItem(key));
      send();
    }
  };
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => {
    timer = setTimeout(() => {
      if (!settled) console.error("page storage: the program's copy did not come in time");
      resolve();
    }, kMostRestoreMs);
  });
  await Promise.race([restore().catch((error: unknown) => console.error("page storage:", error)), late]);
  clearTimeout(timer);
  // Whatever became of the copy, what the page changes from now on is kept.
  settled = true;
  token = found;
}

// Forgets the token and every change not yet sent (between tests).
export function resetStorageKeeping(): void {
  token = null;
  pending.clear();
  sending = false;
}
