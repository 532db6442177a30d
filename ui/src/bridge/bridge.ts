// The page's one way to the back end: calls by name, per-call channels, events and the native
// file dialog, over whichever transport the page was loaded with (see wire.ts for the messages).
// Nothing here caches, retries or times out: a call's promise settles with the back end's answer,
// or with a sentence when the transport itself failed.

import type { CommandAnswers, CommandArgs, CommandName, EventName, EventPayloads } from "../commands/generated";
import type { BackMessage, ChanMessage, InvokeMessage, Transport } from "./wire";
import { kChannelKey } from "./wire";

export type ShellOperation = "plugin:event|listen" | "plugin:event|unlisten" | "plugin:dialog|open";

type Pending = {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  channels: Channel<never>[];
};

let transport: Transport | null = null;
let nextCallId = 1;
let nextChannelId = 1;
let nextHandlerId = 1;
const pending = new Map<number, Pending>();
const channels = new Map<number, Channel<never>>();
const handlers = new Map<string, Map<number, (event: PageEvent<never>) => void>>();

const kNotConnected = "This page is not connected to Kelm.";
const kClosed = "The connection to Kelm closed. Reload the page to connect again.";

// Whether the page reaches the back end, and why not when it does not:
//   "no-token"  the page was opened without the key serve mode puts in its address
//   "refused"   the back end refused the key (an address of an earlier start)
//   "stopped"   the connection was up and then ended: the program stopped
export type Connection =
  | { state: "connecting" | "connected" }
  | { state: "disconnected"; reason: "no-token" | "refused" | "stopped" };

let connection: Connection = { state: "connecting" };
const connectionWatchers = new Set<() => void>();

function setConnection(next: Connection): void {
  connection = next;
  for (const watcher of [...connectionWatchers]) watcher();
}

// The page's connection as it is now; the transport is chosen on the first ask.
export function currentConnection(): Connection {
  currentTransport();
  return connection;
}

// Calls `watcher` on every change of the connection; answers the function that stops it.
export function watchConnection(watcher: () => void): () => void {
  connectionWatchers.add(watcher);
  return () => connectionWatchers.delete(watcher);
}

function report(where: string, error: unknown): void {
  console.error(where, error);
}

// A stream of messages for one call. Messages reach the handler in the order the back end sent
// them, each exactly once, and nothing after the end mark; early arrivals wait for the gap.
// A channel whose messages the back end does not describe: the page's own type holds.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AnyChannel = Channel<any>;

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #held = new Map<number, T>();
  #endAt: number | null = null;
  #released = false;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? (() => {});
    channels.set(this.id, this as unknown as Channel<never>);
  }

  // How the channel travels inside a call's arguments.
  toJSON(): Record<string, number> {
    return { [kChannelKey]: this.id };
  }

  get released(): boolean {
    return this.#released;
  }

  deliver(index: number, data: T): void {
    if (this.#released || index < this.#next || this.#held.has(index)) return;
    if (this.#endAt !== null && index >= this.#endAt) return;
    if (index !== this.#next) {
      this.#held.set(index, data);
      return;
    }
    this.#hand(data);
    while (this.#held.has(this.#next)) {
      const held = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#hand(held);
    }
    this.#releaseIfComplete();
  }

  end(index: number): void {
    if (this.#released || this.#endAt !== null) return;
    this.#endAt = index;
    for (const key of [...this.#held.keys()]) if (key >= index) this.#held.delete(key);
    this.#releaseIfComplete();
  }

  release(): void {
    this.#released = true;
    this.#held.clear();
    channels.delete(this.id);
  }

  #hand(data: T): void {
    this.#next += 1;
    try {
      this.onmessage(data);
    } catch (error) {
      report("channel handler failed:", error);
    }
  }

  #releaseIfComplete(): void {
    if (this.#endAt !== null && this.#next >= this.#endAt) this.release();
  }
}

export type PageEvent<T> = { event: string; id: number; payload: T };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Hands one message from the back end to its call, channel or listeners. Takes the message as an
// object or as JSON text; anything else is reported and dropped.
export function receive(raw: unknown): void {
  let message: unknown = raw;
  if (typeof raw === "string") {
    try {
      message = JSON.parse(raw);
    } catch (error) {
      report("bridge: a message from the back end is not JSON:", error);
      return;
    }
  }
  if (!isObject(message)) {
    report("bridge: a message from the back end is not an object:", message);
    return;
  }
  const m = message as BackMessage;
  switch (m.t) {
    case "result": {
      if (typeof m.id !== "number") {
        // The back end answers under the call's id whenever it can read one, and the bridge only
        // sends text it can read; an answer without one names no call of this page.
        report("bridge: the back end refused a message it could not read:", m.ok ? m.value : m.error);
        return;
      }
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if (m.ok) {
        call.resolve(m.value);
      } else {
        // A call that failed streams nothing more; its channels would otherwise wait forever.
        for (const channel of call.channels) channel.release();
        // A failure that has a kind comes as the page's {kind, message}, as the account service's
        // do; one of no particular kind as its bare sentence.
        call.reject(typeof m.kind === "string" && typeof m.error === "string" ? { kind: m.kind, message: m.error } : m.error);
      }
      return;
    }
    case "chan": {
      const c = m as ChanMessage;
      const channel = channels.get(c.ch);
      if (!channel || typeof c.index !== "number") return;
      if (c.end === true) channel.end(c.index);
      else channel.deliver(c.index, c.data as never);
      return;
    }
    case "event": {
      const listeners = handlers.get(m.name);
      if (!listeners) return;
      const event = { event: m.name, id: m.eventId, payload: m.payload as never };
      for (const handler of [...listeners.values()]) {
        try {
          handler(event);
        } catch (error) {
          report(`listener of ${m.name} failed:`, error);
        }
      }
      return;
    }
    default:
      report("bridge: unknown message from the back end:", message);
  }
}

function unavailableTransport(): Transport {
  setConnection({ state: "disconnected", reason: "no-token" });
  return {
    kind: "none",
    send(text: string) {
      const { id } = JSON.parse(text) as InvokeMessage;
      queueMicrotask(() => receive({ t: "result", id, ok: false, error: kNotConnected }));
    },
  };
}

type WebKitWindow = Window & {
  webkit?: { messageHandlers?: { kelm?: { postMessage(message: string): void } } };
  __kelm_receive?: (message: unknown) => void;
};

function webKitTransport(w: WebKitWindow): Transport {
  const handler = w.webkit!.messageHandlers!.kelm!;
  w.__kelm_receive = receive;
  setConnection({ state: "connected" });
  return {
    kind: "webkit",
    send(text: string) {
      handler.postMessage(text);
    },
  };
}

// The per-launch token the serve mode puts in the page's address: http://127.0.0.1:PORT/#token=…
export function tokenFromFragment(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const token = params.get("token");
  return token ? token : null;
}

function webSocketTransport(w: Window, token: string): Transport {
  const scheme = w.location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new (w as Window & typeof globalThis).WebSocket(`${scheme}//${w.location.host}/ipc?token=${encodeURIComponent(token)}`);
  const waiting: string[] = [];
  let opened = false;
  let closed = false;
  setConnection({ state: "connecting" });
  socket.onopen = () => {
    opened = true;
    setConnection({ state: "connected" });
    for (const text of waiting.splice(0)) socket.send(text);
  };
  socket.onmessage = (event: MessageEvent) => receive(String(event.data));
  socket.onclose = () => {
    closed = true;
    waiting.length = 0;
    // Serve mode refuses a wrong key before the socket opens; a socket that was open and closed
    // lost the program itself.
    setConnection({ state: "disconnected", reason: opened ? "stopped" : "refused" });
    failPending(opened ? kClosed : kNotConnected);
  };
  return {
    kind: "websocket",
    send(text: string) {
      if (closed) throw opened ? kClosed : kNotConnected;
      if (socket.readyState === socket.OPEN) socket.send(text);
      else waiting.push(text);
    },
  };
}

// The transport the page was loaded with: the WebKit window's message handler, else serve mode's
// WebSocket when the address carries a token, else none (every call fails with a sentence).
export function detectTransport(w: Window): Transport {
  const webkit = (w as WebKitWindow).webkit?.messageHandlers?.kelm;
  if (webkit && typeof webkit.postMessage === "function") return webKitTransport(w as WebKitWindow);
  const token = tokenFromFragment(w.location.hash);
  if (token) return webSocketTransport(w, token);
  return unavailableTransport();
}

function currentTransport(): Transport {
  transport ??= detectTransport(window);
  return transport;
}

// Replaces the transport (the mock in tests); answers the previous one.
export function setTransport(next: Transport | null): Transport | null {
  const previous = transport;
  transport = next;
  if (next && next.kind === "mock") setConnection({ state: "connected" });
  return previous;
}

export function transportKind(): Transport["kind"] {
  return currentTransport().kind;
}

function failPending(sentence: string): void {
  const calls = [...pending.values()];
  pending.clear();
  for (const call of calls) {
    for (const channel of call.channels) channel.release();
    call.reject(sentence);
  }
}

// Forgets every call, channel and listener (between tests).
export function resetBridge(): void {
  pending.clear();
  for (const channel of [...channels.values()]) channel.release();
  handlers.clear();
}

// Half of a character that takes two UTF-16 units (most emoji), as text cut at a fixed length
// leaves it. No UTF-8 reader accepts it, so a call holding one could never be read, nor answered.
const kLoneSurrogate = /\p{Cs}/u;

function refuseBrokenText(key: string, value: unknown): unknown {
  if ((typeof value === "string" && kLoneSurrogate.test(value)) || kLoneSurrogate.test(key)) {
    throw new Error("a text in them holds half of a character (as text cut inside an emoji does)");
  }
  return value;
}

// The arguments of a command: optional when it takes none that are required.
type ArgsOf<C extends CommandName> = object extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]];

// Calls the command by name with camelCase arguments. Resolves with its JSON result; rejects with
// its error value unchanged (a sentence, or {kind, message} for the account service's commands),
// or, for a failure the back end gave a kind, with {kind, message} holding its sentence unchanged.
// The names, arguments and answers are the back end's own (commands/generated.ts).
export function invoke<C extends CommandName>(cmd: C, ...args: ArgsOf<C>): Promise<CommandAnswers[C]> {
  return invokeRaw(cmd, (args[0] ?? {}) as Record<string, unknown>) as Promise<CommandAnswers[C]>;
}

// The same without the table's types: for the shell's own operations, and for code that picks a
// command at run time from a set whose arguments it knows.
export function invokeRaw(cmd: CommandName | ShellOperation, args: Record<string, unknown> = {}): Promise<unknown> {
  return new Promise<unknown>((resolve, reject) => {
    const id = nextCallId++;
    const carried = Object.values(args).filter((v): v is Channel<never> => v instanceof Channel);
    let text: string;
    try {
      text = JSON.stringify({ t: "invoke", id, cmd, args } satisfies InvokeMessage, refuseBrokenText);
    } catch (error) {
      reject(`The arguments of ${cmd} cannot be sent: ${error instanceof Error ? error.message : String(error)}`);
      return;
    }
    pending.set(id, { resolve, reject, channels: carried });
    try {
      currentTransport().send(text);
    } catch (error) {
      pending.delete(id);
      for (const channel of carried) channel.release();
      reject(typeof error === "string" ? error : String(error));
    }
  });
}

// Starts listening to a named event. Resolves with the function that stops it; that function
// first drops the handler here and then tells the back end, and does so once however often called.
// The name is one the back end declares, and the handler takes the payload it declares for it.
export async function listen<N extends EventName>(
  event: N,
  handler: (event: PageEvent<EventPayloads[N]>) => void,
): Promise<() => void> {
  const handlerId = nextHandlerId++;
  let forEvent = handlers.get(event);
  if (!forEvent) {
    forEvent = new Map();
    handlers.set(event, forEvent);
  }
  forEvent.set(handlerId, handler as (event: PageEvent<never>) => void);
  const drop = () => {
    const map = handlers.get(event);
    map?.delete(handlerId);
    if (map && map.size === 0) handlers.delete(event);
  };
  let eventId: unknown;
  try {
    eventId = await invokeRaw("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (error) {
    drop();
    throw error;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    drop();
    invokeRaw("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export type DialogOptions = { directory?: boolean; multiple?: boolean; title?: string };

// The native file dialog: the chosen path, or null when the founder cancels.
export function openDialog(options: DialogOptions): Promise<string | null> {
  return invokeRaw("plugin:dialog|open", { options: Object.freeze({ ...options }) }) as Promise<string | null>;
}

// What lets the page in on one message's document in serve mode, in place of the token, which
// must not stand in an address the mail shown there can read (and send on, as its images' Referer):
// HMAC-SHA256 keyed by the token over "1:" or "0:" (images allowed or not) and the message id, in
// lower-case hex. Only a holder of the token can make it, and it opens nothing but that document.
export async function messageCapability(token: string, id: string, images: boolean): Promise<string> {
  const encoder = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", encoder.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const mac = await crypto.subtle.sign("HMAC", key, encoder.encode(`${images ? "1" : "0"}:${id}`));
  return [...new Uint8Array(mac)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The address of one stored message's own document, which both shells serve beside the page
// (serve mode only with the document's capability). The message's markup reaches the page only as
// that separate document, under the policy of its own response.
export async function messageDocumentUrl(id: string, images: boolean, w: Window = window): Promise<string> {
  let url = `/message?id=${encodeURIComponent(id)}&images=${images ? "1" : "0"}`;
  const token = tokenFromFragment(w.location.hash);
  if (token) url += `&cap=${await messageCapability(token, id, images)}`;
  return url;
}
